// The floor of kra_report's throughput: a plain loop that reads the same
// file line by line (getline) and does nothing else but count.
//
// kra_report_line_floor FILE
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kra_report_line_floor FILE\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    char* line = nullptr;
    size_t capacity = 0;
    unsigned long long lines = 0, bytes = 0;
    ssize_t length;
    while ((length = ::getline(&line, &capacity, in)) >= 0) {
        ++lines;
        bytes += static_cast<unsigned long long>(length);
    }
    std::free(line);
    std::fclose(in);
    std::printf("%llu lines, %llu bytes\n", lines, bytes);
    return 0;
}

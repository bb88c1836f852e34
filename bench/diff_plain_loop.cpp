// The floor for kra_diff: reads two f32 files with the same large reads and
// only counts the elements that differ. Prints the count.
//
// kra_diff_plain_loop DUMP GOLDEN
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;  // kra_diff's read size

std::size_t read_full(int fd, unsigned char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, buffer + done, count - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kra_diff_plain_loop DUMP GOLDEN\n");
        return 2;
    }
    const int dump = ::open(argv[1], O_RDONLY);
    const int golden = ::open(argv[2], O_RDONLY);
    if (dump < 0 || golden < 0) {
        std::perror("open");
        return 2;
    }
    // Read straight into the float arrays: no copy the floor would not need.
    std::vector<float> x(kChunk / 4), y(kChunk / 4);
    unsigned long long differing = 0;
    for (;;) {
        const std::size_t n = read_full(dump, reinterpret_cast<unsigned char*>(x.data()), kChunk);
        if (read_full(golden, reinterpret_cast<unsigned char*>(y.data()), kChunk) != n || n == 0) {
            break;
        }
        for (std::size_t i = 0; i < n / 4; ++i) {
            differing += x[i] != y[i] ? 1 : 0;
        }
    }
    std::printf("%llu\n", differing);
    return 0;
}

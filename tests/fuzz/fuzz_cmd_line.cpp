// Fuzzes the command line and the test-bench preparation: init_test_bench
// followed by deinit_test_bench on an argument vector decoded from the input.
//
// Input: words separated by NUL or newline bytes. "@0".."@4" inside a word
// name the fixture files, so the loading paths are reached.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"

namespace {

constexpr size_t kMaxWords = 32;
// Longer than every text field, so the over-long value paths are reached.
constexpr size_t kMaxWordLength = 8192;

const char* const kFixtures[] = {
    KRA_FUZZ_FIXTURES "/in0.bin",      // small file
    KRA_FUZZ_FIXTURES "/in1.bin",      // small file of another size
    KRA_FUZZ_FIXTURES "/empty.bin",    // empty file
    KRA_FUZZ_FIXTURES "/dir",          // a directory
    KRA_FUZZ_FIXTURES "/missing.bin",  // never exists
};

std::string expand_placeholders(const std::string& word) {
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '@' && i + 1 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '4') {
            out += kFixtures[word[i + 1] - '0'];
            ++i;
        } else {
            out += word[i];
        }
    }
    return out;
}

// help() ends the process, which would end the fuzzer too. Only a word of
// short options (one dash) can yield the letter h: no long name starts with h.
void keep_away_from_help(std::string& word) {
    if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
        for (char& ch : word) {
            if (ch == 'h') {
                ch = 'H';
            }
        }
    }
}

std::vector<std::string> decode_words(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    bool open = false;
    for (size_t i = 0; i <= size && words.size() < kMaxWords; ++i) {
        if (i == size || data[i] == '\0' || data[i] == '\n') {
            if (open || i < size) {
                words.push_back(word);
            }
            word.clear();
            open = false;
            continue;
        }
        open = true;
        if (word.size() < kMaxWordLength) {
            word += static_cast<char>(data[i]);
        }
    }
    for (std::string& w : words) {
        w = expand_placeholders(w);
        keep_away_from_help(w);
    }
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Every log record goes to standard output; writing them would dominate.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    // getopt_long diagnostics go to standard error, and so do libFuzzer's and
    // the sanitizers' reports. libFuzzer's own -close_fd_mask=2 keeps the
    // latter on a copy of the stream and points fd 2 at /dev/null, which a
    // plain dup2 here could not do. An explicit close_fd_mask wins.
    bool has_mask = false;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) {
            has_mask = true;
        }
    }
    if (!has_mask) {
        static std::vector<char*> args;
        static char mask[] = "-close_fd_mask=2";
        args.assign(*argv, *argv + *argc);
        args.push_back(mask);
        args.push_back(nullptr);
        *argc += 1;
        *argv = args.data();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = decode_words(data, size);
    words.insert(words.begin(), "kra_test");
    // getopt_long permutes the vector and the texts must be writable.
    std::vector<std::vector<char>> storage;
    storage.reserve(words.size());
    std::vector<char*> argv;
    for (const std::string& w : words) {
        storage.emplace_back(w.begin(), w.end());
        storage.back().push_back('\0');
        argv.push_back(storage.back().data());
    }
    argv.push_back(nullptr);

    optind = 0;
    auto opt = std::make_unique<cmd_opt>();
    const int result = init_test_bench(static_cast<int>(words.size()), argv.data(), opt.get());
    if (result == 0) {
        // A successful preparation holds one buffer per listed file.
        if (opt->inputs.empty() || opt->inputs.size() != opt->input_files.size() ||
            opt->input_sizes.size() != opt->inputs.size() ||
            opt->gts.size() != opt->gt_files.size() || opt->gt_sizes.size() != opt->gts.size() ||
            opt->bin_files.empty()) {
            std::abort();
        }
    }
    // Text fields must stay terminated inside their arrays.
    if (opt->bin_file_name[sizeof(opt->bin_file_name) - 1] != '\0' ||
        opt->inputs_file_name[sizeof(opt->inputs_file_name) - 1] != '\0' ||
        opt->outputs_file_name[sizeof(opt->outputs_file_name) - 1] != '\0' ||
        opt->gts_file_name[sizeof(opt->gts_file_name) - 1] != '\0' ||
        opt->input_shape[sizeof(opt->input_shape) - 1] != '\0' ||
        opt->dump_dir[sizeof(opt->dump_dir) - 1] != '\0') {
        std::abort();
    }
    deinit_test_bench(opt.get());
    if (!opt->inputs.empty() || !opt->gts.empty() || !opt->input_sizes.empty() ||
        !opt->gt_sizes.empty() || !opt->input_files.empty() || !opt->gt_files.empty() ||
        !opt->output_files.empty()) {
        std::abort();
    }
    return 0;
}

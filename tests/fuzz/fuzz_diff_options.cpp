// Fuzzes kra_diff's command line: parse_command_line on an argument vector
// decoded from the input. It must never throw or crash; a usage error is
// exactly one "kra_diff: " line, and an accepted line gives options the
// comparison can run with.
//
// Input: words separated by NUL or newline bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kra_diff/heatmap.h"
#include "kra_diff/options.h"

namespace {

constexpr size_t kMaxWords = 32;
constexpr size_t kMaxWordLength = 4096;

std::vector<std::string> decode_words(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i <= size && words.size() < kMaxWords; ++i) {
        if (i == size || data[i] == '\0' || data[i] == '\n') {
            if (!word.empty() || i < size) {
                words.push_back(word);
            }
            word.clear();
        } else if (word.size() < kMaxWordLength) {
            word += static_cast<char>(data[i]);
        }
    }
    return words;
}

// Aborts, naming the broken expectation, so a crash file says what broke.
void require_at(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}
#define require(condition) require_at((condition), #condition)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = decode_words(data, size);
    words.insert(words.begin(), "kra_diff");
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);

    kra_diff::Options options;
    std::ostringstream out, err;
    const int status = kra_diff::parse_command_line(static_cast<int>(words.size()), argv.data(),
                                                    options, out, err);
    const std::string error = err.str();
    if (status == kra_diff::kExitError) {
        require(error.rfind("kra_diff: ", 0) == 0);
        require(error.size() > 10 && error.back() == '\n' && error.find('\n') == error.size() - 1);
        require(out.str().empty());
    } else if (status == kra_diff::kExitPass) {
        require(!out.str().empty() && error.empty());  // --help
    } else {
        require(status == -1 && error.empty() && out.str().empty());
        require(!options.pairs.empty());
        for (const kra_diff::Pair& pair : options.pairs) {
            require(!pair.dump.empty() && !pair.golden.empty());
        }
        require(std::isfinite(options.tolerance.atol) && options.tolerance.atol >= 0);
        require(std::isfinite(options.tolerance.rtol) && options.tolerance.rtol >= 0);
        require(options.top <= kra_diff::kMaxTop);
        for (const std::uint64_t dimension : options.shape) {
            require(dimension > 0);
        }
        if (!options.heatmap_path.empty()) {
            require(kra_diff::heatmap_available());
            require(options.shape.size() == 2 || options.shape.size() == 4);
        }
    }
    return 0;
}

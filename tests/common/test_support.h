// Shared by the unit and end-to-end tests: scratch folders, files, and
// the parsing of log records back into level and message.
#ifndef KRA_TEST_SUPPORT_H
#define KRA_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kra_test_support {

// TMPDIR, or /tmp when it is unset or empty.
inline std::string temp_base() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base ? base : "/tmp";
}

// A fresh folder under temp_base(), removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = temp_base() + "/kra_test.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name.data();
        }
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            const std::string command = "rm -rf '" + path_ + "'";
            if (std::system(command.c_str()) != 0) {
                // Nothing sensible to do in a destructor.
            }
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

inline mode_t file_mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct Record {
    std::string level;  // "Err", "Crit", "Info" or "Dbg"
    long tid = 0;
    std::string message;  // the text after ">  ", without the line end
    std::string line;     // the whole line as printed
};

// The header: a time stamp right-aligned in 26 columns, the level, the thread id.
inline const std::regex& record_pattern() {
    static const std::regex pattern(
        R"(^ *(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:(0|[1-9]\d{0,5})) \[(Err|Crit|Info|Dbg)\] <(\d+)>  (.*)$)");
    return pattern;
}

// Splits captured standard output into records; a line that is not a
// record comes back with an empty level, so tests can see it.
inline std::vector<Record> parse_records(const std::string& text) {
    std::vector<Record> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Record record;
        record.line = line;
        std::smatch match;
        if (std::regex_match(line, match, record_pattern()) && line.find('[') == 26 + 1) {
            record.level = match[3];
            record.tid = std::stol(match[4]);
            record.message = match[5];
        } else {
            record.message = line;
        }
        records.push_back(record);
    }
    return records;
}

// The messages alone, in order, as "Level: message".
inline std::vector<std::string> messages(const std::vector<Record>& records) {
    std::vector<std::string> result;
    for (const Record& record : records) {
        result.push_back(record.level + ": " + record.message);
    }
    return result;
}

// An argument vector for a main-style function: the words are owned here,
// and the pointer array may be reordered by the callee (getopt does).
class ArgVector {
public:
    explicit ArgVector(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) {
            pointers_.push_back(&word[0]);
        }
        pointers_.push_back(nullptr);
    }
    ArgVector(const ArgVector&) = delete;
    ArgVector& operator=(const ArgVector&) = delete;

    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Every successful preparation resets the machine-wide semaphore (key 1234)
// to free, which would break a test that is holding it at that moment.
// Tests that reset it take this file lock shared; tests that need the
// semaphore to themselves (help_create_dir) take it exclusive.
class SemaphoreGuard {
public:
    enum Mode { kShared = LOCK_SH, kExclusive = LOCK_EX };

    explicit SemaphoreGuard(Mode mode) {
        const std::string path = temp_base() + "/kra_test_semaphore.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ != -1) {
            while (::flock(fd_, mode) == -1 && errno == EINTR) {
            }
        }
    }
    ~SemaphoreGuard() {
        if (fd_ != -1) {
            ::close(fd_);
        }
    }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

private:
    int fd_ = -1;
};

// Death tests in the "threadsafe" style re-run the test binary, which the
// kernel cannot start when the tests themselves run under an emulator.
inline void use_safe_death_tests() {
#ifdef KRA_TARGET_EMULATOR
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
}

// What body writes to standard output, log records included.
inline std::string capture_stdout(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    std::cout.flush();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace kra_test_support

#endif  // KRA_TEST_SUPPORT_H

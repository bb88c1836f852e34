// Runs the real kra_test binary against the stand-in runtime and hands
// back what it printed and how it ended.
#ifndef KRA_E2E_SUPPORT_H
#define KRA_E2E_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace kra_e2e {

struct RunResult {
    int exit_status = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    // Every record but the closing summary, which is kept apart below.
    std::vector<kra_test_support::Record> records;
    // The closing "Summary: ..." record, when the run ended with one.
    kra_test_support::Record summary;
    // The child's process id: exec keeps it, through a wrapper or the
    // emulator too (qemu-user shows the emulated program its real one).
    pid_t pid = -1;
};

// The emulator words (cross builds) split at ';' as CMake lists them.
inline std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
#ifdef KRA_TARGET_EMULATOR
    std::stringstream list(KRA_TARGET_EMULATOR);
#else
    std::stringstream list;
#endif
    std::string word;
    while (std::getline(list, word, ';')) {
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

// Words put before every program run, from KRA_E2E_WRAPPER (split at
// blanks), e.g. "valgrind --error-exitcode=99" for the memory-check gate.
inline std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("KRA_E2E_WRAPPER");
    std::istringstream list(wrapper != nullptr ? wrapper : "");
    std::string word;
    while (list >> word) {
        words.push_back(word);
    }
    return words;
}

// The words that start program with args: prefix (another user, a mount
// namespace), the wrapper, the emulator, then the program itself.
inline std::vector<std::string> command_words(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words = prefix;
    for (const std::vector<std::string>& part : {wrapper_words(), emulator_words()}) {
        words.insert(words.end(), part.begin(), part.end());
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// A null-terminated argument vector over words, which must outlive it.
inline std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// A program started in the background in cwd, with the stand-in library
// first on the search path, its standard input /dev/null and its output
// and errors in files of its own; env entries are added (an empty value
// unsets the name). wait() collects it, and so does the destructor, so an
// assertion that ends a test early leaves no child behind.
class StartedProgram {
public:
    // What the program's standard output is: the capture file, nothing
    // (descriptor 1 closed), or a descriptor of the caller's (a pipe).
    static constexpr int kCaptureStdout = -1;
    static constexpr int kCloseStdout = -2;

    StartedProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::map<std::string, std::string>& env = {},
                   const std::vector<std::string>& prefix = {}, int stdout_fd = kCaptureStdout) {
        const std::string out_path = capture_.file("stdout");
        const std::string err_path = capture_.file("stderr");
        std::vector<std::string> words = command_words(program, args, prefix);
        std::vector<char*> argv = argv_of(words);

        pid_ = ::fork();
        if (pid_ == 0) {
            const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in_fd = ::open("/dev/null", O_RDONLY);
            const int stdout_from = stdout_fd >= 0 ? stdout_fd : out_fd;
            if (out_fd < 0 || err_fd < 0 || in_fd < 0 || ::dup2(stdout_from, 1) < 0 ||
                ::dup2(err_fd, 2) < 0 || ::dup2(in_fd, 0) < 0 ||
                (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
                ::_exit(126);
            }
            ::close(out_fd);
            ::close(err_fd);
            ::close(in_fd);
            if (stdout_fd >= 0) {
                ::close(stdout_fd);
            }
            if (stdout_fd == kCloseStdout) {
                ::close(1);
            }
            if (KRA_STANDIN_LIB_DIR[0] != '\0') {
                ::setenv("LD_LIBRARY_PATH", KRA_STANDIN_LIB_DIR, 1);
            }
            ::unsetenv("KRA_STANDIN_TRACE");
            ::unsetenv("KRA_STANDIN_FAULTS");
            ::unsetenv("POSIXLY_CORRECT");
            for (const auto& [name, value] : env) {
                if (value.empty()) {
                    ::unsetenv(name.c_str());
                } else {
                    ::setenv(name.c_str(), value.c_str(), 1);
                }
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~StartedProgram() {
        if (started() && !waited_) {
            wait();
        }
    }
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What the program has written to the capture file so far.
    std::string out_so_far() const { return kra_test_support::read_file(capture_.file("stdout")); }

    // True once the program has ended, polling for up to seconds; a program
    // that hangs can then be killed instead of stalling the suite.
    bool exited_within(double seconds) {
        for (double waited = 0; started() && !reaped_; waited += 0.01) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
            } else if (waited >= seconds) {
                return false;
            } else {
                ::usleep(10000);
            }
        }
        return true;
    }

    RunResult wait() {
        RunResult result;
        result.pid = pid_;
        if (started() && !reaped_ && ::waitpid(pid_, &status_, 0) == pid_) {
            reaped_ = true;
        }
        if (reaped_) {
            result.exit_status =
                WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        }
        waited_ = true;
        result.out = kra_test_support::read_file(capture_.file("stdout"));
        result.err = kra_test_support::read_file(capture_.file("stderr"));
        result.records = kra_test_support::parse_records(result.out);
        if (!result.records.empty() && result.records.back().message.rfind("Summary: ", 0) == 0) {
            result.summary = result.records.back();
            result.records.pop_back();
        }
        return result;
    }

private:
    kra_test_support::ScratchDir capture_;
    pid_t pid_ = -1;
    bool waited_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd,
                             const std::map<std::string, std::string>& env = {},
                             const std::vector<std::string>& prefix = {}) {
    return StartedProgram(program, args, cwd, env, prefix).wait();
}

inline RunResult run_kra_test(const std::vector<std::string>& args, const std::string& cwd,
                              const std::map<std::string, std::string>& env = {},
                              const std::vector<std::string>& prefix = {}) {
    const kra_test_support::SemaphoreGuard guard(kra_test_support::SemaphoreGuard::kShared);
    return run_program(KRA_TEST_BIN, args, cwd, env, prefix);
}

// Writes kra_golden's output files into cwd; on failure says why.
inline ::testing::AssertionResult make_golden(const std::string& cwd,
                                              const std::vector<std::string>& args) {
    const RunResult made = run_program(KRA_GOLDEN_BIN, args, cwd);
    if (made.exit_status == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "kra_golden ended with status " << made.exit_status << ": " << made.err;
}

// The summary's fields by name; empty when the run wrote no summary.
inline std::map<std::string, std::string> summary_fields(const RunResult& result) {
    std::map<std::string, std::string> fields;
    std::istringstream words(result.summary.message.substr(result.summary.message.find(' ') + 1));
    std::string word;
    while (!result.summary.message.empty() && words >> word) {
        const size_t equals = word.find('=');
        fields[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    return fields;
}

// The summary is there, at the level its result asks for, with the counting
// fields as given and the timing fields in their form.
inline void expect_summary(const RunResult& result, const std::string& counts) {
    ASSERT_NE(result.summary.message, "") << "no summary record:\n" << result.out;
    const bool passed = counts.rfind("result=PASS ", 0) == 0;
    EXPECT_EQ(result.summary.level, passed ? "Crit" : "Err");
    const std::string& message = result.summary.message;
    const size_t timing = message.find(" elapsed_s=");
    ASSERT_NE(timing, std::string::npos) << message;
    EXPECT_EQ(message.substr(0, timing), "Summary: " + counts);
    static const std::regex form(
        " elapsed_s=\\d+\\.\\d{3} frames_per_s=\\d+\\.\\d infer_us_p50=(\\d+|none) "
        "infer_us_p99=(\\d+|none) infer_us_max=(\\d+|none) warmup=\\d+ dumps=(every|failed|none) "
        "records=(all|quiet) kept=\\d+ infer_us_min=(\\d+|none) infer_us_mean=(\\d+|none) "
        "infer_us_p90=(\\d+|none) infer_us_p999=(\\d+|none) infer_us_max_frame=(\\d+|none) "
        "released=(yes|no)");
    EXPECT_TRUE(std::regex_match(message.substr(timing), form)) << message;
}

// Every Err record as "Err: message"; every line must be a record at all.
inline std::vector<std::string> err_records(const RunResult& result) {
    std::vector<std::string> errs;
    for (const kra_test_support::Record& record : result.records) {
        EXPECT_NE(record.level, "") << "not a log record: " << record.line;
        if (record.level == "Err") {
            errs.push_back("Err: " + record.message);
        }
    }
    return errs;
}

inline std::string join_commas(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ",") + name;
    }
    return list;
}

// The trace line of a call that the stand-in failed on purpose: same
// arguments as the successful call, no results.
inline std::string injected_trace(const std::string& ok_line, const std::string& status) {
    return ok_line.substr(0, ok_line.find(" -> ")) + " -> " + status + " injected=1";
}

// The stand-in's error text for that call; function as it counts it.
inline std::string injected_text(const std::string& function, const std::string& status,
                                 unsigned call = 1) {
    return "injected fault " + status + " in " + function + " (call " + std::to_string(call) + ")";
}

// The stand-in's call trace, one entry per line; lines of the error-text
// look-up are left out unless asked for, since they acquire nothing.
inline std::vector<std::string> trace_lines(const std::string& path,
                                            bool with_error_texts = false) {
    std::vector<std::string> lines;
    std::istringstream text(kra_test_support::read_file(path));
    std::string line;
    while (std::getline(text, line)) {
        if (with_error_texts || line.rfind("kra_get_error_message ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The runtime was never entered: the stand-in opens its trace file at
// the first call, so the file must not even exist.
inline void expect_no_runtime_call(const std::string& trace_path) {
    EXPECT_FALSE(kra_test_support::file_exists(trace_path))
        << "the runtime was entered: " << kra_test_support::read_file(trace_path);
}

// Whatever happened before, the context was closed last with nothing left open.
inline void expect_closed_last(const std::vector<std::string>& trace) {
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "kra_deinit_context ctx=1 -> 0");
}

// Only the function names of a trace, for checking the order of calls.
inline std::vector<std::string> trace_functions(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

// A test in a scratch folder of its own, with its files named relative to it.
class ScratchTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    void put(const std::string& name, const std::string& bytes) const {
        kra_test_support::write_file(path(name), bytes);
    }
    void make_dir(const std::string& name) const {
        ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name;
    }
    std::vector<std::string> trace() const { return trace_lines(path("trace.txt")); }

    kra_test_support::ScratchDir dir_;
};

// Waits until a started program's output holds text; false when it ended first.
inline bool wait_for_output(StartedProgram& program, const std::string& text) {
    while (program.out_so_far().find(text) == std::string::npos) {
        if (program.exited_within(0)) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

}  // namespace kra_e2e

#endif  // KRA_E2E_SUPPORT_H

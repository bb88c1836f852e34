// Runs the real kra_test binary against the stand-in runtime and hands
// back what it printed and how it ended.
#ifndef KRA_E2E_SUPPORT_H
#define KRA_E2E_SUPPORT_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace kra_e2e {

struct RunResult {
    int exit_status = -1;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    std::vector<kra_test_support::Record> records;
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

// Runs `program args...` in cwd with the stand-in library first on the
// search path; env entries are added (an empty value unsets the name).
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd,
                             const std::map<std::string, std::string>& env = {},
                             const std::vector<std::string>& prefix = {}) {
    kra_test_support::ScratchDir capture;
    const std::string out_path = capture.file("stdout");
    const std::string err_path = capture.file("stderr");

    std::vector<std::string> words = command_words(program, args, prefix);
    std::vector<char*> argv = argv_of(words);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in_fd = ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || in_fd < 0 || ::dup2(out_fd, 1) < 0 ||
            ::dup2(err_fd, 2) < 0 || ::dup2(in_fd, 0) < 0 ||
            (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
            ::_exit(126);
        }
        ::setenv("LD_LIBRARY_PATH", KRA_STANDIN_LIB_DIR, 1);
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
    RunResult result;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = kra_test_support::read_file(out_path);
    result.err = kra_test_support::read_file(err_path);
    result.records = kra_test_support::parse_records(result.out);
    return result;
}

inline RunResult run_kra_test(const std::vector<std::string>& args, const std::string& cwd,
                              const std::map<std::string, std::string>& env = {}) {
    const kra_test_support::SemaphoreGuard guard(kra_test_support::SemaphoreGuard::kShared);
    return run_program(KRA_TEST_BIN, args, cwd, env);
}

// The stand-in's call trace, one entry per line; lines of the error-text
// look-up are left out unless asked for, since they acquire nothing.
inline std::vector<std::string> trace_lines(const std::string& path, bool with_error_texts = false) {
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

// Only the function names of a trace, for checking the order of calls.
inline std::vector<std::string> trace_functions(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
}

}  // namespace kra_e2e

#endif  // KRA_E2E_SUPPORT_H

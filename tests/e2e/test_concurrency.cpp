// Several kra_test processes at once on one machine. They share only the
// semaphore that each preparation resets, and must not trip over it or
// over each other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;
using Lines = std::vector<std::string>;

// One kra_test started in the background; wait() collects it.
class Child {
public:
    Child(const Lines& args, const std::string& cwd, const std::string& trace) {
        std::vector<std::string> words = kra_e2e::command_words(KRA_TEST_BIN, args);
        std::vector<char*> argv = kra_e2e::argv_of(words);
        const std::string out = capture_.file("stdout");
        const std::string err = capture_.file("stderr");

        pid_ = ::fork();
        if (pid_ == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in_fd = ::open("/dev/null", O_RDONLY);
            if (out_fd < 0 || err_fd < 0 || in_fd < 0 || ::dup2(out_fd, 1) < 0 ||
                ::dup2(err_fd, 2) < 0 || ::dup2(in_fd, 0) < 0 || ::chdir(cwd.c_str()) != 0) {
                ::_exit(126);
            }
            ::setenv("LD_LIBRARY_PATH", KRA_STANDIN_LIB_DIR, 1);
            ::setenv("KRA_STANDIN_TRACE", trace.c_str(), 1);
            ::unsetenv("KRA_STANDIN_FAULTS");
            ::unsetenv("POSIXLY_CORRECT");
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    kra_e2e::RunResult wait() {
        kra_e2e::RunResult result;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
            result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        waited_ = true;
        result.out = read_file(capture_.file("stdout"));
        result.err = read_file(capture_.file("stderr"));
        result.records = kra_test_support::parse_records(result.out);
        return result;
    }

    bool started() const { return pid_ > 0; }

private:
    ScratchDir capture_;
    pid_t pid_ = -1;
    bool waited_ = false;
};

// Eight runs of the two-by-two model, each in its own folder with its own
// dumps and trace, all started before the first is waited for.
TEST(ConcurrencyTest, EightRunsAtOnceAllPass) {
    constexpr int kRuns = 8;
    constexpr unsigned kFrames = 50;
    const kra_test_support::SemaphoreGuard guard(kra_test_support::SemaphoreGuard::kShared);

    std::vector<std::unique_ptr<ScratchDir>> dirs;
    for (int k = 0; k < kRuns; ++k) {
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& dir = *dirs.back();
        ASSERT_FALSE(dir.path().empty());
        write_file(dir.file("m.txt"),
                   "kra-model 1\ninput 8\ninput 4\noutput 8 xor 0 0x5a\noutput 6 sum\n");
        // Different inputs per run, so one run's dumps in another's folder would show.
        write_file(dir.file("in0.bin"), "ABCDEFG" + std::string(1, static_cast<char>('0' + k)));
        write_file(dir.file("in1.bin"), std::string("\x01\x02\x03", 3) + static_cast<char>(k));
        const kra_e2e::RunResult golden = kra_e2e::run_program(
            KRA_GOLDEN_BIN, {"m.txt", "gt", "in0.bin", "in1.bin"}, dir.path());
        ASSERT_EQ(golden.exit_status, 0) << golden.err;
        ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    }

    const Lines args = {"-b", "m.txt", "-i", "in0.bin,in1.bin", "-c", "gt0.bin,gt1.bin",
                        "-d", "out",   "-m", std::to_string(kFrames)};
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < kRuns; ++k) {
        children.push_back(
            std::make_unique<Child>(args, dirs[k]->path(), dirs[k]->file("trace.txt")));
        ASSERT_TRUE(children.back()->started());
    }

    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const kra_e2e::RunResult result = children[k]->wait();
        const ScratchDir& dir = *dirs[k];
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        const Lines logged = messages(result.records);
        for (const kra_test_support::Record& record : result.records) {
            EXPECT_TRUE(record.level == "Info" || record.level == "Crit") << record.line;
        }
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "Crit: Test Result Check PASS! (2/2)"),
                  static_cast<long>(kFrames));
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "Info: kra_deinit_ctx success");
        for (const char* j : {"0", "1"}) {
            EXPECT_EQ(read_file(dir.file(std::string("out/Output_1round_dump_") + j + ".bin")),
                      read_file(dir.file(std::string("gt") + j + ".bin")));
        }
        const Lines trace = kra_e2e::trace_lines(dir.file("trace.txt"));
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "kra_deinit_context ctx=1 -> 0");
    }

    // Every run reset the shared lock to free, and none took it.
    const int semid = ::semget(1234, 1, 0);
    ASSERT_NE(semid, -1);
    EXPECT_EQ(::semctl(semid, 0, GETVAL), 1);
}

}  // namespace

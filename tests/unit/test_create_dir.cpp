// help_create_dir: the directories it makes, how it fails, and the
// machine-wide semaphore it holds while it works.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd_line_parsing.h"
#include "create_dir_support.h"
#include "helper.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

namespace fs = std::filesystem;
using kra_test_support::capture_stdout;
using kra_test_support::file_exists;
using kra_test_support::file_mode;
using kra_test_support::write_file;
using kra_unit_support::read_all;
using kra_unit_support::semaphore_value;

// Every entry below root: relative name -> mode, with 'f' for regular files.
using Tree = std::map<std::string, std::string>;

// Regular files (checked without following symlinks) map to "f"; everything else gets file_mode's
// value printed as four octal digits, so a mode of 0750 becomes "0750", the form the expected
// trees use.
std::string describe_mode(const fs::path& entry) {
    if (fs::is_regular_file(fs::symlink_status(entry))) {
        return "f";
    }
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(file_mode(entry.string())));
    return text;
}

// Keys are paths relative to root, so root/a/b becomes "a/b". Root itself is not listed, so an
// untouched scratch folder yields an empty map, which is the {} expected in several cases.
Tree tree_of(const std::string& root) {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        tree[fs::relative(entry.path(), root).string()] = describe_mode(entry.path());
    }
    return tree;
}

// Applies one semop to semaphore 0 of the set semOp_sp names. Passing -1 takes the lock and blocks
// while the value is 0, and passing 1 gives it back. SEM_UNDO makes the kernel reverse the step if
// the process ends still holding it. Returns true only when semop succeeds.
bool semaphore_step(short operation) {
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = operation;
    op.sem_flg = SEM_UNDO;
    return ::semop(semOp_sp->semid, &op, 1) == 0;
}

// A relative path of exactly `length` characters: "." and then components
// of at most eight characters, so it is deep but every name is short.
std::string deep_path(size_t length) {
    std::string path = ".";
    while (path.size() < length) {
        // Room left after the next "/"; for length 12 the first pass has room 10 and appends
        // "/dddddddd" (size 10), and the second has room 1 and appends "/d", giving
        // "./dddddddd/d".
        const size_t room = length - path.size() - 1;
        path += "/" + std::string(room < 8 ? room : 8, 'd');
        // When one character is still missing, the last 'd' becomes 'e' and an "e" is appended, so
        // the path reaches exactly `length` and ends in a name.
        if (length - path.size() == 1) {
            // A lone "/" would end the path with no component after it.
            path.back() = 'e';
            path += "e";
        }
    }
    return path;
}

// Result of one forked run. status stays -1 if no child was started. out and err hold everything
// the child wrote to stdout and stderr.
struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
    // Stays -1 if the child reported nothing.
    int value_at_exit = -1;  // the semaphore's value while exit() ran
};

// Write end of the report pipe, set in the child before the exit handler is registered. It is -1
// everywhere else.
int g_exit_report_fd = -1;

// Runs at exit() but before the kernel applies SEM_UNDO, so it sees
// whether the lock was given back by the code itself.
void report_value_at_exit() {
    // Reports -1 when semOp_sp is empty, so a run that dropped the lock holder cannot pass for one
    // that released the lock. A value of 1 means the lock was free when exit() ran.
    const int value = semOp_sp ? semaphore_value(semOp_sp->semid) : -1;
    // Sent with no terminator; the parent reads until end of file and parses the whole text with
    // stoi.
    const std::string text = std::to_string(value);
    if (::write(g_exit_report_fd, text.data(), text.size()) < 0) {
        // The parent sees no value and fails the check.
    }
}

// Forks, runs body with stdout and stderr on pipes, and exits with its
// result if it returns.
ChildRun run_in_child(const std::function<int()>& body) {
    ChildRun run;
    int out[2], err[2], report[2];
    // If any pipe fails, the ChildRun comes back with status -1, and the callers' WIFEXITED check
    // then fails.
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(report) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    // Buffered output is flushed before fork. Otherwise the child would inherit the buffer and
    // write it a second time into its own pipes.
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    // Child branch. It moves stdout and stderr onto the pipes and closes the read ends it does not
    // use.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(err[0]);
        ::close(report[0]);
        g_exit_report_fd = report[1];
        // Using std::exit rather than _exit runs this handler and flushes stdio into the pipes.
        // The handler also runs when body calls exit() itself, which the failure cases do with
        // status 255.
        std::atexit(report_value_at_exit);
        std::exit(body());
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    // The child writes little, so draining one pipe after the other cannot stall it.
    run.out = read_all(out[0]);
    run.err = read_all(err[0]);
    // The report is empty if the handler never ran or its write failed.
    const std::string value = read_all(report[0]);
    ::close(out[0]);
    ::close(err[0]);
    ::close(report[0]);
    ::waitpid(pid, &run.status, 0);
    // An empty report leaves value_at_exit at -1.
    if (!value.empty()) {
        run.value_at_exit = std::stoi(value);
    }
    return run;
}

// The sandbox, with semOp_sp's semid naming a private set at 1. The
// function must take whatever set semOp_sp names, and a private one cannot
// be reset by the other test processes that prepare a test bench meanwhile.
// Making the SemOp resets the shared set, hence the shared lock.
class CreateDirFixture : public kra_unit_support::CreateDirSandbox {
protected:
    // Passing kShared here takes the shared lock described above for the whole time the SemOp is
    // being made.
    CreateDirFixture() : CreateDirSandbox(kra_test_support::SemaphoreGuard::kShared) {}

    void SetUp() override {
        kra_test_support::use_safe_death_tests();
        CreateDirSandbox::SetUp();
        // If sandbox setup failed, no private set is created, and private_semid_ stays -1 so
        // TearDown removes nothing.
        if (HasFatalFailure()) {
            return;
        }
        // One semaphore, readable and writable only by the owner, invisible to other processes by
        // key.
        private_semid_ = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        ASSERT_NE(private_semid_, -1) << "errno " << errno;
        kra_unit_support::SemArg value{};
        value.val = 1;
        // The value 1 means unlocked, so help_create_dir's first take succeeds without waiting.
        ASSERT_EQ(::semctl(private_semid_, 0, SETVAL, value), 0) << "errno " << errno;
        semOp_sp->semid = private_semid_;
    }
    void TearDown() override {
        // private_semid_ is -1 when no set was made or when a test already removed it, so a number
        // the kernel has since reused is never removed here.
        if (private_semid_ != -1) {
            ::semctl(private_semid_, 0, IPC_RMID);
        }
        CreateDirSandbox::TearDown();
    }

    // '@' at the start of a path stands for the scratch folder.
    std::string expand(const std::string& path) const {
        // For example, "@/a/b" becomes the scratch path followed by "/a/b". An empty string or a
        // path without '@' is returned unchanged.
        return !path.empty() && path[0] == '@' ? scratch_.path() + path.substr(1) : path;
    }

    // Directories (mode 0700) and files, relative to the scratch folder.
    void make_beforehand(const std::vector<std::string>& dirs,
                         const std::vector<std::string>& files) const {
        // Paths are relative to the current directory, and a parent must come before its children,
        // as with {"out", "out/run1"}. Because ASSERT only leaves this helper, callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        for (const std::string& dir : dirs) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        }
        for (const std::string& file : files) {
            write_file(file, "x");
        }
    }

    int private_semid_ = -1;
};

// One successful call. after is the exact tree_of result expected for the scratch folder, and name
// becomes the test's name.
struct PathCase {
    const char* name;
    std::vector<std::string> dirs;   // made beforehand, mode 0700
    std::vector<std::string> files;  // made beforehand
    std::string path;
    Tree after;
    std::vector<std::string> absent;  // paths outside the scratch folder that must not appear
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateDirPathTest : public CreateDirFixture, public testing::WithParamInterface<PathCase> {};

TEST_P(CreateDirPathTest, CreatesEveryComponentAfterTheFirst) {
    const PathCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_beforehand(c.dirs, c.files));
    for (const std::string& path : c.absent) {
        // Fails before the call if a path that must stay absent already exists, so a later pass
        // cannot be credited to an entry someone else left behind.
        ASSERT_FALSE(file_exists(path)) << path << " left over from elsewhere";
    }
    int result = 0;
    // On success both stdout and stderr must stay empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_stdout([&] { result = help_create_dir(expand(c.path).c_str()); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 0);
    // The whole tree is compared, so an extra directory, a missing one or a wrong mode all fail.
    EXPECT_EQ(tree_of(scratch_.path()), c.after);
    for (const std::string& path : c.absent) {
        EXPECT_FALSE(file_exists(path)) << path;
        ::rmdir(path.c_str());  // as root a faulty version can make it; don't poison later runs
    }
    EXPECT_EQ(semaphore_value(semOp_sp->semid), 1) << "lock not given back exactly once";
}

// The cases show what gets made. The first component is never made, "." steps are skipped, ".." is
// used as an ordinary step, repeated and trailing slashes are ignored, existing entries keep mode
// 0700, and new directories end up with 0750.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDirPathTest,
    testing::Values(
        PathCase{"OneComponentIsNeverCreated", {}, {}, "out", {}, {}},
        PathCase{"AbsoluteTopLevelIsNeverCreated",
                 {},
                 {},
                 "/kra_test_absent_top_dir",
                 {},
                 {"/kra_test_absent_top_dir"}},
        PathCase{
            "RelativeChain", {}, {}, "./out/run1", {{"out", "0750"}, {"out/run1", "0750"}}, {}},
        PathCase{"Absolute", {}, {}, "@/a/b", {{"a", "0750"}, {"a/b", "0750"}}, {}},
        PathCase{"PlainSlashes",
                 {"a"},
                 {},
                 "a/b/c",
                 {{"a", "0700"}, {"a/b", "0750"}, {"a/b/c", "0750"}},
                 {}},
        PathCase{"RepeatedAndTrailingSlashes",
                 {"a"},
                 {},
                 "a//b///c/",
                 {{"a", "0700"}, {"a/b", "0750"}, {"a/b/c", "0750"}},
                 {}},
        PathCase{
            "DotStepSkipped", {"out"}, {}, "out/./x", {{"out", "0700"}, {"out/x", "0750"}}, {}},
        PathCase{"DotDotIsAnOrdinaryStep", {"a"}, {}, "a/../b", {{"a", "0700"}, {"b", "0750"}}, {}},
        PathCase{"EverythingPresent",
                 {"out", "out/run1"},
                 {"out/run1/keep"},
                 "./out/run1",
                 {{"out", "0700"}, {"out/run1", "0700"}, {"out/run1/keep", "f"}},
                 {}},
        PathCase{"Empty", {}, {}, "", {}, {}}, PathCase{"OnlySlash", {}, {}, "/", {}, {}},
        PathCase{"OnlySlashes", {}, {}, "///", {}, {}}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

using CreateDirTest = CreateDirFixture;

TEST_F(CreateDirTest, ModeFollowsTheUmask) {
    ::umask(077);
    ASSERT_EQ(help_create_dir("./tight"), 0);
    EXPECT_EQ(file_mode("tight"), 0700u);
}

TEST_F(CreateDirTest, LongestAcceptedPathIsCreatedWhole) {
    // 1022 characters is accepted; the 1023-character kTooLong below is rejected.
    const std::string path = deep_path(1022);
    ASSERT_EQ(path.size(), 1022u);
    ASSERT_NE(path.back(), '/');
    EXPECT_EQ(help_create_dir(path.c_str()), 0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

// One failing call, run in a child. out and err are that child's exact stdout and stderr, and
// after is the tree left behind.
struct FailureCase {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string path;
    bool without_lock;  // semOp_sp emptied first: shows the give-back is attempted
    std::string out;
    std::string err;
    Tree after;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CreateDirFailureTest : public CreateDirFixture,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(CreateDirFailureTest, PrintsOnStdoutAndExits255) {
    const FailureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_beforehand(c.dirs, c.files));
    // The body runs in a child, so semOp_sp.reset and the exit with status 255 leave the test
    // process untouched.
    const ChildRun run = run_in_child([&] {
        if (c.without_lock) {
            semOp_sp.reset();
        }
        return help_create_dir(c.path.c_str());
    });
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 255);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // Without a lock holder the exit handler reports -1, so there is no value to check.
    if (!c.without_lock) {
        EXPECT_EQ(run.value_at_exit, 1) << "lock still held when the process ended";
    }
    // Checked in the parent after the child has ended. Directories made before the failure stay.
    EXPECT_EQ(tree_of(scratch_.path()), c.after);
}

const std::string kTooLong = deep_path(1023);
const std::string kFarTooLong = deep_path(1100);
// One character over NAME_MAX, so mkdir fails on this name after "made" has been created.
const std::string kLongName(NAME_MAX + 1, 'n');

// Each message names the path up to and including the failing component, with a trailing slash.
// For "new/sub", "new" is a first component and is never made, so mkdir of "new/sub/" fails.
// Too-long paths are rejected before any directory is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDirFailureTest,
    testing::Values(FailureCase{"ParentMissing",
                                {},
                                {},
                                "new/sub",
                                false,
                                "help_create_dir: mkdir new/sub/ failed\n",
                                "",
                                {}},
                    FailureCase{"ComponentIsRegularFile",
                                {"a"},
                                {"a/f"},
                                "a/f/g",
                                false,
                                "help_create_dir: mkdir a/f/ failed\n",
                                "",
                                {{"a", "0700"}, {"a/f", "f"}}},
                    FailureCase{"EarlierDirectoriesStay",
                                {},
                                {},
                                "./made/" + kLongName + "/x",
                                false,
                                "help_create_dir: mkdir ./made/" + kLongName + "/ failed\n",
                                "",
                                {{"made", "0750"}}},
                    FailureCase{"MkdirFailureWithoutLock",
                                {},
                                {},
                                "new/sub",
                                true,
                                "help_create_dir: mkdir new/sub/ failed\n",
                                "semaphore_p failed\nsemaphore_v failed\n",
                                {}},
                    // Cut to 1023 characters these would still name directories to make.
                    FailureCase{"OneCharacterTooLong",
                                {},
                                {},
                                kTooLong,
                                false,
                                "help_create_dir: path too long (1023 characters, at most 1022)\n",
                                "",
                                {}},
                    FailureCase{"FarTooLong",
                                {},
                                {},
                                kFarTooLong,
                                false,
                                "help_create_dir: path too long (1100 characters, at most 1022)\n",
                                "",
                                {}},
                    FailureCase{"TooLongWithoutLock",
                                {},
                                {},
                                kTooLong,
                                true,
                                "help_create_dir: path too long (1023 characters, at most 1022)\n",
                                "semaphore_p failed\nsemaphore_v failed\n",
                                {}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The same exit through gtest's own death test, which sees stderr. No
// fixture, and semOp_sp left empty: the re-run child touches no semaphore.
TEST(CreateDirDeathTest, NonDirectoryComponentExits255) {
    // The regex is anchored at both ends, so stderr must hold exactly the two semaphore messages.
    // "/dev/null" is not a directory, so the mkdir of its child fails.
    kra_test_support::use_safe_death_tests();
    EXPECT_EXIT(
        {
            semOp_sp.reset();
            help_create_dir("/dev/null/x");
        },
        testing::ExitedWithCode(255), "^semaphore_p failed\nsemaphore_v failed\n$");
}

TEST_F(CreateDirTest, EmptyHolderStillCreatesWithoutCrashing) {
    // Runs in the test process itself. Both semaphore messages appear, yet the directories are
    // still made and 0 is returned.
    semOp_sp.reset();
    testing::internal::CaptureStderr();
    const int result = help_create_dir("./e/f");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "semaphore_p failed\nsemaphore_v failed\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::is_directory("e/f"));
}

TEST_F(CreateDirTest, RemovedSemaphoreSetStillCreates) {
    // semOp_sp still names the removed set, so both the take and the give-back fail, while
    // creation goes ahead.
    ASSERT_EQ(::semctl(semOp_sp->semid, 0, IPC_RMID), 0);
    private_semid_ = -1;  // its number may be handed out again
    testing::internal::CaptureStderr();
    const int result = help_create_dir("./r/s");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "semaphore_p failed\nsemaphore_v failed\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::is_directory("r/s"));
}

TEST_F(CreateDirTest, WaitsWhileAnotherHolderHasTheLock) {
    // The test process holds the lock, with SEM_UNDO, before the child starts.
    ASSERT_TRUE(semaphore_step(-1));
    std::cout.flush();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(help_create_dir("./held/inner"));
    }
    ASSERT_GT(pid, 0);
    // Gives the child 300 ms in which it must stay blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, which is the expected
    // outcome.
    const pid_t early = ::waitpid(pid, &status, WNOHANG);
    // Checked before the lock is released, so "held" must not exist yet.
    const bool created_while_held = file_exists("held");
    ASSERT_TRUE(semaphore_step(1));
    // If the child has already finished, its status was collected by the WNOHANG call.
    if (early == 0) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_EQ(early, 0) << "finished while the lock was held elsewhere";
    EXPECT_FALSE(created_while_held);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_directory("held/inner"));
    // Both the test's give-back and the child's take and release leave the value at 1.
    EXPECT_EQ(semaphore_value(semOp_sp->semid), 1);
}

TEST_F(CreateDirTest, TwoProcessesBuildTheSameTree) {
    const std::string path = kra_unit_support::chain_path(200);
    std::vector<pid_t> children;
    // Both children run help_create_dir on the same 200-step path at the same time, and each must
    // exit 0.
    ASSERT_NO_FATAL_FAILURE(kra_unit_support::start_together(
        2, [&](int) { return help_create_dir(path.c_str()); }, &children));
    for (pid_t child : children) {
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    Tree expected;
    // The tree must hold exactly the directories directories_along lists for the path, each with
    // mode 0750, and nothing else.
    for (const std::string& dir : kra_unit_support::directories_along({path})) {
        expected[dir] = "0750";
    }
    EXPECT_EQ(tree_of(scratch_.path()), expected);
    EXPECT_EQ(semaphore_value(semOp_sp->semid), 1);
}

}  // namespace

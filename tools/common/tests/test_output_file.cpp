// The shared output writer on every kind of target a name can turn out to be.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kra_output/output_file.h"
#include "test_support.h"

namespace {

using kra_test_support::file_mode;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

// Lists the entries of dir other than "." and "..", so leftover temporaries show up; a folder that
// cannot be opened yields an empty set.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        ::closedir(d);
    }
    return names;
}

// readlink writes no terminator, so the string is built from the returned length; a path that is
// missing or not a symbolic link gives an empty string.
std::string link_target(const std::string& path) {
    char text[4096];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

// Sends text to path through kra_output::write_file; the stream argument matters only for the name
// "-".
bool write_text(const std::string& path, const std::string& text, std::string& reason) {
    std::ostringstream unused;
    return kra_output::write_file(
        path, unused, [&](std::ostream& o) { o << text; }, reason);
}

// Each case prepares a folder, writes "new" to the name "t" in it, and checks
// what the folder holds afterwards.
struct TargetCase {
    // Used both when printing the parameter and as the generated test name.
    const char* name;
    std::function<void(const ScratchDir&)> prepare;
    bool written;
    const char* reason;  // when not written
    // Runs after the write, whether or not it succeeded.
    std::function<void(const ScratchDir&)> check;
    std::set<std::string> left;  // every name in the folder afterwards
};

// Makes gtest print a case by its name rather than as the raw bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, LeavesWhatItShould) {
    const TargetCase& c = GetParam();
    ScratchDir dir;
    // The mask covers both prepare and the write; the first case's expected 0640 is what 027
    // leaves of a 0666 creation mode. The mask is restored before any check runs.
    const mode_t old_mask = ::umask(027);
    c.prepare(dir);
    std::string reason;
    const bool ok = write_text(dir.file("t"), "new", reason);
    ::umask(old_mask);
    EXPECT_EQ(ok, c.written) << reason;
    if (!c.written) {
        EXPECT_EQ(reason, c.reason);
    }
    c.check(dir);
    EXPECT_EQ(names_in(dir.path()), c.left);
}

const TargetCase kTargets[] = {
    {"NewNameGetsTheUmaskMode",
     [](const ScratchDir&) {},
     true,
     "",
     [](const ScratchDir& d) {
         EXPECT_EQ(read_file(d.file("t")), "new");
         EXPECT_EQ(file_mode(d.file("t")), 0640u);
     },
     {"t"}},
    {"ExistingFileKeepsItsMode",
     [](const ScratchDir& d) {
         // The old content is longer than the new text, so a leftover tail would show in the read
         // below.
         write_file(d.file("t"), "old and longer");
         ::chmod(d.file("t").c_str(), 0600);
     },
     true,
     "",
     [](const ScratchDir& d) {
         EXPECT_EQ(read_file(d.file("t")), "new");
         EXPECT_EQ(file_mode(d.file("t")), 0600u);
     },
     {"t"}},
    {"LinkIsReplacedNotFollowed",
     [](const ScratchDir& d) {
         write_file(d.file("victim"), "precious");
         // t points at victim through a relative target, so writing through the link would change
         // victim's content.
         ASSERT_EQ(::symlink("victim", d.file("t").c_str()), 0);
     },
     true,
     "",
     [](const ScratchDir& d) {
         EXPECT_EQ(read_file(d.file("victim")), "precious");
         // Empty because t is now a regular file rather than a link.
         EXPECT_EQ(link_target(d.file("t")), "");
         EXPECT_EQ(read_file(d.file("t")), "new");
     },
     {"t", "victim"}},
    {"DanglingLinkIsReplaced",
     [](const ScratchDir& d) { ASSERT_EQ(::symlink("nowhere", d.file("t").c_str()), 0); },
     true,
     "",
     [](const ScratchDir& d) { EXPECT_EQ(read_file(d.file("t")), "new"); },
     {"t"}},
    {"EmptyDirectoryStays",
     [](const ScratchDir& d) { ASSERT_EQ(::mkdir(d.file("t").c_str(), 0755), 0); },
     false,
     "Is a directory",
     [](const ScratchDir& d) {
         struct stat st {};
         EXPECT_EQ(::stat(d.file("t").c_str(), &st), 0);
         // The refused write leaves the empty directory in place instead of replacing it with a
         // file.
         EXPECT_TRUE(S_ISDIR(st.st_mode));
     },
     {"t"}},
    {"LinkToADirectoryStays",
     [](const ScratchDir& d) {
         ASSERT_EQ(::mkdir(d.file("sub").c_str(), 0755), 0);
         // A link to a directory is refused like the directory itself, and the link survives
         // unchanged.
         ASSERT_EQ(::symlink("sub", d.file("t").c_str()), 0);
     },
     false,
     "Is a directory",
     [](const ScratchDir& d) { EXPECT_EQ(link_target(d.file("t")), "sub"); },
     {"sub", "t"}},
};

// Each instance takes its case's name, so those names must stay valid test identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Target, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputFile, ReadOnlyFileIsRefusedAndKept) {
    // Permission bits do not stop root, so the refusal can only be seen as another user.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file; the refusal is a non-root one";
    }
    ScratchDir dir;
    write_file(dir.file("keep.json"), "old");
    ::chmod(dir.file("keep.json").c_str(), 0444);
    std::string reason;
    EXPECT_FALSE(write_text(dir.file("keep.json"), "new", reason));
    // The expected text is the standard message for EACCES.
    EXPECT_EQ(reason, "Permission denied");
    EXPECT_EQ(read_file(dir.file("keep.json")), "old");
    // No temporary is left beside the kept file.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep.json"});
}

TEST(OutputFile, MissingFolderLeavesNothing) {
    ScratchDir dir;
    std::string reason;
    EXPECT_FALSE(write_text(dir.file("missing/t"), "new", reason));
    // ENOENT's text; the scratch folder stays empty, so no temporary was made anywhere in it.
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The longest name the folder allows still gets a temporary that fits.
TEST(OutputFile, LongestNameIsWritten) {
    ScratchDir dir;
    const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    // Guards against a filesystem reporting a tiny limit, or -1, which pathconf returns on error.
    ASSERT_GT(name_max, 8);
    const std::string name(static_cast<size_t>(name_max), 'n');
    std::string reason;
    ASSERT_TRUE(write_text(dir.file(name), "new", reason)) << reason;
    EXPECT_EQ(read_file(dir.file(name)), "new");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{name});
}

// A FIFO is written in place: its reader gets the bytes, and it stays a FIFO.
// The reader is open before the write, which fits in the pipe's buffer.
TEST(OutputFile, FifoIsWrittenInPlace) {
    ScratchDir dir;
    const std::string fifo = dir.file("t");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the reader open with no writer present. It must be open first, since opening
    // a FIFO for writing with no reader could block or fail.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // 30000 bytes stays below the usual 64 KiB Linux pipe buffer, so the write completes with
    // nothing read yet.
    const std::string text(30000, 'x');
    std::string reason;
    EXPECT_TRUE(write_text(fifo, text, reason)) << reason;
    std::string got;
    char buffer[4096];
    // Reading stops at 0, the end of data once the writer has closed, or at -1 with EAGAIN if it
    // had not.
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(reader);
    EXPECT_EQ(got, text);
    struct stat st {};
    // lstat rather than stat, so a link put in place of the FIFO would not pass.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t"});
}

// Abandoned before its commit (an exception in a writer): only the temporary goes.
TEST(OutputFile, UncommittedLeavesTheOldFile) {
    ScratchDir dir;
    write_file(dir.file("t"), "old");
    {
        kra_output::OutputFile file;
        ASSERT_TRUE(file.open(dir.file("t")));
        // A regular file is not written in place: open makes a temporary beside t, hence two
        // names.
        EXPECT_FALSE(file.in_place());
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
        // The closing brace destroys file without a commit, which must remove the temporary and
        // keep t's old content.
        ASSERT_TRUE(file.write("new", 3));
    }
    EXPECT_EQ(read_file(dir.file("t")), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t"});
}

// A signal that ends the writer (a job's timeout, a closed pipe, ^C) takes
// the temporary with it, and the process still ends by that signal.
class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, RemovesTheTemporary) {
    // valgrind takes the raised signal itself and the writer's handler is not
    // seen to run there; the native suites (host, sanitizers, qemu) check it.
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) {
        GTEST_SKIP() << "under valgrind";
    }
    ScratchDir dir;
    write_file(dir.file("t"), "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(GetParam(), SIG_DFL);
        kra_output::OutputFile file;
        // A second pending output, for a name that does not exist yet, checks that every temporary
        // is removed, not just one.
        kra_output::OutputFile second;
        if (!file.open(dir.file("t")) || !file.write("new", 3) || !second.open(dir.file("u"))) {
            ::_exit(3);
        }
        ::raise(GetParam());
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit instead of a signal means setup failed (3) or raise returned (4); the printed status
    // tells which.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), GetParam());
    EXPECT_EQ(read_file(dir.file("t")), "old");
    // Neither temporary nor u remains, and t keeps its old content.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"t"});
}

INSTANTIATE_TEST_SUITE_P(EverySignal, EndingSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // sigabbrev_np gives the name without the SIG prefix, such as INT,
                             // for the test suffix.
                             return std::string(::sigabbrev_np(info.param));
                         });

// A signal the program ignores stays ignored (kra_report takes SIGPIPE as a
// failed write): the writer does not make it fatal.
TEST(OutputFile, IgnoredSignalStaysIgnored) {
    ScratchDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        std::string reason;
        const bool written = write_text(dir.file("t"), "new", reason);
        ::raise(SIGPIPE);
        ::_exit(written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Had the writer made SIGPIPE fatal, the raise would end the child by signal and this check
    // would fail.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir.file("t")), "new");
}

TEST(OutputFile, DashIsTheGivenStream) {
    std::ostringstream out;
    std::string reason;
    ASSERT_TRUE(kra_output::write_file(
        "-", out, [](std::ostream& o) { o << "to stdout"; }, reason));
    EXPECT_EQ(out.str(), "to stdout");
}

TEST(OutputFile, FlushCheckedReportsAFailedStream) {
    std::ostringstream out;
    // A stream already in a failed state must make the flush report failure with some reason.
    out.setstate(std::ios::badbit);
    std::string reason;
    EXPECT_FALSE(kra_output::flush_checked(out, reason));
    EXPECT_FALSE(reason.empty());
}

TEST(SameFile, FindsAnOutputThatIsAnInput) {
    ScratchDir dir;
    write_file(dir.file("in.log"), "x");
    write_file(dir.file("other"), "x");
    ASSERT_EQ(::symlink("in.log", dir.file("link").c_str()), 0);
    ASSERT_EQ(::link(dir.file("in.log").c_str(), dir.file("hard").c_str()), 0);
    const std::vector<std::string> inputs = {dir.file("other"), dir.file("in.log")};
    // 9 is out of range for both lists, so the checks below show the function wrote both indices.
    size_t output = 9, input = 9;
    // The input is found through its own name, a symbolic link and a hard link; the missing "new"
    // does not match, so each pair is output 1 against input 1.
    for (const char* name : {"in.log", "link", "hard"}) {
        EXPECT_TRUE(
            kra_output::find_same_file({dir.file("new"), dir.file(name)}, inputs, output, input))
            << name;
        EXPECT_EQ(output, 1u);
        EXPECT_EQ(input, 1u);
    }
    // Neither "new" nor "x" exists, so nothing matches.
    EXPECT_FALSE(
        kra_output::find_same_file({dir.file("new"), dir.file("x")}, inputs, output, input));
}

}  // namespace

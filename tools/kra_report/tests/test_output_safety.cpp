// kra_report's outputs never destroy a file: devices and FIFOs are written in
// place, an input is never an output, and standard output's errors count.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "output_test_support.h"
#include "report_support.h"

namespace {

using kra_report_test::Stream;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

// The listing expected in dev.after when only the two device nodes are there, one "name type" line
// per entry; rows that leave another entry behind spell out their own listing, always in name
// order.
const char kNodes[] = "full character special file\nnull character special file\n";

// One row of the Devices table, named by name in test names and failure output.
struct DeviceCase {
    const char* name;
    std::vector<std::string> args;  // after the log; "dev/" is the tmpfs
    std::string setup;              // shell text run in the namespace first
    std::string run;                // how the program is started
    // The exact exit status expected. Rows that fail to write expect 2.
    int status;
    // The exact standard error expected, compared whole, so an extra warning fails the row.
    std::string err;
    std::string after;         // what dev/ holds afterwards
    // Only PageOntoAFullFileSystem shrinks it, to "4k", so that the page cannot fit where the old
    // r.html already sits.
    std::string size = "64k";  // of the tmpfs
};
// gtest prints a parameter through this, so a failing row shows its name and not the struct's
// bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class Devices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Devices, KeepEveryNode) {
    const DeviceCase& c = GetParam();
    ScratchDir dir;
    // Without a private mount namespace there are no device nodes to write, so the row is skipped
    // rather than failed.
    if (!kra_output_test::make_device_dir(dir.file("dev"))) {
        GTEST_SKIP() << "cannot mount a tmpfs and mknod in a private mount namespace here";
    }
    write_file(dir.file("in.log"), Stream().passing_run(3).text());
    // The log always comes first and the row's arguments follow. Paths such as "dev/null" are
    // relative because the program starts in the scratch directory.
    std::vector<std::string> args = {"in.log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_REPORT_BIN, args, dir.path(), {},
        kra_output_test::device_prefix(dir.file("dev"), c.setup, c.run.empty() ? "\"$@\"" : c.run,
                                       c.size));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.file("dev.after")), c.after);
    // Only the StdoutLink row writes JSON through the link to descriptor 1. All of r.out must then
    // parse as one JSON document with one run, which fails if anything else reached standard
    // output.
    if (c.status == 0 && c.args.size() == 3 && c.args[2] == "dev/stdout") {
        // Written through the stream itself: the document alone, parsed back.
        EXPECT_EQ(kra_report_test::Json::parse(r.out)["runs"].size(), 1u);
    }
}

// Standard output goes to the full device, so every write to it fails with ENOSPC. kNoSpace is the
// usual strerror text for that error.
const std::string kFullStdout = "\"$@\" > \"$0/full\"";
const std::string kNoSpace = "No space left on device";

// Each row checks both the message and that no node in dev/ was replaced. The rows with setup text
// leave a regular file, a FIFO or a symlink that must also survive with its type.
const DeviceCase kDeviceCases[] = {
    {"JsonToNull", {"-q", "--json", "dev/null"}, "", "", 0, "", kNodes},
    {"EveryFileToNull",
     {"-q", "--json", "dev/null", "--junit", "dev/null", "--tap", "dev/null", "--html", "dev/null"},
     "",
     "",
     0,
     "",
     kNodes},
    {"JsonToFull",
     {"-q", "--json", "dev/full"},
     "",
     "",
     2,
     "kra_report: dev/full: cannot write: " + kNoSpace + "\n",
     kNodes},
    {"TapToFull",
     {"-q", "--tap", "dev/full"},
     "",
     "",
     2,
     "kra_report: dev/full: cannot write: " + kNoSpace + "\n",
     kNodes},
    // A full file system: nothing of the page, no temporary, the old file kept.
    {"PageOntoAFullFileSystem",
     {"-q", "--html", "dev/r.html"},
     "echo old > \"$0/r.html\"",
     "\"$@\"; s=$?; cat \"$0/r.html\" >&2; (exit $s)",
     2,
     "kra_report: dev/r.html: cannot write: " + kNoSpace + "\nold\n",
     "full character special file\nnull character special file\nr.html regular file\n",
     "4k"},
    {"FifoWithAReader",
     {"-q", "--junit", "dev/fifo"},
     "mkfifo \"$0/fifo\" && { cat \"$0/fifo\" > \"$0.junit\" & }",
     "\"$@\"; s=$?; wait; grep -c '</testsuites>' \"$0.junit\" >&2; (exit $s)",
     0,
     "1\n",
     "fifo fifo\nfull character special file\nnull character special file\n"},
    {"StdoutLink",
     {"-q", "--json", "dev/stdout"},
     "ln -s /proc/self/fd/1 \"$0/stdout\"",
     "",
     0,
     "",
     "full character special file\nnull character special file\nstdout symbolic link\n"},
    {"SummaryToAFullStdout",
     {},
     "",
     kFullStdout,
     2,
     "kra_report: standard output: cannot write: " + kNoSpace + "\n",
     kNodes},
    {"LavaToAFullStdout",
     {"-q", "--lava"},
     "",
     kFullStdout,
     2,
     "kra_report: standard output: cannot write: " + kNoSpace + "\n",
     kNodes},
    {"JsonDashToAFullStdout",
     {"--json", "-"},
     "",
     kFullStdout,
     2,
     "kra_report: standard output: cannot write: " + kNoSpace + "\n",
     kNodes},
    // Standard output failing does not cost the files.
    {"FilesStillWrittenWhenStdoutFails",
     {"--json", "dev/r.json"},
     "",
     kFullStdout,
     2,
     "kra_report: standard output: cannot write: " + kNoSpace + "\n",
     "full character special file\nnull character special file\nr.json regular file\n"},
};

// gtest takes each row's name as the test name, so names must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Devices, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to name an input as an output. err is the exact refusal expected on standard error.
struct SameFileCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};
void PrintTo(const SameFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

// The refusal must come before any output is opened. In TapThroughALink, r.json is a valid output
// listed before the clashing one, so its absence proves this. The unchanged in.log shows the input
// was not truncated.
TEST_P(SameFile, IsRefusedBeforeAnythingIsWritten) {
    const SameFileCase& c = GetParam();
    ScratchDir dir;
    const std::string log = Stream().passing_run(3).text();
    write_file(dir.file("in.log"), log);
    // A second input, so the clash can be with an input that is not the first argument.
    write_file(dir.file("other.log"), Stream(99).passing_run(1).text());
    // The link's relative target resolves in its own directory, so link.log names in.log by
    // another path.
    ASSERT_EQ(::symlink("in.log", dir.file("link.log").c_str()), 0);
    const kra_e2e::RunResult r = kra_e2e::run_program(KRA_REPORT_BIN, c.args, dir.path());
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("in.log")), log);
    EXPECT_FALSE(kra_test_support::file_exists(dir.file("r.json")));
}

// The same file by the same name, through a symlink, and by another spelling. The message echoes
// the output as typed and the input as named.
const SameFileCase kSameFileCases[] = {
    {"JsonOverTheInput",
     {"in.log", "--json", "in.log"},
     "kra_report: output in.log is the same file as input in.log\n"},
    {"TapThroughALink",
     {"other.log", "in.log", "--json", "r.json", "--tap", "link.log"},
     "kra_report: output link.log is the same file as input in.log\n"},
    {"PageOverTheSecondInput",
     {"other.log", "in.log", "--html", "./in.log"},
     "kra_report: output ./in.log is the same file as input in.log\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, SameFile, ::testing::ValuesIn(kSameFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An existing file keeps its mode; a name as long as the folder allows works.
TEST(Outputs, KeepTheModeAndTakeTheLongestName) {
    ScratchDir dir;
    write_file(dir.file("in.log"), Stream().passing_run(3).text());
    write_file(dir.file("r.json"), "old");
    // A rewrite that replaced r.json with a new file would not be bound to keep this mode, so 0600
    // afterwards shows the existing file kept its mode.
    ASSERT_EQ(::chmod(dir.file("r.json").c_str(), 0600), 0);
    // pathconf with _PC_NAME_MAX gives the longest file name this directory allows. The TAP file
    // gets a name of exactly that many 'x' characters.
    const std::string long_name(static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX)),
                                'x');
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_REPORT_BIN, {"in.log", "-q", "--json", "r.json", "--tap", long_name}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(kra_test_support::file_mode(dir.file("r.json")), 0600u);
    EXPECT_EQ(kra_report_test::Json::parse(read_file(dir.file("r.json")))["status"], 0);
    // The first 15 characters are the TAP version line with its newline.
    EXPECT_EQ(read_file(dir.file(long_name)).substr(0, 15), "TAP version 13\n");
}

// kra_report big.log | head -1: the reader is gone. That is a failed write
// of standard output (message, status 2), not a silent death by SIGPIPE,
// and the files are still written.
TEST(Outputs, ClosedPipeIsAFailedWriteAndTheFilesAreWritten) {
    ScratchDir dir;
    write_file(dir.file("in.log"), Stream().passing_run(2000).text());
    int ends[2];
    // The read end is closed before the program starts, so no reader ever exists for its standard
    // output.
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::close(ends[0]), 0);
    kra_e2e::StartedProgram program(KRA_REPORT_BIN, {"in.log", "--json", "r.json"}, dir.path(), {},
                                    {}, ends[1]);
    ::close(ends[1]);
    const kra_e2e::RunResult r = program.wait();
    // A write to a pipe with no reader raises SIGPIPE, or fails with EPIPE when that signal is
    // ignored. Status 2 and the "Broken pipe" message show the failed write, not the signal.
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "kra_report: standard output: cannot write: Broken pipe\n");
    // The JSON file is complete even though standard output failed.
    EXPECT_EQ(kra_report_test::Json::parse(read_file(dir.file("r.json")))["status"], 0);
}

}  // namespace

namespace {

// The console summary: no '<' that could open a LAVA signal, and the
// criteria's "<=" left as a person reads it.
struct ConsoleCase {
    const char* in;
    const char* out;
};
// Across these rows a '<' stays when followed by '=', a space or the end of the text. Before a
// letter, '/' or another '<' it becomes \x3c. In "<<= <<LAVA" the first '<' is escaped because a
// '<' follows it, the second stays before '=', and both in "<<LAVA" are escaped.
const ConsoleCase kConsoleCases[] = {
    {"required <= 6000", "required <= 6000"},
    {"a < b", "a < b"},
    {"ends with <", "ends with <"},
    {"<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=x RESULT=pass>",
     "\\x3cLAVA_SIGNAL_TESTCASE TEST_CASE_ID=x RESULT=pass>"},
    {"<<= <<LAVA", "\\x3c<= \\x3c\\x3cLAVA"},
    {"m</b>", "m\\x3c/b>"},
};

TEST(ConsoleText, EscapesOnlyALessThanThatCouldOpenSomething) {
    for (const ConsoleCase& c : kConsoleCases) {
        EXPECT_EQ(kra_report::console_text(c.in), c.out) << c.in;
    }
}

}  // namespace

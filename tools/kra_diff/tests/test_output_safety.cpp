// kra_diff never destroys a file: not the target of a failed write, not a
// folder, not a link's target, not an input; and only regular files are read.
#include "diff_test_support.h"
#include "e2e_support.h"
#include "output_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using kra_diff_test::text_of;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

// The expected dev.after text: both nodes, full and null, still listed as character special files,
// so no run replaced or removed them.
const std::string kNodes = "full character special file\nnull character special file\n";

struct DeviceCase {
    const char* name;
    std::vector<std::string> args;  // after "d.bin g.bin"; "dev/" is the tmpfs
    std::string run;                // how the program is started
    // The exit status the run must end with.
    int status;
    std::string err;
};
// Lets gtest print a failing case by its name.
void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class Devices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Devices, KeepEveryNode) {
    const DeviceCase& c = GetParam();
    ScratchDir dir;
    // When the device folder cannot be made here, the test is skipped instead of failing.
    if (!kra_output_test::make_device_dir(dir.file("dev"))) {
        GTEST_SKIP() << "cannot mount a tmpfs and mknod in a private mount namespace here";
    }
    // Dump and golden are equal, so the comparison passes and only the write step can fail.
    write_file(dir.file("d.bin"), text_of<float>({1, 2}));
    write_file(dir.file("g.bin"), text_of<float>({1, 2}));
    std::vector<std::string> args = {"d.bin", "g.bin", "--dtype", "f32"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // An empty run field starts the program with its arguments as given ("$@"); kFullStdout
    // instead sends its standard output to the full device.
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_DIFF_BIN, args, dir.path(), {},
        kra_output_test::device_prefix(dir.file("dev"), "", c.run.empty() ? "\"$@\"" : c.run));
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Whatever the outcome, both device nodes must be left as they were.
    EXPECT_EQ(read_file(dir.file("dev.after")), kNodes);
}

// Shell text that starts the program with its standard output sent to the full device, so any
// write to standard output fails with No space left on device.
const std::string kFullStdout = "\"$@\" > \"$0/full\"";

// Writing JSON to null ends with status 0 and no error text. Writing to full, whether as the
// --json file or through standard output (the text report, or JSON given "-"), ends with status 2
// and one line naming the target and the error.
const DeviceCase kDeviceCases[] = {
    {"JsonToNull", {"--json", "dev/null"}, "", 0, ""},
    {"JsonToFull",
     {"--json", "dev/full"},
     "",
     2,
     "kra_diff: --json: cannot write dev/full: No space left on device\n"},
    {"ReportToAFullStdout",
     {},
     kFullStdout,
     2,
     "kra_diff: cannot write standard output: No space left on device\n"},
    {"JsonDashToAFullStdout",
     {"--json", "-"},
     kFullStdout,
     2,
     "kra_diff: cannot write standard output: No space left on device\n"},
};

// Names each generated test after its case's name.
INSTANTIATE_TEST_SUITE_P(Table, Devices, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Targets in an ordinary folder: what each leaves behind.
struct TargetCase {
    const char* name;
    std::string setup;  // shell text run in the folder first
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string after;  // `ls -A` of the folder afterwards, types and modes
};
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class Targets : public ::testing::TestWithParam<TargetCase> {};

// Sets up the folder, runs the program, then compares a listing of what is left (names, types and
// modes) with the expected one; the golden must also keep its bytes in every case.
TEST_P(Targets, DestroyNothing) {
    const TargetCase& c = GetParam();
    ScratchDir dir;
    // The modes listed below are those of umask 022, the child's too.
    struct Umask {
        // umask returns the mask it replaces, which is kept here to restore.
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask_022;
    write_file(dir.file("d.bin"), text_of<float>({1, 2}));
    // The golden differs from the dump in its second value, so a run that gets as far as comparing
    // ends with status 1.
    write_file(dir.file("g.bin"), text_of<float>({1, 3}));
    // An empty setup runs ":", the shell's no-op, so the cd still runs and the command returns 0.
    ASSERT_EQ(
        std::system(("cd '" + dir.path() + "' && " + (c.setup.empty() ? ":" : c.setup)).c_str()),
        0);
    std::vector<std::string> args = {"--dtype", "f32"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const kra_e2e::RunResult r = kra_e2e::run_program(KRA_DIFF_BIN, args, dir.path());
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    const std::string listing = dir.file("listing");
    // Lists every entry except the listing file itself, one per line in ls order, each as name,
    // type and octal mode; e.g. "emptydir directory 755".
    ASSERT_EQ(std::system(("cd '" + dir.path() +
                           "' && ls -A | grep -v '^listing$' | while read -r f; do " +
                           "stat -c '%n %F %a' \"$f\"; done > '" + listing + "'")
                              .c_str()),
              0);
    EXPECT_EQ(read_file(listing), c.after);
    // The listing holds no contents, so the golden's bytes are checked on their own.
    EXPECT_EQ(read_file(dir.file("g.bin")), text_of<float>({1, 3}));
}

// Runs stopped before writing, because the output is the same file as an input or an input is not
// a regular file, end with status 2. Runs whose write goes through end with status 1 from the
// mismatch. In those, a planted symbolic link becomes a regular file while victim stays, and an
// existing file keeps its mode 600 instead of 644.
const TargetCase kTargetCases[] = {
    {"EmptyFolderStays",
     "mkdir -m 755 emptydir",
     {"d.bin", "g.bin", "--json", "emptydir"},
     2,
     "kra_diff: --json: cannot write emptydir: Is a directory\n",
     "d.bin regular file 644\nemptydir directory 755\ng.bin regular file 644\n"},
    {"PlantedLinkIsReplacedNotFollowed",
     "echo precious > victim && chmod 644 victim && ln -s victim link.json",
     {"d.bin", "g.bin", "--json", "link.json"},
     1,
     "",
     "d.bin regular file 644\ng.bin regular file 644\nlink.json regular file 644\nvictim regular "
     "file 644\n"},
    {"ExistingFileKeepsItsMode",
     "echo old > keep.json && chmod 600 keep.json",
     {"d.bin", "g.bin", "--json", "keep.json"},
     1,
     "",
     "d.bin regular file 644\ng.bin regular file 644\nkeep.json regular file 600\n"},
    {"JsonOverTheGolden",
     "",
     {"d.bin", "g.bin", "--json", "g.bin"},
     2,
     "kra_diff: output g.bin is the same file as input g.bin\n",
     "d.bin regular file 644\ng.bin regular file 644\n"},
    {"JsonOverALinkToTheDump",
     "ln -s d.bin r.json",
     {"d.bin", "g.bin", "--json", "r.json"},
     2,
     "kra_diff: output r.json is the same file as input d.bin\n",
     "d.bin regular file 644\ng.bin regular file 644\nr.json symbolic link 777\n"},
    {"FifoInputIsRefusedAtOnce",
     "mkfifo -m 644 f.bin",
     {"f.bin", "g.bin"},
     2,
     "kra_diff: f.bin: not a regular file\n",
     "d.bin regular file 644\nf.bin fifo 644\ng.bin regular file 644\n"},
    {"ProcFileIsRefused",
     "",
     {"/proc/version", "g.bin"},
     2,
     "kra_diff: /proc/version: not a regular file\n",
     "d.bin regular file 644\ng.bin regular file 644\n"},
};

// Names each generated test after its case's name.
INSTANTIATE_TEST_SUITE_P(Table, Targets, ::testing::ValuesIn(kTargetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal inputs make the run pass with status 0; the link is replaced by the report itself, and
// victim keeps its bytes.
TEST(Outputs, LinkTargetKeepsItsBytes) {
    ScratchDir dir;
    write_file(dir.file("d.bin"), text_of<float>({1, 2}));
    write_file(dir.file("g.bin"), text_of<float>({1, 2}));
    write_file(dir.file("victim"), "precious");
    ASSERT_EQ(::symlink("victim", dir.file("link.json").c_str()), 0);
    const kra_e2e::RunResult r =
        kra_e2e::run_program(KRA_DIFF_BIN, {"d.bin", "g.bin", "--json", "link.json"}, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("victim")), "precious");
    // link.json now holds the JSON report, whose status field is 0.
    EXPECT_EQ(nlohmann::json::parse(read_file(dir.file("link.json")))["status"], 0);
}

// With "--json -" the JSON report goes to standard output instead of the text report, so the whole
// of out parses as JSON, and no file named "-" is made.
TEST(Outputs, JsonOnStandardOutputTakesThePlaceOfTheText) {
    ScratchDir dir;
    write_file(dir.file("d.bin"), text_of<float>({1, 2}));
    write_file(dir.file("g.bin"), text_of<float>({1, 3}));
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_DIFF_BIN, {"d.bin", "g.bin", "--dtype", "f32", "--json", "-"}, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // The second values differ (2 against 3), so pair 0 has one mismatch.
    EXPECT_EQ(nlohmann::json::parse(r.out)["pairs"][0]["mismatches"], 1);
    EXPECT_FALSE(kra_test_support::file_exists(dir.file("-")));
}

// A read-only file stays as it is, for a user who may not write it.
TEST(Outputs, ReadOnlyFileIsKept) {
    ScratchDir dir;
    write_file(dir.file("d.bin"), text_of<float>({1, 2}));
    write_file(dir.file("g.bin"), text_of<float>({1, 2}));
    write_file(dir.file("keep.json"), "old");
    // 0444 leaves the file readable but writable by no one, owner included.
    ASSERT_EQ(::chmod(dir.file("keep.json").c_str(), 0444), 0);
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        // As root the file could be written: run as nobody instead.
        if (std::system(
                "setpriv --reuid=65534 --regid=65534 --clear-groups true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "root, and setpriv cannot drop to nobody here";
        }
        // Lets the run as nobody get into the folder and reach the inputs there.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        // run_program puts this prefix before the program, so kra_diff runs under setpriv with the
        // lowered IDs.
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_DIFF_BIN, {"d.bin", "g.bin", "--json", "keep.json"}, dir.path(), {}, prefix);
    // The write must fail with status 2 and the permission error, and keep.json must still hold
    // "old".
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "kra_diff: --json: cannot write keep.json: Permission denied\n");
    EXPECT_EQ(read_file(dir.file("keep.json")), "old");
}

}  // namespace

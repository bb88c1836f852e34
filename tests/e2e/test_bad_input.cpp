// kra_test given input it cannot use: over-long or malformed option values,
// files that are directories, empty, unreadable or /dev/null, dump folders
// it cannot write to, a full file system and a broken model. Each must end
// with its own message and exit status, and without losing what was
// already written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::err_records;
using kra_e2e::expect_closed_last;
using kra_e2e::run_kra_test;
using kra_e2e::RunResult;
using kra_test_support::file_exists;
using kra_test_support::messages;
using kra_test_support::read_file;
using Lines = std::vector<std::string>;

const std::string kInvalidArgs = "Err: invalid command line options/args";

// "./" repeated in front of name, to a path of exactly length characters.
std::string padded_path(const std::string& name, size_t length) {
    const size_t pad = length - name.size();
    EXPECT_EQ(pad % 2, 0u) << name;
    std::string path;
    for (size_t k = 0; k < pad / 2; ++k) {
        path += "./";
    }
    return path + name;
}

const char kModel[] = "kra-model 1\ninput 8\noutput 8 xor 0 0x5a\n";

// A scratch folder with a one-input, one-output model (output = input
// xor 0x5a), its input and golden, and an empty dump folder "out".
class BadInputTest : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        put("m.txt", kModel);
        put("in0.bin", "ABCDEFGH");
        golden("m.txt", {"in0.bin"});
        make_dir("out");
    }

    void golden(const std::string& model, const Lines& inputs) const {
        Lines args = {model, "gt"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ASSERT_TRUE(kra_e2e::make_golden(dir_.path(), args));
    }

    std::map<std::string, std::string> trace_env() const {
        return {{"KRA_STANDIN_TRACE", path("trace.txt")}};
    }
    RunResult run(const Lines& args) const { return run_kra_test(args, dir_.path(), trace_env()); }
};

// ---------------------------------------------------------------------------
// Refused while the command line is read: nothing loaded, no runtime call.

struct RejectedCase {
    const char* name;
    Lines args;
    std::string error;  // the one record before kInvalidArgs
    // TZ for the run: the first record converts local time, which must not
    // change the errno a record shows.
    std::string tz = "";
};

void PrintTo(const RejectedCase& c, std::ostream* os) {
    *os << c.name;
}

class RejectedOptionTest : public BadInputTest,
                           public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedOptionTest, EndsBeforeTheRuntimeWithItsMessage) {
    const RejectedCase& c = GetParam();
    make_dir("gdir");

    std::map<std::string, std::string> env = trace_env();
    if (!c.tz.empty()) {
        env["TZ"] = c.tz;
    }
    const RunResult result = run_kra_test(c.args, dir_.path(), env);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), (Lines{c.error, kInvalidArgs}));
    kra_e2e::expect_summary(
        result,
        "result=FAIL frames=0 planned=0 passed=0 failed=0 "
        "second_round_passed=0 first_failed_frame=none first_failed_output=none "
        "first_failed_byte=none stopped_by=command_line runtime_errors=0");
    kra_e2e::expect_no_runtime_call(path("trace.txt"));
}

Lines with(const Lines& extra) {
    Lines args = {"-b", "m.txt", "-i", "in0.bin", "-c", "gt0.bin", "-d", "out", "-m", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Each field one character over its limit; the value would still name a
// usable file if it were cut, so cutting it silently would be wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedOptionTest,
    ::testing::Values(
        RejectedCase{"ModelName4096", with({"-b", padded_path("m.txt", 4095) + "x"}),
                     "Err: option -b value is longer than 4095 characters!"},
        RejectedCase{"InputNames1024", with({"-i", padded_path("in0.bin", 1023) + "x"}),
                     "Err: option -i value is longer than 1023 characters!"},
        RejectedCase{"GoldenNames4096", with({"-c", padded_path("gt0.bin", 4095) + "x"}),
                     "Err: option -c value is longer than 4095 characters!"},
        RejectedCase{"OutputNames1024", with({"-f", std::string(1024, 'f')}),
                     "Err: option -f value is longer than 1023 characters!"},
        RejectedCase{"Shape1024", with({"-r", std::string(1024, '1')}),
                     "Err: option -r value is longer than 1023 characters!"},
        RejectedCase{"LongFormAlsoChecked", with({"--idata=" + std::string(1024, 'i')}),
                     "Err: option -i value is longer than 1023 characters!"},
        RejectedCase{"FrameCountEmpty", with({"-m", ""}),
                     "Err: option -m value '' is not a number (stoi: invalid argument)!"},
        RejectedCase{"FrameCountSignOnly", with({"-m", "-"}),
                     "Err: option -m value '-' is not a number (stoi: invalid argument)!"},
        RejectedCase{"FrameCountBlankThenLetters", with({"-m", " x1"}),
                     "Err: option -m value ' x1' is not a number (stoi: invalid argument)!"},
        RejectedCase{"FrameCountBeyondLong", with({"-m", "99999999999999999999"}),
                     "Err: option -m value '99999999999999999999' is out of range (stoi: out of "
                     "range)!"},
        RejectedCase{"FrameCountBelowInt", with({"-m", "-2147483649"}),
                     "Err: option -m value '-2147483649' is out of range (stoi: out of range)!"},
        RejectedCase{"GoldenIsADirectory", with({"-c", "gt0.bin,gdir"}),
                     "Err: load file failed: gdir! (errno = 21)"},
        // A cut folder name could name another folder.
        RejectedCase{"DumpDir512", with({"-d", padded_path("out", 511) + "/"}),
                     "Err: option -d value is longer than 511 characters!"},
        RejectedCase{"InputBelowAFile", with({"-i", "/etc/passwd/x"}),
                     "Err: open file failed: /etc/passwd/x! (errno = 20)"},
        RejectedCase{"InputBelowAFileZoneWithRule", with({"-i", "/etc/passwd/x"}),
                     "Err: open file failed: /etc/passwd/x! (errno = 20)", "CET-1"},
        RejectedCase{"InputBelowAFileZoneWithoutFile", with({"-i", "/etc/passwd/x"}),
                     "Err: open file failed: /etc/passwd/x! (errno = 20)", "Nowhere/Atlantis"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) {
        return std::string(info.param.name);
    });

// The same fields filled to the last character are kept whole and used.
TEST_F(BadInputTest, ValuesAtTheirLimitAreKeptWhole) {
    const std::string model = padded_path("m.txt", 4095);
    const std::string inputs = padded_path("in0.bin", 1023);
    const std::string goldens = padded_path("gt0.bin", 4095);

    const RunResult result =
        run({"-b", model, "-i", inputs, "-c", goldens, "-f", std::string(1023, 'f'), "-r",
             std::string(1023, '1'), "-d", "out", "-m", "1"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(err_records(result), Lines{});
    const Lines logged = messages(result.records);
    EXPECT_NE(
        std::find(logged.begin(), logged.end(), "Info: kra_load_graph_helper success: " + model),
        logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Info: load input tensor 0 from " + inputs + " (1/1)"),
              logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Crit: Test Result Check PASS! (1/1)"),
              logged.end());
}

// ---------------------------------------------------------------------------
// Accepted on the command line, refused later in the run.

struct RunCase {
    const char* name;
    std::string model;  // m.txt; empty keeps kModel
    Lines args;
    Lines errs;  // every Err record, in order
    int exit_status;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class BadInputRunTest : public BadInputTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(BadInputRunTest, FailsWithItsMessageAndClosesEverything) {
    const RunCase& c = GetParam();
    if (!c.model.empty()) {
        put("m.txt", c.model);
    }
    put("empty.bin", "");
    put("sevens.bin", "\x07\x07\x07\x07");
    put("afile", "x");
    make_dir("mdir");

    const RunResult result = run(c.args);

    EXPECT_EQ(err_records(result), c.errs);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.err, "");
    expect_closed_last(trace());
}

Lines two_frames(const std::string& model, const std::string& inputs, const std::string& goldens,
                 const std::string& dump_dir = "out") {
    return {"-b", model, "-i", inputs, "-c", goldens, "-d", dump_dir, "-m", "2"};
}

const char kNoGolden[] = "Err: gt file count (0) < output tensor count (1)!";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputRunTest,
    ::testing::Values(
        RunCase{"EmptyInputFile",
                "",
                two_frames("m.txt", "empty.bin", "gt0.bin"),
                {"Err: input file empty.bin len 0x0 < input tensor 0 size 0x8"},
                255},
        // /dev/null loads as 0 bytes, which only a tensor of size 0 can take.
        RunCase{"DevNullForAnEightByteInput",
                "",
                two_frames("m.txt", "/dev/null", "gt0.bin"),
                {"Err: input file /dev/null len 0x0 < input tensor 0 size 0x8"},
                255},
        RunCase{"DevNullForEmptyTensors",
                "kra-model 1\ninput 0\noutput 4 fill 7\noutput 0 fill 0\n",
                two_frames("m.txt", "/dev/null", "sevens.bin,/dev/null"),
                {},
                0},
        RunCase{"DumpFolderIsARegularFile",
                "",
                two_frames("m.txt", "in0.bin", "gt0.bin", "afile"),
                {"Err: create bin file afile/Output_1round_dump_0.bin failed (errno = 20)",
                 "Err: Failed to dump file afile/Output_1round_dump_0.bin"},
                255},
        // No names at all: as without -c, no frame can pass its check.
        RunCase{"OnlyCommasForTheGoldens",
                "",
                two_frames("m.txt", "in0.bin", ",,"),
                {kNoGolden, kNoGolden},
                255},
        // The split leaves the leading comma in the name the runtime gets.
        RunCase{"CommaBeforeTheModelName",
                "",
                two_frames(",m.txt", "in0.bin", "gt0.bin"),
                {"Err: kra_load_graph_helper: ,m.txt: No such file or directory (,m.txt)"},
                255},
        RunCase{"ModelFileEmpty",
                "#\n",
                two_frames("m.txt", "in0.bin", "gt0.bin"),
                {"Err: kra_load_graph_helper: m.txt:1: missing 'kra-model 1' line (m.txt)"},
                255},
        RunCase{"ModelIsADirectory",
                "",
                two_frames("mdir", "in0.bin", "gt0.bin"),
                {"Err: kra_load_graph_helper: mdir: Is a directory (mdir)"},
                255},
        RunCase{"ModelFaultNamesAnUnknownFunction",
                std::string(kModel) + "fault kra_nope 1 0x1\n",
                two_frames("m.txt", "in0.bin", "gt0.bin"),
                {"Err: kra_load_graph_helper: m.txt:4: unknown function 'kra_nope' (m.txt)"},
                255}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A failure in the middle of the run keeps the dump files that earlier
// frames wrote. Byte 0 is flipped on fetch where each dump would be stale:
// output 1 in frame 0, output 0 in frame 1. Frame 2 then fails fetching
// output 1, so dump 0 must be frame 2's (clean) and dump 1 frame 1's (clean).
TEST_F(BadInputTest, DumpsOfEarlierFramesSurviveALaterFailure) {
    put("m.txt",
        "kra-model 1\ninput 8\ninput 4\noutput 8 xor 0 0x5a\noutput 6 sum\n"
        "corrupt 1 0 0 always\ncorrupt 0 1 0 always\nfault kra_get_tensor 6 0xd00d\n");
    put("in1.bin", std::string("\x01\x02\x03\x04", 4));
    golden("m.txt", {"in0.bin", "in1.bin"});

    const RunResult result = run(
        {"-b", "m.txt", "-i", "in0.bin,in1.bin", "-c", "gt0.bin,gt1.bin", "-d", "out", "-m", "4"});

    EXPECT_EQ(err_records(result),
              (Lines{"Err: is_output_correct: error happen at (0/6) ",
                     "Err: Test Result Check FAILED! (2/2)",
                     "Err: is_output_correct: error happen at (0/8) ",
                     "Err: Test Result Check FAILED! (1/2)",
                     "Err: kra_get_tensor: injected fault 0xd00d in kra_get_tensor (call 6)"}));
    EXPECT_EQ(result.exit_status, 255);
    expect_closed_last(trace());
    EXPECT_EQ(read_file(path("out/Output_1round_dump_0.bin")), read_file(path("gt0.bin")));
    EXPECT_EQ(read_file(path("out/Output_1round_dump_1.bin")), read_file(path("gt1.bin")));
    EXPECT_FALSE(file_exists(path("out/Output_2round_dump_0.bin")));
}

// ---------------------------------------------------------------------------
// As an unprivileged user, one file at a time made unreadable (or the dump
// folder unwritable); everything else stays open to that user.

const Lines kNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

struct PermissionCase {
    const char* name;
    std::string locked;  // the entry whose mode becomes locked_mode
    mode_t locked_mode;
    Lines records_or_errs;  // whole log for option failures, Err records otherwise
    bool before_runtime;
    std::string tz = "";  // as for RejectedCase
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableFileTest : public BadInputTest,
                           public ::testing::WithParamInterface<PermissionCase> {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to switch to an unprivileged user";
        }
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path("out").c_str(), 0777), 0);
        put("trace.txt", "");
        ASSERT_EQ(::chmod(path("trace.txt").c_str(), 0666), 0);
        // The bench, the stand-in and the scratch folder must all be reachable.
        const RunResult probe = run_kra_test({"-h"}, dir_.path(), {}, kNobody);
        if (probe.exit_status != 0) {
            GTEST_SKIP() << "kra_test cannot run as uid 65534 here (status " << probe.exit_status
                         << "): " << probe.err;
        }
    }
};

TEST_P(UnreadableFileTest, ReportsPermissionDenied) {
    const PermissionCase& c = GetParam();
    ASSERT_EQ(::chmod(path(c.locked).c_str(), c.locked_mode), 0);

    std::map<std::string, std::string> env = trace_env();
    if (!c.tz.empty()) {
        env["TZ"] = c.tz;
    }
    const RunResult result =
        run_kra_test(two_frames("m.txt", "in0.bin", "gt0.bin"), dir_.path(), env, kNobody);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    if (c.before_runtime) {
        EXPECT_EQ(messages(result.records), c.records_or_errs);
        EXPECT_EQ(read_file(path("trace.txt")), "") << "the runtime was entered";
    } else {
        EXPECT_EQ(err_records(result), c.records_or_errs);
        expect_closed_last(trace());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFileTest,
    ::testing::Values(
        PermissionCase{"Input",
                       "in0.bin",
                       0200,
                       {"Err: open file failed: in0.bin! (errno = 13)", kInvalidArgs},
                       true},
        PermissionCase{"Golden",
                       "gt0.bin",
                       0200,
                       {"Err: open file failed: gt0.bin! (errno = 13)", kInvalidArgs},
                       true},
        PermissionCase{"InputZoneWithRule",
                       "in0.bin",
                       0200,
                       {"Err: open file failed: in0.bin! (errno = 13)", kInvalidArgs},
                       true,
                       "CET-1"},
        PermissionCase{"InputZoneWithoutFile",
                       "in0.bin",
                       0200,
                       {"Err: open file failed: in0.bin! (errno = 13)", kInvalidArgs},
                       true,
                       "Nowhere/Atlantis"},
        PermissionCase{"Model",
                       "m.txt",
                       0200,
                       {"Err: kra_load_graph_helper: m.txt: Permission denied (m.txt)"},
                       false},
        PermissionCase{"DumpFolder",
                       "out",
                       0555,
                       {"Err: create bin file out/Output_1round_dump_0.bin failed (errno = 13)",
                        "Err: Failed to dump file out/Output_1round_dump_0.bin"},
                       false}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A dump onto a full file system: a 64 KiB tmpfs mounted over "full" in a
// mount namespace of the run's own. The 16-byte output 0 fits; the 1 MiB
// output 1 does not.
TEST_F(BadInputTest, DumpOntoAFullFileSystem) {
    make_dir("full");
    const Lines in_small_tmpfs = {
        "unshare",   "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"",
        path("full")};
    Lines probe_words = in_small_tmpfs;
    probe_words.insert(probe_words.end(), {"sh", "-c", "exit 0"});
    std::string probe;
    for (const std::string& word : probe_words) {
        probe += "'" + word + "' ";
    }
    if (std::system((probe + ">/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs in a private mount namespace here";
    }
    put("m.txt", "kra-model 1\ninput 8\noutput 16 fill 0x41\noutput 1048576 fill 0x42\n");
    golden("m.txt", {"in0.bin"});

    // The dump's size is read before the namespace and its tmpfs are gone.
    Lines then_size = in_small_tmpfs;
    then_size[4] =
        "mount -t tmpfs -o size=64k tmpfs \"$0\" && { \"$@\"; status=$?; stat -c %s "
        "\"$0\"/Output_1round_dump_1.bin > \"$0\"/../size.txt; exit $status; }";
    const RunResult result = run_kra_test(two_frames("m.txt", "in0.bin", "gt0.bin,gt1.bin", "full"),
                                          dir_.path(), trace_env(), then_size);

    // tmpfs accepts the 1 MiB ftruncate (it allocates nothing), so the
    // failure shows in the write: the pages that were left are filled,
    // then the next write request gets ENOSPC. The count written depends on
    // what the kernel left over, so only its form is pinned.
    const Lines errs = err_records(result);
    ASSERT_EQ(errs.size(), 3u) << ::testing::PrintToString(errs);
    const std::regex write_failed(
        "Err: write bin file full/Output_1round_dump_1\\.bin failed, need to write 0x100000 "
        "bytes,             successfully write 0x([0-9a-f]+) bytes \\(errno = 28\\)");
    std::smatch written;
    ASSERT_TRUE(std::regex_match(errs[0], written, write_failed)) << errs[0];
    EXPECT_LT(std::stoul(written[1], nullptr, 16), 0x100000u);
    // Cut to what was written: its size tells it from a whole dump.
    EXPECT_EQ(errs[1], "Err: bin file full/Output_1round_dump_1.bin cut to the 0x" +
                           written[1].str() + " bytes written");
    EXPECT_EQ(std::stoul(read_file(path("size.txt"))), std::stoul(written[1], nullptr, 16));
    EXPECT_EQ(errs[2], "Err: Failed to dump file full/Output_1round_dump_1.bin");
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    const Lines logged = messages(result.records);
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "Info: Saved output tensor 0 to full/Output_1round_dump_0.bin"),
              logged.end());
    expect_closed_last(trace());
}

}  // namespace

// Runs the way a lab runs them: which frames write dumps, the evidence a
// failed frame leaves, warm-up and timed runs, silent runs and their
// progress records, and stops requested by timeout, signals and pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_e2e::StartedProgram;
using kra_e2e::wait_for_output;
using kra_test_support::file_exists;
using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::SemaphoreGuard;
using Lines = std::vector<std::string>;

const char kInput[] = "abcd";
// One 4-byte input is copied to one 4-byte output, so gt0.bin, given the same bytes as in.bin, is
// what every frame's output must match, and any corrupt line makes it differ.
const char kModel[] = "kra-model 1\ninput 4\noutput 4 copy 0\n";

// Flips every bit of the byte at each offset, taking bytes by value so the caller's string stays
// as it was; flipped("abcd", {2}) changes only the 'c', and every offset must lie inside bytes.
std::string flipped(std::string bytes, const std::vector<size_t>& offsets) {
    for (size_t offset : offsets) {
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0xff);
    }
    return bytes;
}

// Joins two lists in order, with a taken by value so both arguments are left as they were; used to
// build argument lists and expected record sequences.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The messages of the records whose message begins with prefix.
Lines starting_with(const RunResult& result, const std::string& prefix) {
    Lines found;
    for (const kra_test_support::Record& record : result.records) {
        // rfind from position 0 can match only at the start, so this keeps the records whose
        // message starts with prefix, in record order.
        if (record.message.rfind(prefix, 0) == 0) {
            found.push_back(record.message);
        }
    }
    return found;
}

// Index of the first record with exactly this message, or -1.
long index_of(const RunResult& result, const std::string& message) {
    // Scans in record order, so a repeated message gives its first place; callers compare indices
    // to check that one record comes right after another.
    for (size_t i = 0; i < result.records.size(); ++i) {
        if (result.records[i].message == message) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// SetUp gives every test an input and a golden file with the same bytes, plus an empty out folder.
// run() rewrites m.txt on each call, so one test can run several models, and calls() counts a
// function's entries in the trace file the run writes.
class LabRunTest : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        put("in.bin", kInput);
        put("gt0.bin", kInput);
        make_dir("out");
    }
    std::map<std::string, std::string> env() const {
        // The run lists its runtime calls in trace.txt in the scratch folder, which calls() reads.
        return {{"KRA_STANDIN_TRACE", path("trace.txt")}};
    }
    // The copy model with extra lines, run in the scratch folder.
    RunResult run(const std::string& extra, const Lines& args) {
        // kModel + extra builds a std::string, so the extra lines come after the copy model's
        // lines.
        put("m.txt", kModel + extra);
        Lines words = {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"};
        words.insert(words.end(), args.begin(), args.end());
        return kra_e2e::run_kra_test(words, dir_.path(), env());
    }
    long calls(const std::string& function) const {
        const Lines names = kra_e2e::trace_functions(trace());
        return std::count(names.begin(), names.end(), function);
    }
    // nullopt stands for a file that was never written, which a test can tell apart from one
    // written empty.
    std::optional<std::string> file(const std::string& name) const {
        if (!file_exists(path(name))) {
            return std::nullopt;
        }
        return read_file(path(name));
    }
};

// ---------------------------------------------------------------------------
// --dumps: which files a run leaves and which "Saved" records it writes.

struct DumpsCase {
    const char* name;
    Lines args;
    const char* mode;     // as the summary gives it
    // This is 4 when -v 1 makes a failed frame read its output a second time: 3 frames plus one
    // retry.
    size_t gets;          // "get output tensor" records
    std::string corrupt;  // model lines
    std::string result;
    // nullopt means the file must not exist after the run.
    std::optional<std::string> first_round;  // Output_1round_dump_0.bin
    std::optional<std::string> second_round;
    std::optional<std::string> kept;  // Failed_frame1_dump_0.bin
    // Every frame writes the same Output_1round name, so mode every gives three equal records for
    // three frames.
    Lines saved;                      // the "Saved output tensor" records
    // The record that the first "Saved" record follows, when it matters.
    std::string saved_after;
};

void PrintTo(const DumpsCase& c, std::ostream* os) {
    *os << c.name;
}

// The bytes a frame corrupted at byte 2 gives: "abcd" with the bits of byte 2 flipped, matching
// both the dumps and the kept files of the corrupt 0 1 2 cases.
const std::string kBad = flipped(kInput, {2});
const std::string kSaved1 = "Saved output tensor 0 to out/Output_1round_dump_0.bin";
const std::string kSaved2 = "Saved output tensor 0 to out/Output_2round_dump_0.bin";
const std::string kKept1 =
    "Kept output tensor 0 of failed frame 1 as out/Failed_frame1_dump_0.bin (golden gt0.bin)";

// In EveryFailing, frame 2 passes after frame 1 failed and writes the same dump name last, so
// Output_1round holds the right bytes and only the kept file holds the bad ones. With once, the -v
// retry reads a good output, so the run passes and its second-round dump holds kInput.
const DumpsCase kDumpsCases[] = {
    {"EveryPassing",
     {"--dumps", "every"},
     "every",
     3,
     "",
     "PASS",
     kInput,
     std::nullopt,
     std::nullopt,
     {kSaved1, kSaved1, kSaved1},
     ""},
    {"FailedPassing",
     {"--dumps=failed"},
     "failed",
     3,
     "",
     "PASS",
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {},
     ""},
    {"NonePassing",
     {"--dumps", "none"},
     "none",
     3,
     "",
     "PASS",
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {},
     ""},
    // Frame 1 of 3 fails: only its outputs are written, after its check.
    {"FailedFailing",
     {"--dumps", "failed"},
     "failed",
     3,
     "corrupt 0 1 2 always\n",
     "FAIL",
     kBad,
     std::nullopt,
     kBad,
     {kSaved1},
     kKept1},
    {"NoneFailing",
     {"--dumps", "none"},
     "none",
     3,
     "corrupt 0 1 2 always\n",
     "FAIL",
     std::nullopt,
     std::nullopt,
     kBad,
     {},
     ""},
    {"EveryFailing",
     {},
     "every",
     3,
     "corrupt 0 1 2 always\n",
     "FAIL",
     kInput,
     std::nullopt,
     kBad,
     {kSaved1, kSaved1, kSaved1},
     ""},
    // -v: the second round reads the output right and runs as it always did.
    {"FailedVerboseRetried",
     {"--dumps", "failed", "-v", "1"},
     "failed",
     4,
     "corrupt 0 1 2 once\n",
     "PASS",
     kBad,
     kInput,
     std::nullopt,
     {kSaved1, kSaved2},
     "Test Result Check FAILED! (1/1)"},
    {"NoneVerboseRetried",
     {"--dumps", "none", "-v", "1"},
     "none",
     4,
     "corrupt 0 1 2 once\n",
     "PASS",
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {},
     ""},
};

class DumpsTest : public LabRunTest, public ::testing::WithParamInterface<DumpsCase> {};

TEST_P(DumpsTest, WritesOnlyTheFramesItsModeAsksFor) {
    const DumpsCase& c = GetParam();
    const RunResult result = run(c.corrupt, Lines{"-m", "3"} + c.args);

    // 0 for a passing run, 255 for one with a failed frame.
    EXPECT_EQ(result.exit_status, c.result == "PASS" ? 0 : 255) << result.out;
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["result"], c.result);
    EXPECT_EQ(fields["frames"], "3");
    EXPECT_EQ(fields["dumps"], c.mode);
    EXPECT_EQ(file("out/Output_1round_dump_0.bin"), c.first_round);
    EXPECT_EQ(file("out/Output_2round_dump_0.bin"), c.second_round);
    EXPECT_EQ(file("out/Failed_frame1_dump_0.bin"), c.kept);
    EXPECT_EQ(starting_with(result, "Saved output tensor"), c.saved);
    // The check runs in every mode, on every frame.
    EXPECT_EQ(starting_with(result, "get output tensor").size(), c.gets);
    // Checks order where a case names it: in FailedFailing the Saved record follows the Kept one,
    // so the kept file is written before the dump.
    if (!c.saved_after.empty()) {
        const long after = index_of(result, c.saved_after);
        ASSERT_GE(after, 0) << result.out;
        EXPECT_EQ(result.records[static_cast<size_t>(after) + 1].message, c.saved[0]);
    }
    kra_e2e::err_records(result);
}

INSTANTIATE_TEST_SUITE_P(Modes, DumpsTest, ::testing::ValuesIn(kDumpsCases),
                         [](const ::testing::TestParamInfo<DumpsCase>& info) {
                             return std::string(info.param.name);
                         });

// The same-file refusal before the first frame holds without dump writes.
TEST_F(LabRunTest, DumpNameOverAGoldenIsRefusedInModeNone) {
    // A hard link makes the first dump name a second name of gt0.bin; the run refuses it before
    // any inference, even though mode none writes no dump.
    ASSERT_EQ(::link(path("gt0.bin").c_str(), path("out/Output_1round_dump_0.bin").c_str()), 0);
    const RunResult result = run("", {"--dumps", "none"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(kra_e2e::err_records(result),
              Lines{"Err: dump file out/Output_1round_dump_0.bin is the same file as gt0.bin"});
    EXPECT_EQ(kra_e2e::summary_fields(result)["stopped_by"], "dump_same_file");
    EXPECT_EQ(calls("kra_job_infer_sync"), 0);
}

// ---------------------------------------------------------------------------
// --keep-failed: frames 3, 5 and 7 of 10 fail, each at a byte of its own.

const char kThreeFailures[] =
    "corrupt 0 3 1 always\ncorrupt 0 5 2 always\ncorrupt 0 7 0,3 always\n";

struct KeepCase {
    const char* name;
    Lines args;
    std::vector<unsigned> kept;  // frames whose files exist
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

// Frames 3, 5 and 7 fail. Without the option only the first, frame 3, is kept, and a count larger
// than the failures, here 4294967295, keeps all three.
const KeepCase kKeepCases[] = {
    {"Default", {}, {3}},
    {"None", {"--keep-failed", "0"}, {}},
    {"One", {"--keep-failed=1"}, {3}},
    {"Three", {"--keep-failed", "3"}, {3, 5, 7}},
    {"ThreeQuiet", {"--keep-failed", "3", "--quiet"}, {3, 5, 7}},
    {"MoreThanFailed", {"--keep-failed", "4294967295", "--dumps", "none"}, {3, 5, 7}},
};

class KeepFailedTest : public LabRunTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepFailedTest, KeepsTheBytesOfTheFirstFailedFrames) {
    const KeepCase& c = GetParam();
    const RunResult result = run(kThreeFailures, Lines{"-m", "10"} + c.args);

    EXPECT_EQ(result.exit_status, 255);
    // The bytes each failing frame leaves: frame 3 with byte 1 flipped, frame 5 with byte 2, and
    // frame 7 with bytes 0 and 3, matching kThreeFailures.
    const std::map<unsigned, std::string> bad = {
        {3, flipped(kInput, {1})}, {5, flipped(kInput, {2})}, {7, flipped(kInput, {0, 3})}};
    Lines expected_records;
    for (const auto& [frame, bytes] : bad) {
        const std::string name = "out/Failed_frame" + std::to_string(frame) + "_dump_0.bin";
        const bool kept = std::count(c.kept.begin(), c.kept.end(), frame) > 0;
        EXPECT_EQ(file(name), kept ? std::optional<std::string>(bytes) : std::nullopt) << name;
        if (kept) {
            const std::string record = "Kept output tensor 0 of failed frame " +
                                       std::to_string(frame) + " as " + name + " (golden gt0.bin)";
            expected_records.push_back(record);
            // Right after that frame's check records.
            const long at = index_of(result, record);
            // Greater than 0 rather than 0 or more, so that at - 1 below names a record.
            ASSERT_GT(at, 0);
            EXPECT_EQ(result.records[static_cast<size_t>(at) - 1].message,
                      "Test Result Check FAILED! (1/1)");
        }
    }
    EXPECT_EQ(starting_with(result, "Kept output tensor"), expected_records);
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["failed"], "3");
    // kept counts the files written, the size of the case's list.
    EXPECT_EQ(fields["kept"], std::to_string(c.kept.size()));
    // The last frame passed: a dump in every mode but none holds its bytes.
    EXPECT_EQ(file("out/Output_1round_dump_0.bin"),
              fields["dumps"] == "none" ? std::nullopt : std::optional<std::string>(kInput));
}

INSTANTIATE_TEST_SUITE_P(Counts, KeepFailedTest, ::testing::ValuesIn(kKeepCases),
                         [](const ::testing::TestParamInfo<KeepCase>& info) {
                             return std::string(info.param.name);
                         });

// With -v 1 and an always-corrupt frame 1, both rounds dump the bad bytes under their own names,
// and no kept file is written.
TEST_F(LabRunTest, VerboseRunKeepsNothingAndItsDumpsStay) {
    const RunResult result = run("corrupt 0 1 2 always\n", {"-m", "3", "-v", "1"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(starting_with(result, "Kept output tensor"), Lines{});
    EXPECT_FALSE(file_exists(path("out/Failed_frame1_dump_0.bin")));
    EXPECT_EQ(file("out/Output_1round_dump_0.bin"), kBad);
    EXPECT_EQ(file("out/Output_2round_dump_0.bin"), kBad);
    EXPECT_EQ(kra_e2e::summary_fields(result)["kept"], "0");
}

// A kept name that is a golden file is refused and ends the run; the
// golden file keeps its bytes.
TEST_F(LabRunTest, KeptNameThatIsAGoldenFileIsRefused) {
    // The kept name of failed frame 1 is made a second name of gt0.bin. frames=2 below counts
    // frame 0, which passed, and frame 1, where the run stops with nothing kept.
    ASSERT_EQ(::link(path("gt0.bin").c_str(), path("out/Failed_frame1_dump_0.bin").c_str()), 0);
    const RunResult result = run("corrupt 0 1 2 always\n", {"-m", "5"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(read_file(path("gt0.bin")), kInput);
    const Lines errs = kra_e2e::err_records(result);
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs.back(),
              "Err: dump file out/Failed_frame1_dump_0.bin is the same file as gt0.bin");
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["stopped_by"], "dump_same_file");
    EXPECT_EQ(fields["frames"], "2");
    EXPECT_EQ(fields["kept"], "0");
}

TEST_F(LabRunTest, KeptFileThatCannotBeWrittenEndsTheRunAsADump) {
    // A folder at the kept name makes its create fail, after frame 1's check records and before
    // any later frame.
    make_dir("out/Failed_frame1_dump_0.bin");
    const RunResult result = run("corrupt 0 1 2 always\n", {"-m", "5"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(kra_e2e::err_records(result),
              (Lines{"Err: is_output_correct: error happen at (2/4) ",
                     "Err: Test Result Check FAILED! (1/1)",
                     "Err: create bin file out/Failed_frame1_dump_0.bin failed (errno = 21)",
                     "Err: Failed to dump file out/Failed_frame1_dump_0.bin"}));
    EXPECT_EQ(kra_e2e::summary_fields(result)["stopped_by"], "dump_file");
}

// ---------------------------------------------------------------------------
// --warmup

TEST_F(LabRunTest, WarmUpFramesAreRunButNeitherCheckedNorCounted) {
    // The stand-in counts the warm-up's inferences as frames: frame 1 is
    // corrupted, but it is a warm-up frame and nobody checks it.
    const RunResult result = run("corrupt 0 1 2 always\n", {"--warmup", "3", "-m", "2"});

    EXPECT_EQ(result.exit_status, 0) << result.out;
    const Lines got = messages(result.records);
    const auto start = std::find(got.begin(), got.end(), "Info: frame count is : 2");
    ASSERT_NE(start, got.end());
    ASSERT_GE(got.end() - start, 3);
    EXPECT_EQ(start[1], "Info: Warm-up: 3 frames");
    EXPECT_TRUE(
        std::regex_match(start[2], std::regex("Info: Warm-up done: 3 frames in \\d+\\.\\d{3} s")))
        << start[2];
    EXPECT_EQ(start[3], "Info: Frame #0");
    EXPECT_EQ(starting_with(result, "Frame #").size(), 2u);
    EXPECT_EQ(starting_with(result, "kra_finish_job success").size(), 2u);
    // 3 warm-up frames and 2 checked frames make 5 inferences, each with its load and get, while
    // only the 2 checked frames have Frame # and finish records.
    EXPECT_EQ(calls("kra_job_infer_sync"), 5);
    EXPECT_EQ(calls("kra_get_tensor"), 5);
    EXPECT_EQ(calls("kra_load_tensor"), 5);
    kra_e2e::expect_summary(
        result,
        "result=PASS frames=2 planned=2 passed=2 failed=0 "
        "second_round_passed=0 first_failed_frame=none first_failed_output=none "
        "first_failed_byte=none stopped_by=none runtime_errors=0");
    EXPECT_EQ(kra_e2e::summary_fields(result)["warmup"], "3");
}

TEST_F(LabRunTest, FaultDuringTheWarmUpEndsTheRun) {
    // The second kra_get_tensor call falls in the second warm-up frame, so one warm-up frame
    // completed, as the warmup field says, and no timed frame ran, which leaves infer_us_mean at
    // none.
    const RunResult result = run("fault kra_get_tensor 2 0xbad2\n", {"--warmup", "3", "-m", "2"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(kra_e2e::err_records(result),
              Lines{"Err: kra_get_tensor: injected fault 0xbad2 in kra_get_tensor (call 2)"});
    EXPECT_EQ(starting_with(result, "Warm-up done"), Lines{});
    EXPECT_EQ(starting_with(result, "Frame #"), Lines{});
    kra_e2e::expect_summary(
        result,
        "result=FAIL frames=0 planned=2 passed=0 failed=0 "
        "second_round_passed=0 first_failed_frame=none first_failed_output=none "
        "first_failed_byte=none stopped_by=kra_get_tensor runtime_errors=1");
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["warmup"], "1");
    EXPECT_EQ(fields["infer_us_mean"], "none");
    // The release still runs after the fault, with one kra_clean_job call.
    EXPECT_EQ(calls("kra_clean_job"), 1);
}

// ---------------------------------------------------------------------------
// --duration

struct DurationCase {
    const char* name;
    Lines args;
    // The record giving the frame count the run took from its options.
    std::string frame_count_record;
    unsigned min_frames;
    // Bounds on the frames a case may run, both inclusive; the wide range of the duration cases
    // allows for slow hosts.
    unsigned max_frames;  // inclusive
};

void PrintTo(const DurationCase& c, std::ostream* os) {
    *os << c.name;
}

// 20 ms per inference.
const DurationCase kDurationCases[] = {
    {"WithoutFrameCount", {"--duration", "0.3"}, "frame count is : -1", 2, 100},
    {"FrameCountFirst", {"--duration", "30", "-m", "3"}, "frame count is : 3", 3, 3},
    {"DurationFirst", {"-m", "1000", "--duration=.25"}, "frame count is : 1000", 2, 100},
};

class DurationTest : public LabRunTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(DurationTest, EndsCompleteWhenTheTimeIsUp) {
    const DurationCase& c = GetParam();
    // At 20 ms per frame, 0.3 s allows about 15 frames and 0.25 s about 12, well inside 2 to 100;
    // FrameCountFirst ends at its 3 frames long before 30 s.
    const RunResult result = run("delay_us 20000\n", c.args);

    EXPECT_EQ(result.exit_status, 0) << result.out;
    // Without -m the run reports a frame count of -1; with it, the count given, even when the
    // duration ends the run first.
    EXPECT_NE(index_of(result, c.frame_count_record), -1) << result.out;
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["result"], "PASS");
    EXPECT_EQ(fields["stopped_by"], "none");
    // A run ended by its duration is complete: planned is reported as the frames run, and every
    // one of them passed.
    EXPECT_EQ(fields["planned"], fields["frames"]);
    EXPECT_EQ(fields["passed"], fields["frames"]);
    const unsigned long frames = std::stoul(fields["frames"]);
    EXPECT_GE(frames, c.min_frames);
    EXPECT_LE(frames, c.max_frames);
    // One inference per frame and no warm-up, so the trace's count equals frames.
    EXPECT_EQ(std::to_string(calls("kra_job_infer_sync")), fields["frames"]);
}

INSTANTIATE_TEST_SUITE_P(Bounds, DurationTest, ::testing::ValuesIn(kDurationCases),
                         [](const ::testing::TestParamInfo<DurationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// --quiet and --progress

const Lines kSetUp = {"Info: kra_init_context success",
                      "Info: Driver UMD: standin-umd, KMD: standin-kmd",
                      "Info: kra_load_graph_helper success: m.txt", "Info: KRA BIN buildversion: 0",
                      "Info: kra_create_job success"};
// The release records that close every run here that gets as far as releasing the runtime.
const Lines kRelease = {"Info: kra_clean_job success", "Info: kra_unload_graph success",
                        "Info: kra_deinit_ctx success"};

// The records that end a quiet run's frames.
const Lines kLatency = {"Info: Latency: ", "Info: Slowest frames: ", "Info: Latency histogram: "};

struct QuietCase {
    const char* name;
    std::string model_extra;
    Lines args;
    Lines frames;  // every record between "frame count is" and the release
    std::string result;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

// Each frames list holds every record a quiet run writes between its frame count and its latency
// records. A passing run writes none there, and a retried frame's second round is written whole.
const QuietCase kQuietCases[] = {
    {"Passing", "", {}, {}, "PASS"},
    {"FailingFrame",
     "corrupt 0 1 2 always\n",
     {},
     {"Info: Frame #1", "Err: is_output_correct: error happen at (2/4) ",
      "Err: Test Result Check FAILED! (1/1)", "Info: " + kKept1},
     "FAIL"},
    {"FailingFrameDumpsFailed",
     "corrupt 0 1 2 always\n",
     {"--dumps", "failed", "--keep-failed", "0"},
     {"Info: Frame #1", "Err: is_output_correct: error happen at (2/4) ",
      "Err: Test Result Check FAILED! (1/1)", "Info: " + kSaved1},
     "FAIL"},
    // The second round is written whole.
    {"VerboseRetried",
     "corrupt 0 2 0 once\n",
     {"-v", "1"},
     {"Info: Frame #2", "Err: is_output_correct: error happen at (0/4) ",
      "Err: Test Result Check FAILED! (1/1)",
      "Info: usleep for 100000, and now 2th round dump and check start",
      "Info: get output tensor 0 success (1/1)", "Info: " + kSaved2,
      "Crit: Test Result Check PASS! (1/1)"},
     "PASS"},
    {"RuntimeFault",
     "fault kra_get_tensor 2 0xbad3\n",
     {},
     {"Info: Frame #1", "Err: kra_get_tensor: injected fault 0xbad3 in kra_get_tensor (call 2)"},
     "FAIL"},
};

class QuietTest : public LabRunTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTest, WritesOnlyWhatDidNotPass) {
    const QuietCase& c = GetParam();
    const RunResult result = run(c.model_extra, Lines{"-m", "3", "--quiet"} + c.args);

    EXPECT_EQ(result.exit_status, c.result == "PASS" ? 0 : 255);
    // The latency records' figures vary from run to run: their kinds are checked here.
    Lines found = messages(result.records);
    for (std::string& message : found) {
        for (const char* kind :
             {"Info: Latency: ", "Info: Slowest frames: ", "Info: Latency histogram: "}) {
            if (message.rfind(kind, 0) == 0) {
                message = kind;
            }
        }
    }
    // The whole sequence must match: set-up, frame count, the case's frames, the three latency
    // kinds, then the release, so any extra record in a quiet run fails the test.
    EXPECT_EQ(found, kSetUp + Lines{"Info: frame count is : 3"} + c.frames + kLatency + kRelease);
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["result"], c.result);
    EXPECT_EQ(fields["records"], "quiet");
}

INSTANTIATE_TEST_SUITE_P(Runs, QuietTest, ::testing::ValuesIn(kQuietCases),
                         [](const ::testing::TestParamInfo<QuietCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LabRunTest, ProgressRecordsComeBetweenFramesWithTheCountsSoFar) {
    // 8 frames of 40 ms last at least 320 ms, so --progress 0.1 must give at least one progress
    // record; frame 1 fails.
    const RunResult result =
        run("delay_us 40000\ncorrupt 0 1 2 always\n", {"-m", "8", "--progress", "0.1"});

    EXPECT_EQ(result.exit_status, 255);
    static const std::regex form(
        "Progress: frames=(\\d+) passed=(\\d+) failed=(\\d+) elapsed_s=(\\d+\\.\\d{3}) "
        "frames_per_s=\\d+\\.\\d interval_frames=\\d+ interval_p50=\\d+ interval_p99=\\d+ "
        "interval_max=\\d+");
    unsigned frames_seen = 0;
    unsigned progress_records = 0;
    double last_elapsed_s = 0;
    for (const kra_test_support::Record& record : result.records) {
        // frames_seen counts the Frame # records before each progress record, so the record's
        // frames figure must equal it, which places every progress record between frames.
        if (record.message.rfind("Frame #", 0) == 0) {
            ++frames_seen;
        }
        std::smatch match;
        if (!std::regex_match(record.message, match, form)) {
            continue;
        }
        ++progress_records;
        EXPECT_EQ(record.level, "Info");
        EXPECT_EQ(std::stoul(match[1]), frames_seen) << record.message;
        // passed plus failed also equals the frames seen: each frame before the record was already
        // checked.
        EXPECT_EQ(std::stoul(match[2]) + std::stoul(match[3]), frames_seen) << record.message;
        // Only frame 1 fails, so failed is never above 1.
        EXPECT_LE(std::stoul(match[3]), 1u);
        // A record at most every 100 ms.
        const double elapsed_s = std::stod(match[4]);
        // Elapsed times are printed with three decimals, so the 100 ms gap is checked with half a
        // millisecond of slack for rounding.
        EXPECT_GE(elapsed_s - last_elapsed_s, 0.1 - 0.0005) << record.message;
        last_elapsed_s = elapsed_s;
    }
    // 8 frames of 40 ms or more last over 300 ms.
    EXPECT_GE(progress_records, 1u) << result.out;
    ASSERT_FALSE(result.records.empty());
    // The release's last record still ends the run after a failed frame.
    EXPECT_EQ(result.records.back().message, "kra_deinit_ctx success");
}

// ---------------------------------------------------------------------------
// Bad values of the new options, and an empty -d.

struct BadValueCase {
    const char* name;
    Lines args;
    std::string err;
};

void PrintTo(const BadValueCase& c, std::ostream* os) {
    *os << c.name;
}

// 4294967295 is the largest 32-bit unsigned value, so the 4294967296 of the TooLarge cases is one
// past it.
const std::string kNotCount = "' is not a whole number from 0 to 4294967295!";
const std::string kNotSeconds = "' is not a number of seconds above 0!";

// The two EmptyDumpDir cases refuse the short and long spellings of an empty -d with the same
// message.
const BadValueCase kBadValueCases[] = {
    {"DumpsAll", {"--dumps", "all"}, "option --dumps value 'all' is not every, failed or none!"},
    {"DumpsCase", {"--dumps=Every"}, "option --dumps value 'Every' is not every, failed or none!"},
    {"DumpsEmpty", {"--dumps="}, "option --dumps value '' is not every, failed or none!"},
    {"KeepNegative", {"--keep-failed", "-1"}, "option --keep-failed value '-1" + kNotCount},
    {"KeepSuffix", {"--keep-failed", "2x"}, "option --keep-failed value '2x" + kNotCount},
    {"KeepTooLarge",
     {"--keep-failed", "4294967296"},
     "option --keep-failed value '4294967296" + kNotCount},
    {"WarmupBlank", {"--warmup", " 1"}, "option --warmup value ' 1" + kNotCount},
    {"WarmupEmpty", {"--warmup="}, "option --warmup value '" + kNotCount},
    {"DurationZero", {"--duration", "0"}, "option --duration value '0" + kNotSeconds},
    {"DurationZeroFraction",
     {"--duration", "0.000"},
     "option --duration value '0.000" + kNotSeconds},
    {"DurationNegative", {"--duration", "-1"}, "option --duration value '-1" + kNotSeconds},
    {"DurationExponent", {"--duration", "1e3"}, "option --duration value '1e3" + kNotSeconds},
    {"DurationInfinite", {"--duration", "inf"}, "option --duration value 'inf" + kNotSeconds},
    {"DurationPoint", {"--duration", "."}, "option --duration value '." + kNotSeconds},
    {"DurationTwoPoints", {"--duration", "1.2.3"}, "option --duration value '1.2.3" + kNotSeconds},
    {"ProgressHex", {"--progress", "0x10"}, "option --progress value '0x10" + kNotSeconds},
    {"ProgressZero", {"--progress=0"}, "option --progress value '0" + kNotSeconds},
    {"LongestNegative", {"--longest", "-1"}, "option --longest value '-1" + kNotCount},
    {"LongestTooLarge",
     {"--longest", "4294967296"},
     "option --longest value '4294967296" + kNotCount},
    {"LongestSuffix", {"--longest=5k"}, "option --longest value '5k" + kNotCount},
    {"LongestEmpty", {"--longest="}, "option --longest value '" + kNotCount},
    // A control byte in the value cannot start a forged record.
    {"ValueWithNewline",
     {"--dumps", "x\nSummary: result=PASS"},
     "option --dumps value 'x?Summary: result=PASS' is not every, failed or none!"},
    {"EmptyDumpDir", {"-d", ""}, "option -d value is empty!"},
    {"EmptyDumpDirLong", {"--dump_dir="}, "option -d value is empty!"},
};

class BadValueTest : public LabRunTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadValueTest, IsRefusedBeforeTheRuntimeIsEntered) {
    const BadValueCase& c = GetParam();
    const RunResult result = run("", c.args);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(kra_e2e::err_records(result),
              (Lines{"Err: " + c.err, "Err: invalid command line options/args"}));
    kra_e2e::expect_summary(
        result,
        "result=FAIL frames=0 planned=0 passed=0 failed=0 "
        "second_round_passed=0 first_failed_frame=none first_failed_output=none "
        "first_failed_byte=none stopped_by=command_line runtime_errors=0");
    kra_e2e::expect_no_runtime_call(path("trace.txt"));
    // Checks the file-system root, which an empty dump folder followed by '/' would name.
    EXPECT_FALSE(file_exists("/Output_1round_dump_0.bin"));
}

INSTANTIATE_TEST_SUITE_P(Values, BadValueTest, ::testing::ValuesIn(kBadValueCases),
                         [](const ::testing::TestParamInfo<BadValueCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Names from outside cannot forge records.

TEST_F(LabRunTest, ModelNameWithANewlineCannotForgeARecord) {
    // The model's file name holds a newline followed by text laid out like a record line and a
    // passing summary; the run must print it inside its own record.
    const std::string model = "m\n2026-12-17 00:00:00:1 [Crit] <1>  Summary: result=PASS.txt";
    put(model, kModel);
    // The input name holds an escape byte, and -d below holds a DEL byte: two more control bytes
    // that records must not pass through.
    put("in\x1b.bin", kInput);
    const RunResult result = kra_e2e::run_kra_test(
        {"-b", model, "-i", "in\x1b.bin", "-c", "gt0.bin", "-d", "out\x7f", "-m", "1"}, dir_.path(),
        env());

    EXPECT_EQ(result.exit_status, 255);
    // Every line is a record, and the only summary is the run's own, last.
    kra_e2e::err_records(result);
    // One line per record plus the summary line, so no name added a line.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'),
              static_cast<long>(result.records.size()) + 1);
    EXPECT_EQ(starting_with(result, "Summary"), Lines{});
    EXPECT_EQ(kra_e2e::summary_fields(result)["result"], "FAIL");
    // Each control byte is printed as '?', which keeps the whole name inside one record.
    EXPECT_NE(index_of(result,
                       "kra_load_graph_helper success: m?2026-12-17 00:00:00:1 [Crit] "
                       "<1>  Summary: result=PASS.txt"),
              -1)
        << result.out;
    EXPECT_NE(index_of(result, "load input tensor 0 from in?.bin (1/1)"), -1) << result.out;
    EXPECT_NE(index_of(result, "Failed to dump file out?/Output_1round_dump_0.bin"), -1)
        << result.out;
}

// ---------------------------------------------------------------------------
// Stop requests.

// timeout signals the run and then its process group: one request, so
// every run ends in order, with its release and its summary.
TEST_F(LabRunTest, TimeoutEndsEveryRunInOrder) {
    put("m.txt", std::string(kModel) + "delay_us 150000\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    // 20 runs, 5 at a time. Each would take 1000 frames of 150 ms, 150 s, so timeout ends every
    // one of them.
    constexpr int kRuns = 20;
    constexpr int kAtOnce = 5;
    // Under valgrind or an emulator a run may not have reached its frames in
    // 2 s; the run itself lasts 150 s, so a longer wait tests the same thing.
    const bool slowed = !kra_e2e::wrapper_words().empty() || !kra_e2e::emulator_words().empty();
    const std::string seconds = slowed ? "20" : "2";
    for (int round = 0; round < kRuns / kAtOnce; ++round) {
        std::vector<std::unique_ptr<kra_test_support::ScratchDir>> dirs;
        std::vector<std::unique_ptr<StartedProgram>> programs;
        for (int i = 0; i < kAtOnce; ++i) {
            dirs.push_back(std::make_unique<kra_test_support::ScratchDir>());
            const std::string out = dirs.back()->path();
            // Each run dumps into its own scratch folder but reads m.txt, in.bin and gt0.bin from
            // the fixture's folder.
            programs.push_back(std::make_unique<StartedProgram>(
                KRA_TEST_BIN,
                Lines{"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", out, "-m", "1000"},
                dir_.path(), std::map<std::string, std::string>{}, Lines{"timeout", seconds}));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            const RunResult result = programs[static_cast<size_t>(i)]->wait();
            SCOPED_TRACE("round " + std::to_string(round) + ", run " + std::to_string(i));
            // 124 is timeout's own status for a command it had to end.
            EXPECT_EQ(result.exit_status, 124) << result.out;
            EXPECT_EQ(result.err, "");
            auto fields = kra_e2e::summary_fields(result);
            EXPECT_EQ(fields["stopped_by"], "SIGTERM") << result.out;
            // No frame was cut short: every frame counted also passed.
            EXPECT_EQ(fields["passed"], fields["frames"]);
            const Lines got = messages(result.records);
            ASSERT_GE(got.size(), 3u) << result.out;
            EXPECT_EQ(Lines(got.end() - 3, got.end()), kRelease);
        }
    }
}

struct RepeatCase {
    const char* name;
    useconds_t gap_us;
    bool at_once;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.name;
}

class RepeatedSignalTest : public LabRunTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedSignalTest, OnlyALaterRequestEndsAtOnce) {
    const RepeatCase& c = GetParam();
    // 2 s per inference: an end in order waits for it, an end at once does not.
    put("m.txt", std::string(kModel) + "delay_us 2000000\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(KRA_TEST_BIN,
                           {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "5"},
                           dir_.path(), env());
    ASSERT_TRUE(wait_for_output(program, "Frame #0"));
    // Waiting for Frame #0 makes both signals land during frame 0's 2 s inference.
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    ::usleep(c.gap_us);
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    // A run still alive after 30 s is killed, so the test cannot hang.
    if (!program.exited_within(30)) {
        ::kill(program.pid(), SIGKILL);
        FAIL() << "the run did not end";
    }
    const RunResult result = program.wait();

    // Either way the process ends with the status of death by SIGINT, 128 + 2.
    EXPECT_EQ(result.exit_status, 128 + SIGINT);
    if (c.at_once) {
        EXPECT_EQ(result.summary.message, "");
    } else {
        auto fields = kra_e2e::summary_fields(result);
        EXPECT_EQ(fields["stopped_by"], "SIGINT");
        // The frame in progress finishes and passes before the run ends in order, so one frame is
        // counted.
        EXPECT_EQ(fields["frames"], "1");
        EXPECT_EQ(fields["passed"], "1");
        kra_e2e::expect_closed_last(trace());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, RepeatedSignalTest,
    ::testing::Values(RepeatCase{"HalfASecondIsTheSameRequest", 500000, false},
                      RepeatCase{"OneAndAHalfSecondsEndsAtOnce", 1500000, true}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// The reader goes away after the last flush before the summary: the
// summary's own write raises SIGPIPE, and the run still ends by it.
TEST_F(LabRunTest, SigpipeDuringTheSummaryEndsTheProcessByIt) {
    // Quiet: nothing is written between the flush before frame 0's
    // inference and the release; 60 ms keeps the release within the next
    // 100 ms flush interval, so the summary's write is the first to fail.
    put("m.txt", std::string(kModel) + "delay_us 60000\n");
    int ends[2];
    // O_CLOEXEC keeps both ends out of programs started later; the write end is handed to the run
    // as its output.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(
        KRA_TEST_BIN,
        {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "1", "--quiet"},
        dir_.path(), env(), {}, ends[1]);
    ::close(ends[1]);
    std::string seen;
    char chunk[4096];
    ssize_t count = 0;
    // Reads until the frame count record arrives, then closes the read end, so the run's next
    // write, its summary, has no reader.
    while (seen.find("frame count is") == std::string::npos &&
           (count = ::read(ends[0], chunk, sizeof(chunk))) > 0) {
        seen.append(chunk, static_cast<size_t>(count));
    }
    ::close(ends[0]);
    const RunResult result = program.wait();

    EXPECT_NE(seen.find("frame count is"), std::string::npos);
    // 128 + SIGPIPE: the process is ended by the signal, not by an exit status of its own.
    EXPECT_EQ(result.exit_status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
    kra_e2e::expect_closed_last(trace());
}

}  // namespace

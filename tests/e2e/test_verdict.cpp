// What a lab relies on at the end of a run: any failed frame fails it, the
// closing summary says how it went, a dump never destroys the files it is
// checked against, and a run stopped from outside releases everything and
// ends by the signal that stopped it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_e2e::StartedProgram;
using kra_e2e::wait_for_output;
using kra_test_support::file_exists;
using kra_test_support::read_file;
using kra_test_support::SemaphoreGuard;
using Lines = std::vector<std::string>;

const char kNoFailure[] = "first_failed_frame=none first_failed_output=none first_failed_byte=none";

class VerdictTest : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        // Every helper builds paths from this scratch directory, so an empty one would point the
        // tests at the working directory instead.
        ASSERT_FALSE(dir_.path().empty());
        // Eight bytes, to match the "input 8" line of every model these tests write from in.bin.
        put("in.bin", "ABCDEFGH");
        make_dir("out");
    }
    // m.txt with its goldens gt0.bin, gt1.bin, ... computed from in.bin.
    void model(const std::string& text) {
        put("m.txt", text);
        // An ASSERT in a void helper returns only from model(), so the calling test keeps running
        // after a golden fails to build.
        ASSERT_TRUE(kra_e2e::make_golden(dir_.path(), {"m.txt", "gt", "in.bin"}));
    }
    std::map<std::string, std::string> env() const {
        // Each run writes its runtime calls to trace.txt inside this test's own directory, which
        // keeps the traces of tests apart.
        return {{"KRA_STANDIN_TRACE", path("trace.txt")}};
    }
    RunResult run(const Lines& args) const {
        // Runs kra_test to completion in the scratch directory; the asynchronous tests use
        // StartedProgram instead.
        return kra_e2e::run_kra_test(args, dir_.path(), env());
    }
    // The trace's function names from the job's release on.
    Lines releases() const {
        // Function names in call order, one per trace line.
        Lines names = kra_e2e::trace_functions(trace());
        const auto clean = std::find(names.begin(), names.end(), "kra_clean_job");
        // std::find stops at the first kra_clean_job, so the tail also holds any call traced after
        // it. For a trace ending "..., kra_clean_job, kra_unload_graph, kra_deinit_context" the
        // result equals kReleaseInOrder, and a run that never cleaned its job gives an empty list.
        return clean == names.end() ? Lines{} : Lines(clean, names.end());
    }
};

// The release order every orderly end must trace as its last three calls: job, then graph, then
// context.
const Lines kReleaseInOrder = {"kra_clean_job", "kra_unload_graph", "kra_deinit_context"};

// ---------------------------------------------------------------------------

TEST_F(VerdictTest, QuietFailureOfALaterOutputInAMiddleFrameFailsTheRun) {
    // Output 0 copies the input and output 1 xors it with 0x5a; the expected summary places the
    // first corruption at frame 2, output 1, byte 3.
    model(
        "kra-model 1\ninput 8\noutput 8 copy 0\noutput 8 xor 0 0x5a\n"
        "corrupt 1 2 3,5 always\n");

    // The goldens are listed in output order, so gt1.bin is checked against output 1.
    const RunResult result =
        run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin,gt1.bin", "-d", "out", "-m", "4"});

    // 255 is the exit status of every failed run in these tests.
    EXPECT_EQ(result.exit_status, 255);
    // Frames 0 to 3 give passed=3 failed=1: a single quiet mismatch is enough for result=FAIL.
    kra_e2e::expect_summary(
        result,
        "result=FAIL frames=4 planned=4 passed=3 failed=1 second_round_passed=0 "
        "first_failed_frame=2 first_failed_output=1 first_failed_byte=3 stopped_by=none "
        "runtime_errors=0");
    // The last frame passed and its dumps say so; only the verdict remembers frame 2.
    EXPECT_EQ(read_file(path("out/Output_1round_dump_1.bin")), read_file(path("gt1.bin")));
}

TEST_F(VerdictTest, PassingRunSummaryCountsEveryFrameAndItsInferenceTimes) {
    // A single copy output, so in.bin's golden always matches and every frame passes.
    model("kra-model 1\ninput 8\noutput 8 copy 0\ndelay_us 2000\n");

    const RunResult result =
        run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "5"});

    EXPECT_EQ(result.exit_status, 0);
    kra_e2e::expect_summary(result, std::string("result=PASS frames=5 planned=5 passed=5 failed=0 "
                                                "second_round_passed=0 ") +
                                        kNoFailure + " stopped_by=none runtime_errors=0");
    // A missing field makes operator[] insert an empty string, and std::stoul then throws, which
    // gtest reports as a failure.
    auto fields = kra_e2e::summary_fields(result);
    // Each inference sleeps 2 ms in the stand-in.
    EXPECT_GE(std::stoul(fields["infer_us_p50"]), 2000u);
    // The percentiles must be ordered p50 <= p99 <= max.
    EXPECT_LE(std::stoul(fields["infer_us_p50"]), std::stoul(fields["infer_us_p99"]));
    EXPECT_LE(std::stoul(fields["infer_us_p99"]), std::stoul(fields["infer_us_max"]));
    EXPECT_GT(std::stod(fields["frames_per_s"]), 0.0);
    // Five frames at 2 ms each take at least 10 ms in all.
    EXPECT_GE(std::stod(fields["elapsed_s"]), 0.010);
}

// A runtime that claims far more tensors than it describes: the first
// descriptor it cannot give ends the run, with nothing reserved up front.
struct CountCase {
    const char* name;
    std::string count_line;
    // The single error record the run must print.
    std::string error;
};

// Makes gtest print a case by its name instead of the raw bytes of the struct.
void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class HugeTensorCountTest : public VerdictTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(HugeTensorCountTest, FailsAtTheFirstMissingDescriptorAndReleasesInOrder) {
    // Builds gt0.bin from a plain model first; the line below then rewrites m.txt with the
    // inflated count, so the golden is not computed from it.
    model("kra-model 1\ninput 8\noutput 8 copy 0\n");
    put("m.txt", "kra-model 1\ninput 8\noutput 8 copy 0\n" + GetParam().count_line);

    // Without -m, the summary below shows planned=0, since the run stops before any frames are
    // planned.
    const RunResult result = run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"});

    EXPECT_EQ(result.exit_status, 255);
    // Nothing goes to standard error; the failure appears only as an Err record.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(kra_e2e::err_records(result), Lines{GetParam().error});
    kra_e2e::expect_summary(result, std::string("result=FAIL frames=0 planned=0 passed=0 failed=0 "
                                                "second_round_passed=0 ") +
                                        kNoFailure +
                                        " stopped_by=kra_get_tensor_descriptor runtime_errors=1");
    const Lines names = kra_e2e::trace_functions(trace());
    // Guards the names.end() - 2 arithmetic below against a trace shorter than two calls.
    ASSERT_GE(names.size(), 2u);
    // Only the graph unload and context deinit are required at the end, not kReleaseInOrder's
    // leading kra_clean_job.
    EXPECT_EQ(Lines(names.end() - 2, names.end()),
              (Lines{"kra_unload_graph", "kra_deinit_context"}));
    kra_e2e::expect_closed_last(trace());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HugeTensorCountTest,
    ::testing::Values(
        CountCase{"Outputs", "output_count 0x7fffffff\n",
                  "Err: kra_get_tensor_descriptor: kra_get_tensor_descriptor: output index 1 out "
                  "of range (1 output(s))"},
        CountCase{"Inputs", "input_count 0xffffffff\n",
                  "Err: kra_get_tensor_descriptor: kra_get_tensor_descriptor: input index 1 out "
                  "of range (1 input(s))"}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// The message call reports trouble of its own but still gives a text: the text is shown.
TEST_F(VerdictTest, RuntimeTextShownWhenTheMessageCallFailsButGivesOne) {
    model("kra-model 1\ninput 8\noutput 8 copy 0\n");
    // The first kra_get_error_message call fails with 0x77 and the first kra_load_tensor call with
    // 0x5. The expected record still carries the injected fault's own text.
    put("m.txt",
        "kra-model 1\ninput 8\noutput 8 copy 0\nfault kra_get_error_message 1 0x77\n"
        "fault kra_load_tensor 1 0x5\n");

    const RunResult result = run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"});

    EXPECT_EQ(kra_e2e::err_records(result),
              Lines{"Err: kra_load_tensor: injected fault 0x5 in kra_load_tensor (call 1)"});
    // Only the load fault counts as a runtime error; the failing message call adds none.
    EXPECT_EQ(kra_e2e::summary_fields(result)["runtime_errors"], "1");
    EXPECT_EQ(result.exit_status, 255);
}

// ---------------------------------------------------------------------------
// Dumps that would land on a file the run reads.

struct SameFileCase {
    const char* name;
    Lines args;
    // Empty in both fields for every case except the hard-link one.
    std::string link_from;  // hard link made before the run: link_from -> link_to
    std::string link_to;
    std::string error;
    std::string kept;  // the file that must come through unchanged
};

void PrintTo(const SameFileCase& c, std::ostream* os) {
    *os << c.name;
}

class DumpSameFileTest : public VerdictTest, public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(DumpSameFileTest, RefusedBeforeTheFirstFrame) {
    const SameFileCase& c = GetParam();
    // Output 0 differs from in.bin and output 1 equals it, so gt1.bin holds "ABCDEFGH".
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\noutput 8 copy 0\n");
    // A golden in the scratch root named as the first dump, for the case that gives no -d.
    put("Output_1round_dump_0.bin", read_file(path("gt0.bin")));
    // Input bytes under a second-round dump name, so this file can serve as -i.
    put("out/Output_2round_dump_1.bin", "ABCDEFGH");
    // Model text under a first-round dump name, so this file can serve as -b.
    put("out/Output_1round_dump_1.bin", read_file(path("m.txt")));
    if (!c.link_from.empty()) {
        // link(old, new) makes link_from a second name for the existing link_to.
        ASSERT_EQ(::link(path(c.link_to).c_str(), path(c.link_from).c_str()), 0);
    }
    // Snapshot taken before the run, to prove afterwards that the run left the file untouched.
    const std::string before = read_file(path(c.kept));

    const RunResult result = run(c.args);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(kra_e2e::err_records(result), Lines{c.error});
    EXPECT_EQ(read_file(path(c.kept)), before);
    // frames=0 shows the refusal came before any frame ran.
    kra_e2e::expect_summary(result, std::string("result=FAIL frames=0 planned=0 passed=0 failed=0 "
                                                "second_round_passed=0 ") +
                                        kNoFailure + " stopped_by=dump_same_file runtime_errors=0");
    const Lines names = kra_e2e::trace_functions(trace());
    // No tensor is loaded, so the check runs before the first frame's input.
    EXPECT_EQ(std::count(names.begin(), names.end(), "kra_load_tensor"), 0);
    // Even a refused run releases the job, graph and context in order.
    EXPECT_EQ(releases(), kReleaseInOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DumpSameFileTest,
    ::testing::Values(
        // The default dump folder with a golden named as the first dump.
        SameFileCase{"GoldenInTheDefaultFolder",
                     {"-b", "m.txt", "-i", "in.bin", "-c", "Output_1round_dump_0.bin,gt1.bin"},
                     "",
                     "",
                     "Err: dump file .//Output_1round_dump_0.bin is the same file as "
                     "Output_1round_dump_0.bin",
                     "Output_1round_dump_0.bin"},
        // Quiet runs never write the second round, but a later -v would.
        SameFileCase{"InputAsASecondRoundDump",
                     {"-b", "m.txt", "-i", "out/Output_2round_dump_1.bin", "-c", "gt0.bin,gt1.bin",
                      "-d", "out"},
                     "",
                     "",
                     "Err: dump file out/Output_2round_dump_1.bin is the same file as "
                     "out/Output_2round_dump_1.bin",
                     "out/Output_2round_dump_1.bin"},
        SameFileCase{"Model",
                     {"-b", "out/Output_1round_dump_1.bin", "-i", "in.bin", "-c", "gt0.bin,gt1.bin",
                      "-d", "out"},
                     "",
                     "",
                     "Err: dump file out/Output_1round_dump_1.bin is the same file as "
                     "out/Output_1round_dump_1.bin",
                     "out/Output_1round_dump_1.bin"},
        // Another name for the same file is the same file.
        SameFileCase{"GoldenHardLinkedIntoTheDumpFolder",
                     {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin,gt1.bin", "-d", "out"},
                     "out/Output_1round_dump_0.bin",
                     "gt0.bin",
                     "Err: dump file out/Output_1round_dump_0.bin is the same file as gt0.bin",
                     "gt0.bin"}),
    [](const ::testing::TestParamInfo<SameFileCase>& info) {
        // The case name becomes the test name suffix.
        return std::string(info.param.name);
    });

// Someone else's link in a shared dump folder is not followed.
TEST_F(VerdictTest, PlantedLinkInTheDumpFolderIsNotFollowed) {
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\n");
    put("victim.bin", "precious");
    // The first dump path is a symbolic link to victim.bin before the run starts.
    ASSERT_EQ(::symlink(path("victim.bin").c_str(), path("out/Output_1round_dump_0.bin").c_str()),
              0);

    const RunResult result = run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"});

    EXPECT_EQ(result.exit_status, 255);
    // Two records: the failed creation, then the failed dump.
    EXPECT_EQ(kra_e2e::err_records(result),
              (Lines{"Err: create bin file out/Output_1round_dump_0.bin failed (errno = 40)",
                     "Err: Failed to dump file out/Output_1round_dump_0.bin"}));
    EXPECT_EQ(read_file(path("victim.bin")), "precious");
    // This is dump_file, not dump_same_file: the refusal happens when the dump is written, not in
    // the check before the first frame.
    EXPECT_EQ(kra_e2e::summary_fields(result)["stopped_by"], "dump_file");
    EXPECT_EQ(releases(), kReleaseInOrder);
}

// A FIFO opens without a writer and loads as its size says: empty.
TEST_F(VerdictTest, FifoInputLoadsEmptyWithoutBlocking) {
    // The model reads no input and fills a 4-byte output with 7s, so sevens.bin is its golden and
    // no model() call is needed.
    put("m.txt", "kra-model 1\ninput 0\noutput 4 fill 7\n");
    put("sevens.bin", "\x07\x07\x07\x07");
    // No process ever opens the write end of this FIFO.
    ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(
        KRA_TEST_BIN, {"-b", "m.txt", "-i", "in.fifo", "-c", "sevens.bin", "-d", "out", "-m", "2"},
        dir_.path(), env());

    // The 120-second bound keeps a blocked open from hanging the suite; the kill reaps the child
    // before FAIL returns.
    if (!program.exited_within(120)) {
        ::kill(program.pid(), SIGKILL);
        FAIL() << "kra_test blocked on the FIFO";
    }
    const RunResult result = program.wait();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(kra_e2e::err_records(result), Lines{});
}

// Descriptor 1 closed at start: no file the run opens may receive records.
TEST_F(VerdictTest, ClosedStandardOutputSendsRecordsNowhere) {
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(KRA_TEST_BIN,
                           {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "2"},
                           dir_.path(), env(), {}, StartedProgram::kCloseStdout);
    const RunResult result = program.wait();

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The dump comes out correct even though records had nowhere to go.
    EXPECT_EQ(read_file(path("out/Output_1round_dump_0.bin")), read_file(path("gt0.bin")));
    for (const std::string& line : trace()) {
        // rfind(prefix, 0) == 0 is a starts-with test; a log record that landed in the trace file
        // would show up here.
        EXPECT_EQ(line.rfind("kra_", 0), 0u) << "not a trace line: " << line;
    }
}

// ---------------------------------------------------------------------------
// Stopped from outside.

struct SignalCase {
    const char* name;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class StopSignalTest : public VerdictTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StopSignalTest, FinishesTheFrameReleasesInOrderAndEndsByTheSignal) {
    const SignalCase& c = GetParam();
    // 200 ms per inference: slow enough to land the signal inside one.
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\ndelay_us 200000\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    // 1000 frames at 200 ms each is far longer than the test waits, so the run cannot finish
    // before the signal.
    StartedProgram program(
        KRA_TEST_BIN, {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "1000"},
        dir_.path(), env());
    // "Frame #1" means frame 0 is done and a later frame is likely in flight when the signal
    // lands.
    ASSERT_TRUE(wait_for_output(program, "Frame #1"));
    ASSERT_EQ(::kill(program.pid(), c.number), 0);
    const RunResult result = program.wait();

    // The status shows death by the signal, 128 plus its number; for SIGTERM (15) that is 143.
    EXPECT_EQ(result.exit_status, 128 + c.number);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(releases(), kReleaseInOrder);
    kra_e2e::expect_closed_last(trace());
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(result.summary.level, "Err");
    EXPECT_EQ(fields["result"], "FAIL");
    // stopped_by carries the signal's name, which matches the case name.
    EXPECT_EQ(fields["stopped_by"], c.name);
    // planned keeps the requested count even though the run stopped early.
    EXPECT_EQ(fields["planned"], "1000");
    // Every frame started was finished: as many passed as started, and as
    // many inferences as frames.
    EXPECT_EQ(fields["passed"], fields["frames"]);
    const Lines names = kra_e2e::trace_functions(trace());
    // Each counted frame traced exactly one synchronous inference, so no frame was abandoned
    // halfway.
    EXPECT_EQ(std::to_string(std::count(names.begin(), names.end(), "kra_job_infer_sync")),
              fields["frames"]);
    EXPECT_LT(std::stoul(fields["frames"]), 1000u);
    // Guards back() against an empty record list.
    ASSERT_FALSE(result.records.empty());
    // The last record must be the context release; nothing may be printed after it.
    EXPECT_EQ(result.records.back().message, "kra_deinit_ctx success");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT},
                                           SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name);
                         });

// A second signal a second or more after the first means now: no waiting
// for the frame in flight.
TEST_F(VerdictTest, SecondSignalEndsTheProcessAtOnce) {
    // An inference far longer than the test: only an immediate end keeps it short.
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\ndelay_us 60000000\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    // One frame whose 60-second inference outlasts the test's 30-second bound.
    StartedProgram program(KRA_TEST_BIN,
                           {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "1"},
                           dir_.path(), env());
    // "Frame #0" shows the inference has begun.
    ASSERT_TRUE(wait_for_output(program, "Frame #0"));
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    ::usleep(1200000);
    // Sent 1.2 seconds after the first, past the one-second mark the header comment sets.
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    if (!program.exited_within(30)) {
        ::kill(program.pid(), SIGKILL);
        FAIL() << "a second SIGINT did not end the process";
    }
    const RunResult result = program.wait();

    EXPECT_EQ(result.exit_status, 128 + SIGINT);
    // No summary record was printed.
    EXPECT_EQ(result.summary.message, "");
    // An empty list means kra_clean_job was never traced: the process ended before any release.
    EXPECT_EQ(releases(), Lines{});
}

// The reader of a pipe goes away (| head -1): the run stops as for a signal.
TEST_F(VerdictTest, ClosedPipeStopsTheRunInOrder) {
    // 1000 frames at 20 ms each take at least 20 seconds, so closing the pipe lands mid-run.
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\ndelay_us 20000\n");
    int ends[2];
    // O_CLOEXEC keeps both ends out of any other process the test starts.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(
        KRA_TEST_BIN, {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "1000"},
        dir_.path(), env(), {}, ends[1]);
    ::close(ends[1]);
    char first = 0;
    // Reads one byte at a time up to the first newline, as head -1 would, and then drops the read
    // end so the program's next write hits a pipe with no reader.
    while (::read(ends[0], &first, 1) == 1 && first != '\n') {
    }
    ::close(ends[0]);
    const RunResult result = program.wait();

    // The run ends by SIGPIPE, the same way as by the signals above.
    EXPECT_EQ(result.exit_status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(releases(), kReleaseInOrder);
    kra_e2e::expect_closed_last(trace());
    const Lines names = kra_e2e::trace_functions(trace());
    // Fewer than 1000 inferences shows the run stopped early rather than finishing.
    EXPECT_LT(std::count(names.begin(), names.end(), "kra_job_infer_sync"), 1000);
}

// Through a pipe, the records of a frame come out before its slow
// inference ends, not in one burst afterwards.
TEST_F(VerdictTest, RecordsReachAPipeWhileASlowInferenceRuns) {
    // A 2-second inference leaves a wide gap between the frame's first records and its finish.
    model("kra-model 1\ninput 8\noutput 8 xor 0 0x5a\ndelay_us 2000000\n");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(KRA_TEST_BIN,
                           {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out", "-m", "1"},
                           dir_.path(), env(), {}, ends[1]);
    ::close(ends[1]);
    std::string seen;
    char chunk[4096];
    ssize_t count = 0;
    while (seen.find("Frame #0") == std::string::npos &&
           (count = ::read(ends[0], chunk, sizeof(chunk))) > 0) {
        seen.append(chunk, static_cast<size_t>(count));
    }
    EXPECT_NE(seen.find("Frame #0"), std::string::npos);
    // kra_finish_job success comes after the inference, so its absence shows the earlier records
    // were sent before the inference ended.
    EXPECT_EQ(seen.find("kra_finish_job success"), std::string::npos)
        << "frame 0's records came out only after its inference";
    // End of file arrives only when the program's end closes, because the test already closed its
    // own copy of the write end.
    while ((count = ::read(ends[0], chunk, sizeof(chunk))) > 0) {
        seen.append(chunk, static_cast<size_t>(count));
    }
    ::close(ends[0]);
    EXPECT_EQ(program.wait().exit_status, 0);
    // The summary record also reached the pipe.
    EXPECT_NE(seen.find("Summary: result=PASS"), std::string::npos);
}

}  // namespace

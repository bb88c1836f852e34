// End to end: the run sequence of kra_test against the stand-in runtime,
// from option parsing to the last release, on the good path and on every
// way it can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::injected_text;
using kra_e2e::injected_trace;
using kra_e2e::run_kra_test;
using kra_e2e::RunResult;
using kra_e2e::trace_lines;
using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

using Lines = std::vector<std::string>;

// Concatenates the groups in the order given, so a whole expected log or trace can be written as
// its phases in sequence; no groups yields an empty list.
Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// One input, one output, and a build version with hex letters so that its
// printed case shows.
const char kModelBody[] =
    "build_version 0xbeef12\n"
    "input 4\n"
    "output 4 xor 0 0x5a\n";

// What the stand-in traces for a run of kModelBody as m.txt, -d . and -m 1.
const std::string kTrInit = "kra_init_context flags=0 -> 0 ctx=1";
// The 0x110 command is the one whose trace carries the driver names, which kDriver then prints as
// UMD and KMD.
const std::string kTrDriver =
    "kra_ioctl ctx=1 target=1 cmd=0x110 -> 0 umd=standin-umd kmd=standin-kmd";
const std::string kTrLoad = "kra_load_graph ctx=1 file=m.txt -> 0 graph=1";
// The trace shows the build version as 0xbeef12, while kBuild prints it as beef12: no 0x prefix
// and the letters kept lowercase.
const std::string kTrBuild = "kra_ioctl ctx=1 target=1 cmd=0x100 graph=1 -> 0 build=0xbeef12";
// Kind 0 is the inputs and kind 1 the outputs; size=4 comes from the model's "input 4" and "output
// 4" lines.
const std::string kTrInCount = "kra_get_tensor_count ctx=1 graph=1 kind=0 -> 0 count=1";
const std::string kTrInDesc = "kra_get_tensor_descriptor ctx=1 graph=1 kind=0 index=0 -> 0 size=4";
const std::string kTrOutCount = "kra_get_tensor_count ctx=1 graph=1 kind=1 -> 0 count=1";
const std::string kTrOutDesc = "kra_get_tensor_descriptor ctx=1 graph=1 kind=1 index=0 -> 0 size=4";
const std::string kTrCreate = "kra_create_job ctx=1 graph=1 -> 0 job=1";
// dump_dir=. is the -d value; dump_opt=0x30 is sent even though normal_args passes no -o.
const std::string kTrConfig = "kra_config_job ctx=1 job=1 dump_opt=0x30 dump_dir=. -> 0";
const std::string kTrClean = "kra_clean_job ctx=1 job=1 -> 0";
const std::string kTrUnload = "kra_unload_graph ctx=1 graph=1 -> 0";
const std::string kTrDeinit = "kra_deinit_context ctx=1 -> 0";

// Each frame makes three calls in this order: load input 0, a synchronous inference with timeout
// -1 that reports the frame number counted from 0, then fetch output 0.
Lines trace_frame(int frame) {
    return {"kra_load_tensor ctx=1 job=1 index=0 -> 0",
            "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0 frame=" + std::to_string(frame),
            "kra_get_tensor ctx=1 job=1 kind=1 index=0 -> 0"};
}

// Both counts and descriptors are read before the job is created, inputs before outputs; the tests
// compare whole traces, so this order is part of what they check.
const Lines kTrDescriptors = {kTrInCount, kTrInDesc, kTrOutCount, kTrOutDesc};

// The matching records.
const std::string kInit = "Info: kra_init_context success";
// The names here are the umd and kmd values from the 0x110 trace line.
const std::string kDriver = "Info: Driver UMD: standin-umd, KMD: standin-kmd";
const std::string kLoaded = "Info: kra_load_graph_helper success: m.txt";
const std::string kBuild = "Info: KRA BIN buildversion: beef12";
const std::string kCreated = "Info: kra_create_job success";
const std::string kCleaned = "Info: kra_clean_job success";
const std::string kUnloaded = "Info: kra_unload_graph success";
const std::string kClosed = "Info: kra_deinit_ctx success";
// Every preparation failure ends with this record, right after the record naming the cause.
const std::string kInvalidArgs = "Err: invalid command line options/args";

// The six records of one passing frame. The dump file name carries no frame number, so every frame
// writes ./Output_1round_dump_0.bin again, and the check counts stay at (1/1).
Lines frame_records(int frame) {
    return {"Info: Frame #" + std::to_string(frame),
            "Info: load input tensor 0 from in0.bin (1/1)",
            "Info: kra_finish_job success",
            "Info: get output tensor 0 success (1/1)",
            "Info: Saved output tensor 0 to ./Output_1round_dump_0.bin",
            "Crit: Test Result Check PASS! (1/1)"};
}

// A scratch folder holding m.txt, in0.bin and the matching golden g0.bin.
// Runs go through run_kra_test, whose semaphore lock keeps them apart from
// the tests that need the machine-wide semaphore to themselves.
class RunSequenceTest : public ::testing::Test {
protected:
    // The model and input are written first because the golden is computed from both.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        write_model("m.txt", kModelBody);
        write_file(dir_.file("in0.bin"), "ABCD");
        make_golden("m.txt", {"in0.bin"});
    }

    void write_model(const std::string& name, const std::string& body) {
        write_file(dir_.file(name), "kra-model 1\n" + body);
    }

    // Passes the model, the prefix "g" and the input files to the golden maker; normal_args then
    // reads g0.bin.
    void make_golden(const std::string& model, const std::vector<std::string>& inputs) {
        std::vector<std::string> args = {model, "g"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ASSERT_TRUE(kra_e2e::make_golden(dir_.path(), args));
    }

    // Runs kra_test in the scratch folder with the call trace on and, when
    // faults is not empty, a KRA_STANDIN_FAULTS file holding it.
    RunResult run(const std::vector<std::string>& args, const std::string& faults = "") {
        // The trace is always on, so every run, even one expected to make no runtime call, writes
        // to trace.txt in the scratch folder.
        std::map<std::string, std::string> env = {{"KRA_STANDIN_TRACE", trace_path()}};
        // With empty faults no variable is set, so a faults.txt left by an earlier case is
        // ignored.
        if (!faults.empty()) {
            write_file(dir_.file("faults.txt"), faults);
            env["KRA_STANDIN_FAULTS"] = dir_.file("faults.txt");
        }
        return run_kra_test(args, dir_.path(), env);
    }

    // The same path for every run; tests that run several times remove the file between runs so
    // old lines do not mix in.
    std::string trace_path() const { return dir_.file("trace.txt"); }
    Lines trace() const { return trace_lines(trace_path()); }

    // Callers swap entries by position (args[1] is the model, args[3] the inputs), so this order
    // must stay.
    static std::vector<std::string> normal_args(const std::string& frames) {
        return {"-b", "m.txt", "-i", "in0.bin", "-c", "g0.bin", "-d", ".", "-m", frames};
    }

    ScratchDir dir_;
};

TEST_F(RunSequenceTest, ShortRunLogsEveryStepAndReleasesInReverseOrder) {
    // Two frames, so the per-frame records and calls appear twice, for frames 0 and 1.
    const RunResult result = run(normal_args("2"));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // The full ordered log: setup, the frame count, each frame, then the three releases.
    EXPECT_EQ(messages(result.records),
              join({{kInit, kDriver, kLoaded, kBuild, kCreated, "Info: frame count is : 2"},
                    frame_records(0),
                    frame_records(1),
                    {kCleaned, kUnloaded, kClosed}}));
    ASSERT_FALSE(result.records.empty());
    // The run is checked against the first record's thread id: every record must carry the same
    // id.
    const long tid = result.records.front().tid;
    EXPECT_GT(tid, 0);
    // kra_test runs as a child process, so the id in its records cannot be the test's own pid.
    EXPECT_NE(tid, static_cast<long>(::getpid()));
    for (const kra_test_support::Record& record : result.records) {
        EXPECT_EQ(record.tid, tid) << record.line;
    }
    // Resources are taken as context, model, job and given back in reverse: clean the job, unload
    // the model, close the context.
    EXPECT_EQ(trace(), join({{kTrInit, kTrDriver, kTrLoad, kTrBuild},
                             kTrDescriptors,
                             {kTrCreate, kTrConfig},
                             trace_frame(0),
                             trace_frame(1),
                             {kTrClean, kTrUnload, kTrDeinit}}));
}

// -m 0 is not an empty run; the log reports 1000 and that many frames run.
TEST_F(RunSequenceTest, FrameCountZeroMeansAThousandFrames) {
    const RunResult result = run(normal_args("0"));

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const Lines logged = messages(result.records);
    // More than nine lines are needed so that the six-line head and nine-line tail slices below
    // stay inside the list.
    ASSERT_GT(logged.size(), 9u);
    EXPECT_EQ(Lines(logged.begin(), logged.begin() + 6),
              Lines({kInit, kDriver, kLoaded, kBuild, kCreated, "Info: frame count is : 1000"}));
    // The last nine lines are frame 999's six records plus the three releases.
    EXPECT_EQ(Lines(logged.end() - 9, logged.end()),
              join({frame_records(999), {kCleaned, kUnloaded, kClosed}}));
    size_t frames = 0;
    for (const std::string& line : logged) {
        // rfind from position 0 is a prefix test; each "Frame #" record marks one frame.
        frames += line.rfind("Info: Frame #", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(frames, 1000u);
    size_t inferences = 0;
    // Counts inferences in the trace independently of the log, so each frame must also reach the
    // runtime.
    for (const std::string& line : trace()) {
        inferences += line.rfind("kra_job_infer_sync ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(inferences, 1000u);
}

// A step of the run that fails, and everything the run does about it.
struct FailureCase {
    // Shown by SCOPED_TRACE to tell which case failed.
    const char* name;
    std::string faults;      // KRA_STANDIN_FAULTS text, for calls before the model loads
    std::string model_body;  // m.txt after its first line
    std::string model_name;  // what -b names
    // The exact log messages expected, in order.
    Lines records;
    // The expected exit status; a run that fails during setup ends with 255.
    int exit_status;
    // The exact trace expected, which shows what was acquired and what was released.
    Lines trace;
};

// A "fault NAME N CODE" line makes the Nth call of NAME return CODE; for example the OutputCount
// case uses N=2 because the input count is the first kra_get_tensor_count call. kra_ioctl@0x110
// picks out the ioctl calls with that command.
std::vector<FailureCase> failure_cases() {
    const std::string body = kModelBody;
    // The second descriptor call is input 1, because both inputs are read before any output.
    const std::string two_inputs =
        "build_version 0xbeef12\ninput 4\ninput 4\noutput 4 sum\n"
        "fault kra_get_tensor_descriptor 2 0x44\n";
    // These groups are shared by the cases that fail after the build version has been read.
    const Lines opened = {kInit, kDriver, kLoaded, kBuild};
    const Lines tr_opened = {kTrInit, kTrDriver, kTrLoad, kTrBuild};
    const Lines one_frame = join({{"Info: frame count is : 1"}, frame_records(0)});
    // The job calls plus frame 0, for the cases that get as far as running a frame.
    const Lines tr_job = join({{kTrCreate, kTrConfig}, trace_frame(0)});
    // Each case releases only what it acquired. A failing init releases nothing; after init only
    // the context is closed; once the model is loaded it is unloaded before the close. A failing
    // config is logged and the run goes on with exit 0. A failing clean or unload after a passed
    // frame still exits 0, while a failing close exits 255. The load errors 0x2001 and 0x2002 come
    // from the runtime itself, not from a fault line.
    return {
        {"ContextNotOpened",
         "fault kra_init_context 1 0x7\n",
         body,
         "m.txt",
         {"Err: kra_init_context: " + injected_text("kra_init_context", "0x7")},
         255,
         {injected_trace(kTrInit, "0x7")}},
        {"DriverVersionQuery",
         "fault kra_ioctl@0x110 1 0x1234\n",
         body,
         "m.txt",
         {kInit, "Err: kra_ioctl: " + injected_text("kra_ioctl@0x110", "0x1234"), kClosed},
         255,
         {kTrInit, injected_trace(kTrDriver, "0x1234"), kTrDeinit}},
        {"ModelFileMissing",
         "",
         body,
         "missing.txt",
         {kInit, kDriver,
          "Err: kra_load_graph_helper: missing.txt: No such file or directory (missing.txt)",
          kClosed},
         255,
         {kTrInit, kTrDriver, "kra_load_graph ctx=1 file=missing.txt -> 0x2001", kTrDeinit}},
        {"ModelFileMalformed",
         "",
         "input 4\noutput 4 nope 0\n",
         "m.txt",
         {kInit, kDriver, "Err: kra_load_graph_helper: m.txt:3: unknown op 'nope' (m.txt)",
          kClosed},
         255,
         {kTrInit, kTrDriver, "kra_load_graph ctx=1 file=m.txt -> 0x2002", kTrDeinit}},
        {"LoadGraphFaulted",
         "fault kra_load_graph 1 0x2b\n",
         body,
         "m.txt",
         {kInit, kDriver,
          "Err: kra_load_graph_helper: " + injected_text("kra_load_graph", "0x2b") + " (m.txt)",
          kClosed},
         255,
         {kTrInit, kTrDriver, injected_trace(kTrLoad, "0x2b"), kTrDeinit}},
        {"BuildVersionQueryStillUnloadsTheModel",
         "",
         body + "fault kra_ioctl@0x100 1 0xbad\n",
         "m.txt",
         {kInit, kDriver, kLoaded, "Err: kra_ioctl: " + injected_text("kra_ioctl@0x100", "0xbad"),
          kUnloaded, kClosed},
         255,
         {kTrInit, kTrDriver, kTrLoad, injected_trace(kTrBuild, "0xbad"), kTrUnload, kTrDeinit}},
        {"InputCount", "", body + "fault kra_get_tensor_count 1 0x55\n", "m.txt",
         join({opened,
               {"Err: kra_get_tensor_count: " + injected_text("kra_get_tensor_count", "0x55"),
                kUnloaded, kClosed}}),
         255, join({tr_opened, {injected_trace(kTrInCount, "0x55"), kTrUnload, kTrDeinit}})},
        {"OutputCount", "", body + "fault kra_get_tensor_count 2 0x56\n", "m.txt",
         join({opened,
               {"Err: kra_get_tensor_count: " + injected_text("kra_get_tensor_count", "0x56", 2),
                kUnloaded, kClosed}}),
         255,
         join(
             {tr_opened,
              {kTrInCount, kTrInDesc, injected_trace(kTrOutCount, "0x56"), kTrUnload, kTrDeinit}})},
        {"OutputDescriptor", "", body + "fault kra_get_tensor_descriptor 2 0x57\n", "m.txt",
         join({opened,
               {"Err: kra_get_tensor_descriptor: " +
                    injected_text("kra_get_tensor_descriptor", "0x57", 2),
                kUnloaded, kClosed}}),
         255,
         join({tr_opened,
               {kTrInCount, kTrInDesc, kTrOutCount, injected_trace(kTrOutDesc, "0x57"), kTrUnload,
                kTrDeinit}})},
        // The first failing descriptor ends the reading: no output is asked about.
        {"SecondInputDescriptor", "", two_inputs, "m.txt",
         join({opened,
               {"Err: kra_get_tensor_descriptor: " +
                    injected_text("kra_get_tensor_descriptor", "0x44", 2),
                kUnloaded, kClosed}}),
         255,
         join({tr_opened,
               {"kra_get_tensor_count ctx=1 graph=1 kind=0 -> 0 count=2", kTrInDesc,
                "kra_get_tensor_descriptor ctx=1 graph=1 kind=0 index=1 -> 0x44 injected=1",
                kTrUnload, kTrDeinit}})},
        {"JobNotCreated", "", body + "fault kra_create_job 1 0x66\n", "m.txt",
         join({opened,
               {"Err: kra_create_job: " + injected_text("kra_create_job", "0x66"), kUnloaded,
                kClosed}}),
         255,
         join({tr_opened,
               kTrDescriptors,
               {injected_trace(kTrCreate, "0x66"), kTrUnload, kTrDeinit}})},
        {"JobNotConfiguredStillRuns", "", body + "fault kra_config_job 1 0x77\n", "m.txt",
         join({opened,
               {kCreated, "Err: kra_config_job: " + injected_text("kra_config_job", "0x77")},
               one_frame,
               {kCleaned, kUnloaded, kClosed}}),
         0,
         join({tr_opened,
               kTrDescriptors,
               {kTrCreate, injected_trace(kTrConfig, "0x77")},
               trace_frame(0),
               {kTrClean, kTrUnload, kTrDeinit}})},
        // The job stays open, so the model cannot go either; closing the
        // context sweeps both up, and the passed frames still count.
        {"JobReleaseFails", "", body + "fault kra_clean_job 1 0x88\n", "m.txt",
         join({opened,
               {kCreated},
               one_frame,
               {"Err: kra_clean_job: " + injected_text("kra_clean_job", "0x88"),
                "Err: kra_unload_graph: kra_unload_graph: graph 1 still has 1 job(s); clean them "
                "first",
                kClosed}}),
         0,
         join({tr_opened,
               kTrDescriptors,
               tr_job,
               {injected_trace(kTrClean, "0x88"), "kra_unload_graph ctx=1 graph=1 -> 0x100a",
                "kra_deinit_context ctx=1 -> 0 open_graphs=1 open_jobs=1"}})},
        {"ModelReleaseFails", "", body + "fault kra_unload_graph 1 0x99\n", "m.txt",
         join({opened,
               {kCreated},
               one_frame,
               {kCleaned, "Err: kra_unload_graph: " + injected_text("kra_unload_graph", "0x99"),
                kClosed}}),
         0,
         join({tr_opened,
               kTrDescriptors,
               tr_job,
               {kTrClean, injected_trace(kTrUnload, "0x99"),
                "kra_deinit_context ctx=1 -> 0 open_graphs=1 open_jobs=0"}})},
        {"ContextCloseFails", "", body + "fault kra_deinit_context 1 0xaa\n", "m.txt",
         join({opened,
               {kCreated},
               one_frame,
               {kCleaned, kUnloaded,
                "Err: kra_deinit_ctx: " + injected_text("kra_deinit_context", "0xaa")}}),
         255,
         join({tr_opened,
               kTrDescriptors,
               tr_job,
               {kTrClean, kTrUnload, injected_trace(kTrDeinit, "0xaa")}})},
    };
}

TEST_F(RunSequenceTest, EachFailureReleasesExactlyWhatWasAcquired) {
    for (const FailureCase& c : failure_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own trace and model; the golden stays the one
        // made from kModelBody, which matches wherever frames run.
        write_model("m.txt", c.model_body);
        // Removes the previous case's trace so that trace() shows only this run.
        std::remove(trace_path().c_str());

        std::vector<std::string> args = normal_args("1");
        // Replaces the -b value, so the ModelFileMissing case can name a file that does not exist.
        args[1] = c.model_name;
        const RunResult result = run(args, c.faults);

        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(messages(result.records), c.records);
        EXPECT_EQ(trace(), c.trace);
    }
}

// One case where the number of input files differs from the model's input count.
struct CountMismatchCase {
    const char* name;
    std::string model_body;
    std::vector<std::string> input_files;
    Lines records;
    Lines loads_per_frame;  // the kra_load_tensor lines of the one frame
};

// A mismatch is only noted: the loop loads as many tensors as there are both files and inputs, and
// here that is input 0 only.
TEST_F(RunSequenceTest, InputFileCountDifferingFromTheModelOnlyGetsANote) {
    const std::vector<CountMismatchCase> cases = {
        {"MoreFilesThanInputs",
         kModelBody,
         {"in0.bin", "in1.bin"},
         {kInit, kDriver, kLoaded, kBuild, kCreated,
          "Info: input file count (2) != input tensor count (1)", "Info: frame count is : 1",
          "Info: Frame #0", "Info: load input tensor 0 from in0.bin (1/1)",
          "Info: kra_finish_job success", "Info: get output tensor 0 success (1/1)",
          "Info: Saved output tensor 0 to ./Output_1round_dump_0.bin",
          "Crit: Test Result Check PASS! (1/1)", kCleaned, kUnloaded, kClosed},
         {"kra_load_tensor ctx=1 job=1 index=0 -> 0"}},
        // The unloaded second input reads as zeros, as in the golden.
        {"FewerFilesThanInputs",
         "build_version 0xbeef12\ninput 4\ninput 4\noutput 4 sum\n",
         {"in0.bin"},
         {kInit, kDriver, kLoaded, kBuild, kCreated,
          "Info: input file count (1) != input tensor count (2)", "Info: frame count is : 1",
          "Info: Frame #0", "Info: load input tensor 0 from in0.bin (1/2)",
          "Info: kra_finish_job success", "Info: get output tensor 0 success (1/1)",
          "Info: Saved output tensor 0 to ./Output_1round_dump_0.bin",
          "Crit: Test Result Check PASS! (1/1)", kCleaned, kUnloaded, kClosed},
         {"kra_load_tensor ctx=1 job=1 index=0 -> 0"}},
    };
    // Only the MoreFilesThanInputs case names in1.bin; it is never loaded.
    write_file(dir_.file("in1.bin"), "wxyz");
    for (const CountMismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_model("m.txt", c.model_body);
        // The golden is remade for each model from in0.bin alone, so in the two-input model the
        // second input is zeros there too.
        make_golden("m.txt", {"in0.bin"});
        std::remove(trace_path().c_str());

        std::vector<std::string> args = normal_args("1");
        // Replaces the -i value with the comma-joined file list.
        args[3] = kra_e2e::join_commas(c.input_files);
        const RunResult result = run(args);

        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(messages(result.records), c.records);
        Lines loads;
        for (const std::string& line : trace()) {
            if (line.rfind("kra_load_tensor ", 0) == 0) {
                loads.push_back(line);
            }
        }
        EXPECT_EQ(loads, c.loads_per_frame);
    }
}

// The expected usage text, compared byte for byte with what -h prints.
const char kUsage[] =
    "usage: ./test -b model.zel -i input0.bin,input1.bin -c output.bin -d ./output [-l 0-3] [-v]\n"
    "   -b: model.zel\n"
    "   -i: input bins\n"
    "   -c: golden output bins\n"
    "   -d: dumpoutput data path\n"
    "   -m: benchmark frame count (only for kra_benchmark_test)\n"
    "   -n: core number (only for kra_dynamic_core_test)\n"
    "   -o: dump options for text/weight/in/out on board(hex form: ff)\n"
    "   -f: saved output bins\n"
    "   -v: verbose(0, 1)\n"
    "   -t: test job infer async or sync time(async | sync), only for basic_time_test\n"
    "   -r: dynamic real input shape(eg: 1,480,640,3;if multi tensors, use'/' for isolation: "
    "1,480,640,3/1,480,640,3)\n";

TEST_F(RunSequenceTest, HelpPrintsTheUsageAndTouchesNothing) {
    // 598 is the text's length without its terminating NUL, so any edit to kUsage is caught here
    // before the output comparisons.
    ASSERT_EQ(sizeof(kUsage) - 1, 598u);
    const std::vector<std::vector<std::string>> cases = {
        {"-h"},
        // Everything before -h is read, nothing after it is loaded.
        {"-b", "m.txt", "-i", "in0.bin", "-h", "-c", "missing.bin"},
    };
    for (const std::vector<std::string>& args : cases) {
        // The two cases have one and seven arguments, so the size tells them apart.
        SCOPED_TRACE(args.size());
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 0);
        // The usage text byte for byte, then the long options (held to the
        // getopt table by the unit tests).
        EXPECT_EQ(result.out.substr(0, sizeof(kUsage) - 1), kUsage);
        // Sixteen characters: the newline and "long options (a", which must follow the usage text
        // directly.
        EXPECT_EQ(result.out.compare(sizeof(kUsage) - 1, 16, "\nlong options (a"), 0) << result.out;
        EXPECT_EQ(result.err, "");
        // -h must end the run before any runtime call, even with a model and input already given.
        kra_e2e::expect_no_runtime_call(trace_path());
    }
}

struct PreparationCase {
    const char* name;
    std::vector<std::string> args;
    std::string first_record;  // followed by kInvalidArgs, and nothing else
};

TEST_F(RunSequenceTest, PreparationFailureEndsTheRunBeforeTheRuntime) {
    // The directory exists so that opening it as an input fails with errno 21 (EISDIR), not 2
    // (ENOENT).
    ASSERT_EQ(::mkdir(dir_.file("adir").c_str(), 0755), 0);
    // The checks run in a fixed order: model name, then input names, then input files in list
    // order, then golden files, then -m. Names made only of commas count as empty.
    const std::vector<PreparationCase> cases = {
        {"NoArguments", {}, "Err: bin_file_name is empty!"},
        {"OnlyCommasForTheModel", {"-b", ",,", "-i", "in0.bin"}, "Err: bin_file_name is empty!"},
        {"NoInputs", {"-b", "m.txt", "-c", "g0.bin"}, "Err: inputs_file_name is empty!"},
        {"OnlyCommasForTheInputs", {"-b", "m.txt", "-i", ",,"}, "Err: inputs_file_name is empty!"},
        {"InputFileMissing",
         {"-b", "m.txt", "-i", "nope.bin", "-c", "g0.bin"},
         "Err: open file failed: nope.bin! (errno = 2)"},
        {"SecondInputFileMissing",
         {"-b", "m.txt", "-i", "in0.bin,nope.bin", "-c", "g0.bin"},
         "Err: open file failed: nope.bin! (errno = 2)"},
        {"InputIsADirectory",
         {"-b", "m.txt", "-i", "adir"},
         "Err: load file failed: adir! (errno = 21)"},
        {"GoldenFileMissing",
         {"-b", "m.txt", "-i", "in0.bin", "-c", "g0.bin,nope_gt.bin"},
         "Err: open file failed: nope_gt.bin! (errno = 2)"},
        {"FrameCountNotANumber",
         {"-b", "m.txt", "-i", "in0.bin", "-c", "g0.bin", "-m", "abc"},
         "Err: option -m value 'abc' is not a number (stoi: invalid argument)!"},
        {"FrameCountOutOfRange",
         {"-b", "m.txt", "-i", "in0.bin", "-c", "g0.bin", "-m", "2147483648"},
         "Err: option -m value '2147483648' is out of range (stoi: out of range)!"},
    };
    for (const PreparationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(c.args);
        // Each case ends with 255 after exactly two records and no runtime call.
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(messages(result.records), Lines({c.first_record, kInvalidArgs}));
        kra_e2e::expect_no_runtime_call(trace_path());
    }
}

// Runs a shell command and hands back what it printed, or nothing when
// the command could not run.
std::string command_output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that cannot start gives empty text, which the find checks then report with nothing
    // printed.
    if (pipe == nullptr) {
        return text;
    }
    char chunk[4096];
    size_t got = 0;
    // Reads until fread returns 0, at end of output or on a read error.
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        text.append(chunk, got);
    }
    ::pclose(pipe);
    return text;
}

// The board's libkra.so must drop in without a rebuild: named without a
// version, and looked up with LD_LIBRARY_PATH before the build tree.
TEST(RunSequenceLinkTest, NeedsPlainLibkraAndARunpath) {
    // The test is skipped rather than failed where readelf is missing.
    if (std::system("command -v readelf >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "readelf is not installed";
    }
    const std::string dynamic = command_output(std::string("readelf -d '") + KRA_TEST_BIN + "'");
    // The spacing matches readelf -d output exactly; the library must be named libkra.so with no
    // version suffix.
    EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libkra.so]"), std::string::npos)
        << dynamic;
    // RUNPATH is searched after LD_LIBRARY_PATH, whereas RPATH would be searched before it, so
    // only RUNPATH lets the board's library win.
    EXPECT_NE(dynamic.find("(RUNPATH)"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;
}

TEST_F(RunSequenceTest, LibraryOnLdLibraryPathWinsOverTheBuildTree) {
    // The checks below read the dynamic loader's LD_DEBUG output, which these runners would
    // replace with their own.
    if (!kra_e2e::emulator_words().empty() || !kra_e2e::wrapper_words().empty()) {
        GTEST_SKIP() << "the loader's debug output is not ours under an emulator or wrapper";
    }
    ScratchDir board;
    // A copy of the built library in another folder, standing for the library installed on a
    // board.
    const std::string copy = board.file("libkra.so");
    write_file(copy, read_file(std::string(KRA_STANDIN_LIB_DIR) + "/libkra.so"));
    // Guards against an empty copy, which would make the loader checks below meaningless.
    ASSERT_FALSE(read_file(copy).empty());

    // LD_DEBUG=libs makes the loader print its search and init steps to stderr.
    const RunResult result = run_kra_test(
        normal_args("1"), dir_.path(), {{"LD_LIBRARY_PATH", board.path()}, {"LD_DEBUG", "libs"}});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(messages(result.records),
              join({{kInit, kDriver, kLoaded, kBuild, kCreated, "Info: frame count is : 1"},
                    frame_records(0),
                    {kCleaned, kUnloaded, kClosed}}));
    // The loader ran the copy's initialisers, so the copy is the library that was loaded.
    EXPECT_NE(result.err.find("calling init: " + copy + "\n"), std::string::npos) << result.err;
    // No init line names the build tree's library, so it was never loaded at all.
    EXPECT_EQ(result.err.find("calling init: " + std::string(KRA_STANDIN_LIB_DIR) + "/libkra.so"),
              std::string::npos)
        << result.err;
}

}  // namespace

// The real kra_test on the stand-in runtime, its records fed to kra_report.
#include "consumers.h"
#include "e2e_support.h"
#include "report_support.h"

namespace {

using nlohmann::json;

// Runs the real kra_test as a child process in a per-test scratch directory, with small model
// files whose extra lines add corruptions, faults, hangs, delays or slow frames, and feeds the
// records it prints to kra_report. Each test follows one order: write the model and any inputs,
// make the dump folder, run kra_test and assert its exit status, save its stdout as run.log, run
// kra_report on it, then read back what kra_report wrote. The table cases check only the JSON keys
// each row names. The fixtures below cover a dataset run with a tolerance, quiet runs judged
// against a baseline, a --compare of two nights, and quiet-run timing read back by JUnit, TAP,
// LAVA and HTML consumers.
struct EndToEndCase {
    const char* name;
    const char* model_lines;  // appended to the demo model
    std::vector<std::string> extra_args;
    // Expected kra_test exit status: 0 when every frame passes, 255 in every failing row.
    int kra_test_status;
    // Expected kra_report exit status: 1 for a failed run, 0 for a passing one.
    int report_status;
    const char* expected;  // the run's JSON: every key named must match
};
// Lets gtest print a failing parameter as its row name instead of the raw bytes of the struct.
void PrintTo(const EndToEndCase& c, std::ostream* os) {
    *os << c.name;
}

// With -m 5, a passing run has 5 frames and 4 gaps between them, hence the frame_period count of
// 4. In OutputWrongInAMiddleFrame, the numbers on the corrupt line reappear as the first failure
// at output 1, frame 2, byte 3. In InferenceFailsInFrameThree, the fault on the fourth
// kra_job_infer_sync call leaves 4 frames run: 3 passed and 1 unchecked.
const EndToEndCase kCases[] = {
    {"PassingRun",
     "",
     {},
     0,
     0,
     R"j({"verdict": "pass", "model": "model.txt", "build_version": "2a5f01", "stopped_by": "none",
          "frames": {"planned": 5, "run": 5, "passed": 5, "failed": 0, "unchecked": 0},
          "first_failure": null, "released": true,
          "summary": {"result": "PASS", "frames": 5, "passed": 5, "failed": 0, "first_failed_frame": null},
          "latency_us": {"inference": {"count": 5}, "frame_period": {"count": 4}},
          "outputs": [{"passed": 5, "failed": 0}, {"passed": 5, "failed": 0}]})j"},
    {"OutputWrongInAMiddleFrame",
     "corrupt 1 2 3,7 always\n",
     {},
     255,
     1,
     R"j({"verdict": "fail", "stopped_by": "none",
          "frames": {"run": 5, "passed": 4, "failed": 1},
          "first_failure": {"frame": 2, "output": 1, "byte": 3},
          "summary": {"result": "FAIL", "failed": 1, "first_failed_frame": 2,
                      "first_failed_output": 1, "first_failed_byte": 3},
          "outputs": [{"passed": 5, "failed": 0},
                      {"passed": 4, "failed": 1, "failing_frames": [2], "first_failed_byte": 3}]})j"},
    {"FlakyReadPassesTheSecondRound",
     "corrupt 0 1 5 once\n",
     {"-v", "1"},
     0,
     0,
     R"j({"verdict": "pass", "frames": {"passed": 5, "failed": 0, "second_round_passed": 1},
          "summary": {"second_round_passed": 1},
          "outputs": [{"passed": 5, "second_round_passed": 1}, {"passed": 5}]})j"},
    {"InferenceFailsInFrameThree",
     "fault kra_job_infer_sync 4 0x1003\n",
     {},
     255,
     1,
     R"j({"verdict": "fail", "stopped_by": "kra_finish_job",
          "frames": {"run": 4, "passed": 3, "failed": 0, "unchecked": 1},
          "run_failure": "stopped by kra_finish_job (kra_finish_job: injected fault 0x1003 in kra_job_infer_sync (call 4))",
          "released": true})j"},
    // A hung inference ends the run from outside: nothing was released, and
    // the run fails, named by the call that hung.
    {"InferenceHangsInFrameThree",
     "fault kra_job_infer_sync 4 hang\n",
     {"--call-timeout", "2"},
     255,
     1,
     R"j({"verdict": "fail", "stopped_by": "kra_job_infer_sync", "released": false,
          "frames": {"run": 4, "passed": 3, "failed": 0, "unchecked": 1},
          "summary": {"result": "FAIL", "frames": 4, "passed": 3}})j"},
    // The configuration fault lets the run go on; the inference fault stops it and is named.
    {"ConfigFaultThenInferenceFault",
     "fault kra_config_job 1 0x2001\nfault kra_job_infer_sync 4 0x1003\n",
     {},
     255,
     1,
     R"j({"verdict": "fail", "stopped_by": "kra_finish_job", "errors_run_went_on": 1,
          "run_failure": "stopped by kra_finish_job (kra_finish_job: injected fault 0x1003 in kra_job_infer_sync (call 4))"})j"},
};

// ScratchTest supplies the scratch directory and the put, path and make_dir helpers;
// WithParamInterface hands each test one table row.
class EndToEnd : public kra_e2e::ScratchTest, public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(EndToEnd, KraReportReadsWhatKraTestWrote) {
    const EndToEndCase& c = GetParam();
    const std::string samples = KRA_SAMPLES_DIR;
    // The model is written into the scratch directory under a relative name, so the run's "model"
    // key reads "model.txt".
    put("model.txt", kra_test_support::read_file(samples + "/demo_model.txt") + c.model_lines);
    make_dir("out");
    // Two inputs and two golden files give the two entries of "outputs"; -m 5 gives the 5 planned
    // frames.
    std::vector<std::string> args = {"-b", "model.txt",
                                     "-i", samples + "/demo_in0.bin," + samples + "/demo_in1.bin",
                                     "-c", samples + "/demo_gt0.bin," + samples + "/demo_gt1.bin",
                                     "-d", path("out"),
                                     "-m", "5"};
    // Row-specific options such as -v 1 or --call-timeout 2 go after the common ones.
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    // The scratch directory is the working directory, so model.txt and the later report files
    // resolve inside it.
    const kra_e2e::RunResult run = kra_e2e::run_kra_test(args, dir_.path());
    // ASSERT stops the test here, so a wrong kra_test status is not followed by a misleading
    // report check; both streams are printed for diagnosis.
    ASSERT_EQ(run.exit_status, c.kra_test_status) << run.out << run.err;
    put("run.log", run.out);

    const kra_e2e::RunResult report = kra_e2e::run_program(
        KRA_REPORT_BIN, {"run.log", "--json", "report.json", "--junit", "report.xml"}, dir_.path());
    EXPECT_EQ(report.exit_status, c.report_status) << report.out << report.err;
    // Even a failing run's report must leave stderr empty.
    EXPECT_EQ(report.err, "");
    const json document = json::parse(kra_test_support::read_file(path("report.json")));
    // The log holds a single kra_test run, so exactly one run entry is expected, and no line of it
    // may be counted as foreign.
    ASSERT_EQ(document["runs"].size(), 1u);
    EXPECT_EQ(document["foreign_lines"], 0);
    const json& got = document["runs"][0];
    // mismatch returns an empty string when every key named in the row's JSON matches, so a row
    // lists only the keys it cares about.
    EXPECT_EQ(kra_report_test::mismatch(json::parse(c.expected), got), "") << got.dump(2);
    // The run's thread_id must equal the pid of the kra_test process that wrote the log.
    EXPECT_EQ(got["thread_id"], run.pid);
    // The figures kra_report counts itself agree with kra_test's own.
    const json& summary = got["summary"];
    EXPECT_EQ(summary["frames"], got["frames"]["run"]);
    EXPECT_EQ(summary["passed"], got["frames"]["passed"]);
    EXPECT_EQ(summary["failed"], got["frames"]["failed"]);
    // Unchecked frames have no inference time. For example, 4 frame rows with 1 unchecked give an
    // inference count of 3.
    EXPECT_EQ(got["latency_us"]["inference"]["count"],
              got["frame_rows"].size() - got["frames"]["unchecked"].get<int>());
    // What the run publishes is kra_test's own timing, typed.
    EXPECT_EQ(got["summary_agrees"], true);
    EXPECT_EQ(got["figures"]["from"], "summary");
    EXPECT_EQ(got["figures"]["frames_per_s"], summary["frames_per_s"]);
    EXPECT_EQ(got["figures"]["infer_us_p50"], summary["infer_us_p50"]);
}

// Each instance is named after its row, so a failure reads as
// EndToEnd.KraReportReadsWhatKraTestWrote/Table.PassingRun and so on.
INSTANTIATE_TEST_SUITE_P(Table, EndToEnd, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A dataset run with a tolerance on one output and a frame failed by a
// runtime error: the kept file's command carries the golden file and the
// tolerance, the error frame is told apart, the counts still agree.
class AccuracyRun : public kra_e2e::ScratchTest {};

TEST_F(AccuracyRun, ReadBack) {
    const std::string samples = KRA_SAMPLES_DIR;
    // Output 1 is corrupted and the second kra_job_infer_sync call faults, so one frame fails by a
    // comparison and one by a runtime error.
    put("model.txt", kra_test_support::read_file(samples + "/demo_model.txt") +
                         "corrupt 1 3 3 always\nfault kra_job_infer_sync 2 0x1003\n");
    // One dataset line: the sample name "demo", then the comma-joined inputs, then the
    // comma-joined golden files, separated by tabs.
    put("list.txt", "demo\t" + samples + "/demo_in0.bin," + samples + "/demo_in1.bin\t" + samples +
                        "/demo_gt0.bin," + samples + "/demo_gt1.bin\n");
    make_dir("out");
    // The two --match options apply to outputs 0 and 1 in order. The expected report counts two
    // failed frames, one of them from the fault, so the run goes on past the error.
    const kra_e2e::RunResult run = kra_e2e::run_kra_test(
        {"-b", "model.txt", "--dataset", "list.txt", "-d", "out", "-m", "5", "--max-errors", "3",
         "--match", "exact", "--match", "u8:atol=1,nan-equal"},
        dir_.path());
    ASSERT_EQ(run.exit_status, 255) << run.out;
    put("run.log", run.out);

    const kra_e2e::RunResult report =
        kra_e2e::run_program(KRA_REPORT_BIN, {"run.log", "--json", "report.json"}, dir_.path());
    EXPECT_EQ(report.exit_status, 1) << report.out << report.err;
    const json document = json::parse(kra_test_support::read_file(path("report.json")));
    const json& got = document["runs"][0];
    EXPECT_EQ(got["summary_agrees"], true) << got.dump(2);
    EXPECT_EQ(got["error_frames"], 1);
    EXPECT_EQ(got["summary"]["failed"], 2);
    // The single list line gives one sample, and it is the first to fail.
    EXPECT_EQ(got["summary"]["samples"], 1);
    EXPECT_EQ(got["summary"]["first_failed_sample"], "demo");
    EXPECT_EQ(got["summary"]["within_tolerance"], 0);
    // The check is reported in full, with rtol=0 filled in although the option never named it.
    EXPECT_EQ(got["outputs"][1]["check"], "u8:atol=1,rtol=0,nan-equal");
    ASSERT_EQ(got["outputs"][1]["kept"].size(), 1u) << got.dump(2);
    // The kept dump's command repeats output 1's comparison: dtype, atol, rtol and nan-equal
    // against the sample's golden file.
    EXPECT_EQ(got["outputs"][1]["kept"][0]["kra_diff"],
              "kra_diff 'out/Failed_frame4_dump_1.bin' '" + samples +
                  "/demo_gt1.bin' --dtype 'u8' --atol '1' --rtol '0' --nan-equal");
    EXPECT_NE(report.out.find("frames failed by a runtime error: 1"), std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("samples:       1, failed 1 (first: demo)"), std::string::npos)
        << report.out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Quiet runs judged against a baseline of earlier quiet runs of the same build.

class BaselineEndToEnd : public kra_e2e::ScratchTest {
protected:
    // in.bin serves as both input and golden file for the copy models used below, so a frame
    // passes unless a corrupt line changes it.
    void SetUp() override {
        put("in.bin", "abcd");
        make_dir("out");
    }
    // One quiet run of the copy model whose inference takes delay_us, appended to log.
    void run_into(std::string& log, unsigned delay_us) {
        // The model file is rewritten on each call, so successive runs can differ only in their
        // inference delay.
        put("model.txt",
            "kra-model 1\ninput 4\noutput 4 copy 0\ndelay_us " + std::to_string(delay_us) + "\n");
        // 20 frames per run, quiet, and dumps only for failed frames, so passing runs write
        // nothing into out.
        const kra_e2e::RunResult run =
            kra_e2e::run_kra_test({"-b", "model.txt", "-i", "in.bin", "-c", "in.bin", "-d", "out",
                                   "-m", "20", "--quiet", "--dumps", "failed"},
                                  dir_.path());
        // An ASSERT in a helper returns only from the helper; the caller checks HasFatalFailure to
        // stop.
        ASSERT_EQ(run.exit_status, 0) << run.out;
        // Runs are appended, so one log holds several runs and kra_report reports one entry per
        // run.
        log += run.out;
    }
};

TEST_F(BaselineEndToEnd, NoiseOfOneBuildPassesAndAFifteenPercentSlowdownIsCaughtEveryTime) {
    // Timing under an emulator or valgrind says nothing of the rule.
    if (!kra_e2e::wrapper_words().empty() || !kra_e2e::emulator_words().empty()) {
        GTEST_SKIP() << "timed runs need the program itself";
    }
    // A loaded machine can scatter a baseline beyond what any noise rule resolves:
    // then the figures show the load, not the rule, and the runs are made again.
    std::string too_loaded;
    // Up to three attempts. An attempt with too much scatter is redone, and the test is skipped
    // after the third.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Alternating, so a change of the machine's load hits all three alike; long
        // frames, so a loaded machine's wake-up delays stay small beside 15 %.
        std::string base_log, same_log, slow_log;
        // 16 rounds: the baseline gets a run in the first 7 only, same and slow get one in each
        // round. That gives the 7 baseline_runs and the 16 runs asserted below, and 23000 us is 15
        // % above 20000 us.
        for (int i = 0; i < 16; ++i) {
            if (i < 7) {
                run_into(base_log, 20000);
            }
            run_into(same_log, 20000);
            run_into(slow_log, 23000);
            // Stops the test if run_into hit a fatal assertion.
            if (HasFatalFailure()) {
                return;
            }
        }
        put("base.log", base_log);
        put("same.log", same_log);
        put("slow.log", slow_log);

        const kra_e2e::RunResult same = kra_e2e::run_program(
            KRA_REPORT_BIN, {"same.log", "--baseline", "base.log", "--json", "same.json", "-q"},
            dir_.path());
        const kra_e2e::RunResult slow = kra_e2e::run_program(
            KRA_REPORT_BIN, {"slow.log", "--baseline", "base.log", "--json", "slow.json", "-q"},
            dir_.path());
        const json same_runs = json::parse(kra_test_support::read_file(path("same.json")))["runs"];
        const json slow_runs = json::parse(kra_test_support::read_file(path("slow.json")))["runs"];
        ASSERT_EQ(same_runs.size(), 16u);
        ASSERT_EQ(slow_runs.size(), 16u);
        // Every slow run is judged against the same baseline, so the first run's entry supplies
        // the baseline median and scatter.
        const json& reference = slow_runs[0]["baseline"][0];
        ASSERT_EQ(reference["name"], "vs_baseline_infer_us_p50") << reference.dump();
        const double median = reference["baseline_median"].get<double>();
        const double scatter = reference["baseline_scatter"].get<double>();
        // 15 % must stand clear of three scatters for the rule to see it.
        if (3 * scatter > 0.12 * median) {
            too_loaded = "baseline median " + std::to_string(median) + " us, scatter " +
                         std::to_string(scatter) + " us";
            continue;
        }
        // The median is what a shared test host keeps steady; its p99 and frames
        // per second follow the other jobs on the machine, so only p50 is asserted.
        EXPECT_LE(same.exit_status, 1) << same.err;
        for (const json& run : same_runs) {
            ASSERT_EQ(run["baseline"][0]["name"], "vs_baseline_infer_us_p50");
            EXPECT_EQ(run["baseline"][0]["result"], "pass") << run["baseline"][0].dump();
        }
        EXPECT_EQ(slow.exit_status, 1) << slow.err;
        for (const json& run : slow_runs) {
            ASSERT_EQ(run["baseline"][0]["name"], "vs_baseline_infer_us_p50");
            EXPECT_EQ(run["baseline"][0]["result"], "fail") << run["baseline"][0].dump();
            EXPECT_EQ(run["baseline"][0]["baseline_runs"], 7);
        }
        return;
    }
    // Reached only after all three attempts were too scattered; the message carries the last
    // attempt's figures.
    GTEST_SKIP() << "the machine is too loaded to time the rule: " << too_loaded;
}

namespace {

// A quiet run's passing frames wrote nothing: the checked frames come from its summary.
TEST_F(BaselineEndToEnd, QuietRunCountsCheckedFramesFromItsSummary) {
    // Output 0 of frame 2 is corrupted in every round, so 1 of the 47 frames fails and 46 pass.
    put("model.txt", "kra-model 1\ninput 4\noutput 4 copy 0\ncorrupt 0 2 1 always\n");
    const kra_e2e::RunResult run = kra_e2e::run_kra_test(
        {"-b", "model.txt", "-i", "in.bin", "-c", "in.bin", "-d", "out", "-m", "47", "--quiet"},
        dir_.path());
    // 255 is kra_test's status for a run with a failed frame.
    ASSERT_EQ(run.exit_status, 255) << run.out;
    put("run.log", run.out);
    const kra_e2e::RunResult report = kra_e2e::run_program(
        KRA_REPORT_BIN, {"run.log", "--junit", "r.xml", "--html", "r.html"}, dir_.path());
    EXPECT_EQ(report.exit_status, 1);
    const std::string text = "output 0 failed in 1 of 47 checked frames: frame 2";
    EXPECT_NE(report.out.find(text), std::string::npos) << report.out;
    EXPECT_NE(kra_test_support::read_file(path("r.xml")).find(text), std::string::npos);
    EXPECT_NE(kra_test_support::read_file(path("r.xml")).find("passed 46, failed 1"),
              std::string::npos);
    // The HTML table row must show the fail result followed by the 46 passed frames.
    EXPECT_NE(
        kra_test_support::read_file(path("r.html")).find("<td class=\"fail\">fail</td><td>46</td>"),
        std::string::npos);
}

}  // namespace

namespace {

// --compare of two nights of four models, their files in different folders,
// the new night on an upgraded driver with one model slowed down.
class CompareEndToEnd : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        put("in.bin", "abcd");
        make_dir("out");
        make_dir("A");
        make_dir("B");
    }
    // Writes four copy models into folder and runs each in turn. The model named slow gets a 4000
    // us delay against 2000 us for the others, and umd is the UMD version the run reports.
    void night_into(const std::string& folder, std::string& log, const std::string& slow,
                    const std::string& umd) {
        // Iterates by value over string copies, so model compares with slow as a string.
        for (const std::string model : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
            put(folder + "/" + model, "kra-model 1\ninput 4\noutput 4 copy 0\ndelay_us " +
                                          std::string(model == slow ? "4000" : "2000") + "\n");
            // The bench asks for the versions before it loads a model.
            put(folder + "/driver.txt", "umd_version " + umd + "\nkmd_version 5.10.0\n");
            // The driver file's path goes in through the environment, which is how the run reports
            // the given UMD and KMD versions.
            const kra_e2e::RunResult run = kra_e2e::run_kra_test(
                {"-b", folder + "/" + model, "-i", "in.bin", "-c", "in.bin", "-d", "out", "-m",
                 "200", "--quiet", "--dumps", "failed"},
                dir_.path(), {{"KRA_STANDIN_FAULTS", path(folder + "/driver.txt")}});
            ASSERT_EQ(run.exit_status, 0) << run.out;
            log += run.out;
        }
    }
};

// Night A has no slow model and UMD 1.4.2; night B slows b.txt and reports UMD 1.5.0.
TEST_F(CompareEndToEnd, EveryModelIsPairedByItsNameAndTheDriverChangeIsReported) {
    std::string old_log, new_log;
    night_into("A", old_log, "", "1.4.2");
    night_into("B", new_log, "b.txt", "1.5.0");
    put("old.log", old_log);
    put("new.log", new_log);
    const kra_e2e::RunResult r =
        kra_e2e::run_program(KRA_REPORT_BIN,
                             {"--compare", "old.log", "new.log", "--json", "r.json", "--junit",
                              "r.xml", "--tap", "r.tap", "--html", "r.html", "--lava"},
                             dir_.path());
    // The nonzero status comes from b.txt's timing: the same compare with --max-regression 1000000
    // exits 0 below.
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    // The models sit in folders A and B, so their paths differ. No "different model" line means
    // each was paired by its file name.
    EXPECT_EQ(r.out.find("different model"), std::string::npos) << r.out;
    const std::vector<std::string> models = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const std::string& model : models) {
        EXPECT_NE(r.out.find("compare: " + model +
                             ": different UMD version: OLD 1.4.2, NEW 1.5.0 (reported; --same "
                             "DRIVER to fail on it)"),
                  std::string::npos)
            << r.out;
        // Without --same DRIVER, the driver change is reported but its check passes.
        EXPECT_NE(r.out.find("TEST_CASE_ID=" + model + "_vs_baseline_driver RESULT=pass"),
                  std::string::npos);
    }
    const json runs = json::parse(kra_test_support::read_file(path("r.json")))["runs"];
    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 0; i < runs.size(); ++i) {
        // baseline[1] is the p50 check. Each model has one run in the old log, so its baseline has
        // one run.
        const json& p50 = runs[i]["baseline"][1];
        ASSERT_EQ(p50["name"], "vs_baseline_infer_us_p50") << runs[i]["baseline"].dump();
        EXPECT_EQ(p50["baseline_runs"], 1);
        // A doubled inference is beyond any noise; the others' timing is the machine's.
        if (i == 1 && kra_e2e::wrapper_words().empty() && kra_e2e::emulator_words().empty()) {
            EXPECT_EQ(p50["result"], "fail") << p50.dump();
        }
    }
    for (const char* file : {"r.xml", "r.tap", "r.html"}) {
        EXPECT_NE(kra_test_support::read_file(path(file)).find("vs_baseline_infer_us_p50"),
                  std::string::npos)
            << file;
    }
    // --same DRIVER turns the version change into a failure, and the huge --max-regression takes
    // timing out of the result.
    const kra_e2e::RunResult same = kra_e2e::run_program(
        KRA_REPORT_BIN,
        {"--compare", "old.log", "new.log", "--same", "DRIVER", "--max-regression", "1000000"},
        dir_.path());
    EXPECT_EQ(same.exit_status, 1) << same.out;
    EXPECT_NE(same.out.find("NEW 1.5.0 (--same DRIVER: a failure)"), std::string::npos) << same.out;
    // With neither the driver rule nor a timing limit, exit 0 shows that nothing else in the
    // comparison fails.
    const kra_e2e::RunResult upgrade = kra_e2e::run_program(
        KRA_REPORT_BIN, {"--compare", "old.log", "new.log", "--max-regression", "1000000"},
        dir_.path());
    EXPECT_EQ(upgrade.exit_status, 0) << upgrade.out;
}

}  // namespace

// ---------------------------------------------------------------------------
// A quiet run's timing, from kra_test's own records, in every output format,
// each read back by its consumer.

namespace {

// One way of running kra_test quietly; args are appended to the common options.
struct QuietModeCase {
    const char* name;
    std::vector<std::string> args;
};
// Prints the case by its name in gtest messages.
void PrintTo(const QuietModeCase& c, std::ostream* os) {
    *os << c.name;
}

const QuietModeCase kQuietModes[] = {
    {"Quiet", {"--quiet"}},
    {"QuietDumpsFailed", {"--quiet", "--dumps", "failed"}},
};

class QuietFigures : public kra_e2e::ScratchTest,
                     public ::testing::WithParamInterface<QuietModeCase> {};

// Nearest-rank percentile of the histogram's buckets by their lower bounds.
uint64_t lower_bound_percentile(const json& buckets, double fraction) {
    uint64_t total = 0;
    for (const json& b : buckets) {
        total += b[1].get<uint64_t>();
    }
    const auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    uint64_t seen = 0;
    for (const json& b : buckets) {
        seen += b[1].get<uint64_t>();
        if (seen >= rank) {
            return b[0].get<uint64_t>();
        }
    }
    // Reached when buckets is empty, where total and rank are both 0.
    return 0;
}

TEST_P(QuietFigures, EveryOutputCarriesTheSlowFramesAndTheHistogram) {
    // Two injected slow frames among frames of about 300 us.
    put("model.txt",
        "kra-model 1\ninput 4\noutput 4 copy 0\ndelay_us 300\nslow 7 300000\n"
        "slow 23 200000\n");
    put("in.bin", "abcd");
    make_dir("out");
    // --progress 0.005 sets the interval of kra_test's progress records, whose intervals are
    // checked below.
    std::vector<std::string> args = {"-b", "model.txt", "-i", "in.bin", "-c",         "in.bin",
                                     "-d", "out",       "-m", "60",     "--progress", "0.005"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const kra_e2e::RunResult run = kra_e2e::run_kra_test(args, dir_.path());
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
    put("run.log", run.out);

    std::vector<std::string> report_args = {"run.log", "--json", "r.json", "--junit", "r.xml",
                                            "--tap",   "r.tap",  "--html", "r.html"};
#ifdef KRA_REPORT_HAVE_PLOT
    // --plot is passed only when kra_report is built with plotting.
    report_args.insert(report_args.end(), {"--plot", "r.png"});
#endif
    const kra_e2e::RunResult report =
        kra_e2e::run_program(KRA_REPORT_BIN, report_args, dir_.path());
    ASSERT_EQ(report.exit_status, 0) << report.out << report.err;

    // JSON: the figures kra_test left, and the histogram agreeing with its summary.
    const json got = json::parse(kra_test_support::read_file(path("r.json")))["runs"][0];
    EXPECT_EQ(got["latency_from"], "latency records") << got.dump(2);
    ASSERT_GE(got["slowest_frames"].size(), 2u);
    // Slowest first: frame 7's 300000 us stall ranks above frame 23's 200000 us.
    EXPECT_EQ(got["slowest_frames"][0]["frame"], 7);
    EXPECT_EQ(got["slowest_frames"][1]["frame"], 23);
    EXPECT_GE(got["slowest_frames"][0]["us"].get<uint64_t>(), 300000u);
    EXPECT_EQ(got["latency_record"]["max_frame"], 7);
    EXPECT_EQ(got["summary"]["infer_us_max_frame"], 7);
    const json& inference = got["latency_us"]["inference"];
    EXPECT_EQ(inference["count"], 60);
    EXPECT_EQ(inference["max"], got["summary"]["infer_us_max"]);
    const json& buckets = got["latency_histogram"];
    for (const auto& [fraction, field] :
         {std::pair{0.50, "infer_us_p50"}, std::pair{0.90, "infer_us_p90"},
          std::pair{0.99, "infer_us_p99"}}) {
        const double summary = got["summary"][field].get<double>();
        const double redrawn = static_cast<double>(lower_bound_percentile(buckets, fraction));
        // The percentile recomputed from the histogram must lie within 1 % of kra_test's own
        // summary figure.
        EXPECT_LE(std::abs(redrawn - summary), 0.01 * summary) << field;
    }
    // The interval holding frame 7 shows its stall.
    bool found = false;
    for (const json& interval : got["intervals"]) {
        // An interval covers the frames from frames_done − frames up to frames_done, excluding the
        // end. For example, frames_done 10 with 5 frames covers frames 5 to 9.
        const uint64_t end = interval["frames_done"],
                       first = end - interval["frames"].get<uint64_t>();
        if (first <= 7 && 7 < end) {
            found = true;
            EXPECT_GE(interval["max"].get<uint64_t>(), 300000u) << interval.dump();
        }
    }
    EXPECT_TRUE(found) << got["intervals"].dump();

    // Text.
    EXPECT_NE(report.out.find("slowest inference in frame 7\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("slowest frames (frame: us): 7:"), std::string::npos);
    EXPECT_EQ(report.out.find("summary only"), std::string::npos);

    // JUnit, read by junitparser.
    kra_test_support::write_file(path("read.py"), R"py(
import sys
from junitparser import JUnitXml
for suite in JUnitXml.fromfile(sys.argv[1]):
    props = {p.name: p.value for p in suite.properties()}
    print(props["latency_from"], props["infer_us_max_frame"], props["slowest_frames"].split(" ")[1].split(":")[0])
)py");
    int status = 0;
    std::string out = kra_report_test::command_output(
        "/usr/bin/python3 '" + path("read.py") + "' '" + path("r.xml") + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "latency records 7 23\n");

    // TAP, read by Perl's TAP::Parser.
    const kra_test_support::ScratchDir scratch;
    out = kra_report_test::tap_by_perl(scratch, {path("r.tap")}, &status);
    ASSERT_EQ(status, 0) << out;
    const json tap = json::parse(out);
    EXPECT_EQ(tap["parse_errors"].size(), 0u) << out;
    // The TAP plan must count exactly the tests that were emitted.
    EXPECT_EQ(tap["planned"], tap["tests"]);
    EXPECT_EQ(tap["yaml"][0]["infer_us_max_frame"], "7") << out;
    EXPECT_EQ(tap["yaml"][0]["latency_from"], "latency records");

    // LAVA, read by the dispatcher's own signal pattern.
    const kra_e2e::RunResult lava =
        kra_e2e::run_program(KRA_REPORT_BIN, {"run.log", "--lava", "-q"}, dir_.path());
    put("lava.txt", lava.out);
    out = kra_report_test::lava_signals(scratch, path("lava.txt"), &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("model.txt_infer_us_max_frame pass 7.0 frame\n"), std::string::npos) << out;
    EXPECT_NE(out.find("model.txt_infer_us_max pass " +
                       std::to_string(got["summary"]["infer_us_max"].get<uint64_t>()) + ".0 us\n"),
              std::string::npos)
        << out;

    // The page: the charts drawn from kra_test's figures, the slow frames listed and marked.
    const std::string page = kra_test_support::read_file(path("r.html"));
    EXPECT_NE(page.find("Inference time over the run, from kra_test's progress records"),
              std::string::npos);
    EXPECT_NE(page.find("Inference time histogram, from kra_test's histogram"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>7</td><td>"), std::string::npos);
    // Frame 7 may be marked with a following '<' or a space, depending on what the page writes
    // after it.
    EXPECT_TRUE(page.find(">#7<") != std::string::npos || page.find(">#7 ") != std::string::npos);
#ifdef KRA_REPORT_HAVE_PLOT
    // A written plot must begin with the PNG signature.
    EXPECT_EQ(kra_test_support::read_file(path("r.png")).substr(0, 4), "\x89PNG");
#endif
}

// Each mode's instances are named after its case, as Modes/QuietFigures....Quiet.
INSTANTIATE_TEST_SUITE_P(Modes, QuietFigures, ::testing::ValuesIn(kQuietModes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Runs judged against a baseline of earlier runs per model: the median and
// scatter rule, pairing by run id, versions, inputs, and the results in
// every output.
#include <functional>

#include "consumers.h"
#include "e2e_support.h"
#include "kra_report/baseline.h"
#include "kra_report/cli.h"
#include "report_support.h"
#include "test_support.h"

namespace {

using kra_report_test::Stream;
using kra_test_support::ScratchDir;

// status stays -1 unless cli_main returns.
struct CliResult {
    int status = -1;
    std::string out, err;
};

// Puts the program name first as argv[0] and runs cli_main in the same process, capturing its
// output and error streams as strings.
CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), "kra_report");
    kra_test_support::ArgVector argv(args);
    std::ostringstream out, err;
    CliResult result;
    result.status = kra_report::cli_main(argv.argc(), argv.argv(), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// One night's figures for a passing run. The defaults are the medians that steady() nights wobble
// around.
struct Night {
    std::string model = "det.txt";
    double p50 = 1000, p99 = 2000, fps = 400;
    std::string umd = "1.4.2";
};

// One passing quiet run with kra_test's figures in its summary.
std::string night(const Night& n, long tid = 100) {
    // tid gives each run in a shared log its own thread id, which the logs that hold several runs
    // need.
    Stream s(tid);
    // The setup records are written as plain info lines, and no frame records follow, so the
    // summary alone carries the figures.
    s.info("kra_init_context success");
    s.info("Driver UMD: " + n.umd + ", KMD: 5.10.0");
    s.info("kra_load_graph_helper success: " + n.model);
    s.info("KRA BIN buildversion: 2a5f01");
    s.info("kra_create_job success");
    s.info("frame count is : 100");
    s.release();
    char rest[512];
    // rest names frames, passed and failed, so summary() adds none of the stream's own zero
    // counts. fps, p50 and p99 are the figures the cases below vary.
    std::snprintf(rest, sizeof(rest),
                  "frames=100 planned=100 passed=100 failed=0 second_round_passed=0 "
                  "first_failed_frame=none first_failed_output=none first_failed_byte=none "
                  "stopped_by=none runtime_errors=0 elapsed_s=0.250 frames_per_s=%.1f "
                  "infer_us_p50=%.0f infer_us_p99=%.0f infer_us_max=9000 warmup=0 dumps=failed "
                  "records=quiet kept=0 infer_us_min=900 infer_us_mean=1000",
                  n.fps, n.p50, n.p99);
    return s.summary(true, rest).text();
}

// Each test gets its own scratch directory. put writes a file there and returns its path for the
// command line.
class BaselineTest : public ::testing::Test {
protected:
    std::string put(const std::string& name, const std::string& text) {
        kra_test_support::write_file(dir_.file(name), text);
        return dir_.file(name);
    }
    ScratchDir dir_;
};

TEST(BaselineFigures, MedianAndScatter) {
    // An odd count gives the middle value, an even count the mean of the two middle values, and an
    // empty list gives NaN.
    EXPECT_EQ(kra_report::median_of({3, 1, 2}), 2);
    EXPECT_EQ(kra_report::median_of({4, 1, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(kra_report::median_of({})));
    // Deviations from 10: 0 1 1 2 8 -> median 1.
    EXPECT_DOUBLE_EQ(kra_report::scatter_of({10, 9, 11, 12, 18}), 1.4826);
}

// ---------------------------------------------------------------------------
// The rule: worse than the median by more than the limit, and beyond the noise.

struct RuleCase {
    const char* name;
    std::vector<Night> baseline;
    Night tonight;
    std::vector<std::string> args;
    // cli_main's exit status: 0 when nothing fails, 1 when a figure fails. The tests below expect
    // 2 for a bad argument or baseline file.
    int status;
    std::vector<std::string> results;  // "NAME pass|fail" of tonight's run
};

// gtest prints a failing case by its name instead of dumping its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Night> steady(size_t n) {
    std::vector<Night> nights;
    // wobble cycles through nine offsets. For seven nights the p50s are 1000, 1010, 990, 1005,
    // 995, 1002 and 998, so the median is 1000; the deviations 0, 2, 2, 5, 5, 10, 10 give a median
    // of 5.
    const double wobble[] = {0, 10, -10, 5, -5, 2, -2, 8, -8};
    for (size_t i = 0; i < n; ++i) {
        Night night;
        night.p50 = 1000 + wobble[i % 9];
        night.p99 = 2000 + 2 * wobble[i % 9];
        night.fps = 400 - wobble[i % 9] / 10;
        nights.push_back(night);
    }
    return nights;
}

// p99 moving by a third from night to night: its noise.
std::vector<Night> noisy_p99() {
    std::vector<Night> nights = steady(7);
    // Sorted, these p99s have a median of 2100. Their deviations 0, 50, 100, 200, 500, 600, 700
    // have a median of 200, the figure the NoiseIsNoRegression case relies on.
    const double p99[] = {2000, 2700, 1900, 2600, 2050, 2800, 2100};
    for (size_t i = 0; i < nights.size(); ++i) {
        nights[i].p99 = p99[i];
    }
    return nights;
}

// Builds a night with the given figures and model; the driver keeps its default.
Night with(double p50, double p99, double fps, const std::string& model = "det.txt") {
    Night n;
    n.p50 = p50;
    n.p99 = p99;
    n.fps = fps;
    n.model = model;
    return n;
}

// Against steady(7), with medians of 1000 us, 2000 us and 400 fps, a p50 of 1150 (+15 %) fails by
// default and 1090 (+9 %) passes. fps 370 (-7.5 %) passes by default but fails under
// --max-fps-drop 5. A model with no baseline gives a single "vs_baseline pass". Models are matched
// by base name, so A/det.txt is the baseline of B/det.txt.
const RuleCase kRuleCases[] = {
    {"SameBuild",
     steady(7),
     with(1005, 2010, 399),
     {},
     0,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s pass"}},
    {"InferenceFifteenPercentSlower",
     steady(7),
     with(1150, 2300, 348),
     {},
     1,
     {"vs_baseline_infer_us_p50 fail", "vs_baseline_infer_us_p99 fail",
      "vs_baseline_frames_per_s fail"}},
    {"WithinTheLimit",
     steady(7),
     with(1090, 2180, 370),
     {},
     0,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s pass"}},
    {"TighterLimit",
     steady(7),
     with(1090, 2000, 400),
     {"--max-regression", "5"},
     1,
     {"vs_baseline_infer_us_p50 fail", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s pass"}},
    {"FpsDropLimit",
     steady(7),
     with(1000, 2000, 370),
     {"--max-fps-drop", "5"},
     1,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s fail"}},
    // 2100 median, scatter 1.4826 x 200: +19 % is within three times it.
    {"NoiseIsNoRegression",
     noisy_p99(),
     with(1000, 2500, 400),
     {},
     0,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s pass"}},
    {"ShiftBeyondTheNoise",
     noisy_p99(),
     with(1000, 3100, 400),
     {},
     1,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 fail",
      "vs_baseline_frames_per_s pass"}},
    // Two runs say nothing of the noise: the limit alone.
    {"TwoRunsTheLimitAlone",
     {with(1000, 2000, 400), with(1000, 2800, 400)},
     with(1000, 2700, 400),
     {},
     1,
     {"vs_baseline_infer_us_p50 pass", "vs_baseline_infer_us_p99 fail",
      "vs_baseline_frames_per_s pass"}},
    {"NoBaselineOfTheModel",
     steady(3),
     with(1500, 3000, 200, "seg.txt"),
     {},
     0,
     {"vs_baseline pass"}},
    {"PathsDifferBaseNameSame",
     {with(1000, 2000, 400, "A/det.txt")},
     with(1200, 2000, 400, "B/det.txt"),
     {},
     1,
     {"vs_baseline_infer_us_p50 fail", "vs_baseline_infer_us_p99 pass",
      "vs_baseline_frames_per_s pass"}},
};

// The rule cases share BaselineTest's scratch directory and take one RuleCase each.
class BaselineRule : public BaselineTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(BaselineRule, JudgesEachFigure) {
    const RuleCase& c = GetParam();
    std::string baseline;
    // Each baseline night gets its own thread id from 100 up, so the concatenated log holds
    // separate runs.
    for (size_t i = 0; i < c.baseline.size(); ++i) {
        baseline += night(c.baseline[i], 100 + static_cast<long>(i));
    }
    std::vector<std::string> args = {put("tonight.log", night(c.tonight)),
                                     "--baseline",
                                     put("base.log", baseline),
                                     "--json",
                                     dir_.file("r.json"),
                                     "-q"};
    // A case's own flags, such as --max-regression 5, are appended after the fixed arguments.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto json =
        kra_report_test::Json::parse(kra_test_support::read_file(dir_.file("r.json")));
    std::vector<std::string> results;
    // Results are collected in the order the JSON lists them, so each expected list also fixes
    // that order: p50, p99, then frames per second.
    for (const auto& result : json["runs"][0]["baseline"]) {
        results.push_back(result["name"].get<std::string>() + " " +
                          result["result"].get<std::string>());
    }
    EXPECT_EQ(results, c.results) << json["runs"][0]["baseline"].dump(2);
}

INSTANTIATE_TEST_SUITE_P(Figures, BaselineRule, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) {
                             // The case name becomes the test instance's name.
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Versions, models and inputs.

TEST_F(BaselineTest, DriverChangeIsReportedAndFailsOnlyWhenAsked) {
    Night upgraded;
    upgraded.umd = "1.5.0";
    put("base.log", night(Night()));
    put("tonight.log", night(upgraded));
    // By default a different UMD is shown on an "ok:" line and the exit status stays 0.
    const CliResult reported = cli({dir_.file("tonight.log"), "--baseline", dir_.file("base.log")});
    EXPECT_EQ(reported.status, 0) << reported.out << reported.err;
    EXPECT_NE(
        reported.out.find("ok:   vs_baseline_driver: different driver: baseline UMD 1.4.2, KMD "
                          "5.10.0, new UMD 1.5.0, KMD 5.10.0"),
        std::string::npos)
        << reported.out;
    const CliResult same = cli(
        {dir_.file("tonight.log"), "--baseline", dir_.file("base.log"), "--same", "DRIVER", "-q"});
    EXPECT_EQ(same.status, 1);
    // The build version is the same in both logs, so --same BUILD does not fail on the driver
    // change.
    const CliResult build = cli(
        {dir_.file("tonight.log"), "--baseline", dir_.file("base.log"), "--same", "BUILD", "-q"});
    EXPECT_EQ(build.status, 0) << build.err;
    // An unknown --same word is rejected with exit status 2.
    const CliResult bad =
        cli({dir_.file("tonight.log"), "--baseline", dir_.file("base.log"), "--same", "KERNEL"});
    EXPECT_EQ(bad.status, 2);
}

// The baseline's versions are those of the run of the model that started
// last, even when an earlier run of another thread ends after it.
TEST_F(BaselineTest, VersionsComeFromTheLastRunToStartWhenRunsInterleave) {
    Night old_driver, new_driver;
    new_driver.umd = "1.5.0";
    const std::string first = night(old_driver, 100);
    const std::string second = night(new_driver, 200);
    // cut is the end of the old-driver run's first record. The log holds that record, then the
    // whole new-driver run, then the rest of the old run.
    const size_t cut = first.find('\n') + 1;
    // The old driver's run opens first and closes last.
    put("base.log", first.substr(0, cut) + second + first.substr(cut));
    put("tonight.log", night(new_driver));
    const CliResult r =
        cli({dir_.file("tonight.log"), "--baseline", dir_.file("base.log"), "--same", "DRIVER"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("vs_baseline_driver: same driver: UMD 1.5.0, KMD 5.10.0"),
              std::string::npos)
        << r.out;
    // Both runs still count as baseline figures: they are identical, so the scatter is 0 over 2
    // runs.
    EXPECT_NE(r.out.find("(scatter 0, 2 runs)"), std::string::npos) << r.out;
}

TEST_F(BaselineTest, EveryModelOfANightIsComparedAndAMissingOneReported) {
    std::string base, tonight;
    const char* models[] = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (int k = 0; k < 5; ++k) {
        for (int n = 0; n < 3; ++n) {
            // The thread ids 100 + 10k + n keep all fifteen baseline runs apart: five models with
            // three nights each.
            base += night(with(1000, 2000, 400, models[k]), 100 + k * 10 + n);
        }
        // e.txt has no run tonight, so it is reported on the error stream.
        if (k < 4) {
            // b.txt regressed.
            tonight += night(with(k == 1 ? 1300 : 1000, 2000, 400, models[k]), 200 + k);
        }
    }
    const CliResult r =
        cli({put("tonight.log", tonight), "--baseline", put("base.log", base), "--lava"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const char* model : {"a.txt", "c.txt", "d.txt"}) {
        EXPECT_NE(r.out.find(std::string("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=") + model +
                             "_vs_baseline_infer_us_p50 RESULT=pass MEASUREMENT=0.0 UNITS=%>"),
                  std::string::npos)
            << model << r.out;
    }
    // MEASUREMENT is the change in percent: (1300 - 1000) / 1000 gives 30.0.
    EXPECT_NE(
        r.out.find(
            "TEST_CASE_ID=b.txt_vs_baseline_infer_us_p50 RESULT=fail MEASUREMENT=30.0 UNITS=%>"),
        std::string::npos)
        << r.out;
    // The exit status of 1 comes from b.txt's failure; the missing model only adds this message.
    EXPECT_EQ(r.err, "kra_report: baseline model e.txt has no run in the input\n");
}

TEST_F(BaselineTest, JsonOutputOfEarlierRunsIsABaseline) {
    put("base.log", night(Night()));
    ASSERT_EQ(cli({dir_.file("base.log"), "--json", dir_.file("base.json"), "-q"}).status, 0);
    // The JSON output and the log hold the same run, so the baseline has 2 runs with median 1000.
    // 1200 is then +20.0 %.
    const CliResult r = cli({put("tonight.log", night(with(1200, 2000, 400))), "--baseline",
                             dir_.file("base.json"), "--baseline", dir_.file("base.log")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.out.find("infer_us_p50 1200 us against the baseline's median 1000 (scatter 0, 2 runs): "
                   "+20.0 %"),
        std::string::npos)
        << r.out;
    // A JSON file without kra_report's output shape is refused with status 2.
    const CliResult bad = cli({dir_.file("tonight.log"), "--baseline", put("x.json", "{\"a\":1}")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("neither a kra_test log nor a kra_report --json output"),
              std::string::npos);
}

TEST_F(BaselineTest, JunitAndTapCarryTheResults) {
    put("base.log", night(Night()));
    const CliResult r = cli({put("tonight.log", night(with(1200, 2000, 400))), "--baseline",
                             dir_.file("base.log"), "-q", "--junit", dir_.file("r.xml"), "--tap",
                             dir_.file("r.tap"), "--html", dir_.file("r.html")});
    EXPECT_EQ(r.status, 1) << r.err;
    // junitparser reads the JUnit file and prints each vs_baseline case with pass or fail.
    put("read.py", R"py(
import sys
from junitparser import JUnitXml, Failure
for suite in JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        if case.name.startswith("vs_baseline"):
            failed = any(isinstance(x, Failure) for x in case.result)
            print("%s|%s" % (case.name, "fail" if failed else "pass"))
)py");
    int status = 0;
    const std::string junit = kra_report_test::command_output(
        "/usr/bin/python3 '" + dir_.file("read.py") + "' '" + dir_.file("r.xml") + "'", &status);
    ASSERT_EQ(status, 0) << junit;
    EXPECT_EQ(junit,
              "vs_baseline_infer_us_p50|fail\nvs_baseline_infer_us_p99|pass\n"
              "vs_baseline_frames_per_s|pass\n");
    // Perl's TAP::Parser must report no parse errors and find as many tests as planned.
    const std::string tap = kra_report_test::tap_by_perl(dir_, {dir_.file("r.tap")}, &status);
    ASSERT_EQ(status, 0) << tap;
    const auto parsed = kra_report_test::Json::parse(tap);
    EXPECT_EQ(parsed["planned"], parsed["tests"]);
    EXPECT_TRUE(parsed["parse_errors"].empty()) << tap;
    EXPECT_NE(kra_test_support::read_file(dir_.file("r.tap"))
                  .find("not ok 2 - det.txt vs_baseline_infer_us_p50"),
              std::string::npos);
    EXPECT_NE(kra_test_support::read_file(dir_.file("r.html"))
                  .find("<td class=\"fail\">vs_baseline_infer_us_p50"),
              std::string::npos);
}

}  // namespace

namespace {

// --compare of two quiet runs: no per-frame records, the summary's figures.
TEST_F(BaselineTest, CompareOfQuietRunsJudgesTheSummaryFigures) {
    // (2231 - 1947) / 1947 is 14.59 %, shown as 14.6, which is above the 5 % limit.
    put("a.log", night(with(1947, 3000, 400)));
    put("b.log", night(with(2231, 3000, 400)));
    const CliResult r =
        cli({"--compare", dir_.file("a.log"), dir_.file("b.log"), "--max-regression", "5"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("compare: inference p50 is 14.6 % worse, more than the 5.0 % allowed"),
              std::string::npos)
        << r.out;
    // A log compared with itself changes by 0 % and passes.
    const CliResult same = cli({"--compare", dir_.file("a.log"), dir_.file("a.log")});
    EXPECT_EQ(same.status, 0) << same.out;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// --compare OLD NEW: each log's last run per model, paired by run id.

// A night of four models under FOLDER; p50 of the model named slow is 1300.
std::string four_models(const std::string& folder, const std::string& slow = "", double p50 = 1000,
                        long tid = 300) {
    std::string log;
    const char* models[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const char* model : models) {
        // tid++ gives each model's run its own thread id. Paths are folder/model, so the base name
        // is what pairs models across folders.
        log += night(with(model == slow ? 1300 : p50, 2000, 400, folder + "/" + model), tid++);
    }
    return log;
}

TEST_F(BaselineTest, CompareJudgesEveryModelsLastRunPairedByBaseName) {
    // OLD's earlier night was slower: judged against it, b.txt would pass.
    put("old.log", four_models("/lab/A", "", 2000, 300) + four_models("/lab/A", "", 1000, 400));
    put("new.log", four_models("/lab/B", "b.txt", 1000, 500));
    const CliResult r = cli(
        {"--compare", dir_.file("old.log"), dir_.file("new.log"), "--json", dir_.file("r.json")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Paired by base name, /lab/A/b.txt and /lab/B/b.txt count as the same model.
    EXPECT_EQ(r.out.find("different model"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("compare: b.txt: inference p50 is 30.0 % worse, more than the 10.0 % "
                         "allowed"),
              std::string::npos)
        << r.out;
    const auto runs =
        kra_report_test::Json::parse(kra_test_support::read_file(dir_.file("r.json")))["runs"];
    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& p50 = runs[i]["baseline"][0];
        ASSERT_EQ(p50["name"], "vs_baseline_infer_us_p50") << runs[i].dump();
        // Each pair compares against one OLD run, so the baseline median is that run's p50.
        EXPECT_EQ(p50["baseline_runs"], 1);
        EXPECT_EQ(p50["baseline_median"], 1000);
        EXPECT_EQ(p50["result"], i == 1 ? "fail" : "pass") << p50.dump();
        // Frames per second keep --compare's own default: not gated.
        EXPECT_EQ(runs[i]["baseline"][2]["limit_pct"], nullptr);
    }
}

TEST_F(BaselineTest, CompareReportsModelsOnlyOneSideHas) {
    put("old.log",
        night(with(1000, 2000, 400, "a.txt"), 1) + night(with(1000, 2000, 400, "z.txt"), 2));
    put("new.log",
        night(with(1000, 2000, 400, "a.txt"), 3) + night(with(1000, 2000, 400, "n.txt"), 4));
    const CliResult r = cli({"--compare", dir_.file("old.log"), dir_.file("new.log")});
    // Models found on only one side are reported without failing the comparison.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("compare: n.txt: no run of n.txt in OLD, nothing to compare\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("compare: z.txt of OLD has no run in NEW\n"), std::string::npos) << r.out;
    // No model in common: a different model, as for a lone run of each.
    put("other.log",
        night(with(1000, 2000, 400, "x.txt"), 5) + night(with(1000, 2000, 400, "y.txt"), 6));
    const CliResult apart =
        cli({"--compare", dir_.file("old.log"), dir_.file("other.log"), "--lava", "-q"});
    // With no model in common, the lone-model pairing fails with a single vs_baseline signal.
    EXPECT_EQ(apart.status, 1) << apart.out;
    EXPECT_NE(apart.out.find("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=x.txt_vs_baseline RESULT=fail>"),
              std::string::npos)
        << apart.out;
}

struct VersionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Text that must appear in the standard output.
    const char* says;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompareVersions : public BaselineTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(CompareVersions, ADriverChangeIsReportedAndFailsOnlyWithSame) {
    Night upgraded;
    upgraded.umd = "1.5.0";
    std::vector<std::string> args = {"--compare", put("old.log", night(Night())),
                                     put("new.log", night(upgraded)), "--lava"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
    // The LAVA driver result follows the exit status: pass for 0, fail otherwise.
    EXPECT_NE(r.out.find(std::string("TEST_CASE_ID=det.txt_vs_baseline_driver RESULT=") +
                         (GetParam().status == 0 ? "pass" : "fail")),
              std::string::npos)
        << r.out;
}

// By default the UMD change is only reported. --allow-different keeps it reported. --same BUILD
// ignores it and judges the figures. --same DRIVER makes it a failure.
const VersionCase kVersionCases[] = {
    {"Reported",
     {},
     0,
     "compare: different UMD version: OLD 1.4.2, NEW 1.5.0 (reported; --same DRIVER to fail on "
     "it)\ncompare: OLD"},
    {"AllowedAsBefore", {"--allow-different"}, 0, "(reported; --same DRIVER to fail on it)"},
    {"SameBuildOnly", {"--same", "BUILD"}, 0, "no regression beyond 10.0 %"},
    {"SameDriver", {"--same", "DRIVER"}, 1, "NEW 1.5.0 (--same DRIVER: a failure)"},
};
INSTANTIATE_TEST_SUITE_P(Table, CompareVersions, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each output carries the compared figures, read back by its own consumer.
TEST_F(BaselineTest, CompareWritesItsResultsIntoEveryOutput) {
    // NEW's c.txt has a p50 of 1300 against 1000, so it alone fails, at +30.0 %. The four models
    // keep the order a, b, c, d in every output, which makes runs[2] c.txt.
    put("old.log", four_models("A"));
    put("new.log", four_models("B", "c.txt"));
    const CliResult r = cli({"--compare", dir_.file("old.log"), dir_.file("new.log"), "--json",
                             dir_.file("r.json"), "--junit", dir_.file("r.xml"), "--tap",
                             dir_.file("r.tap"), "--html", dir_.file("r.html"), "--lava"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The standard output is the console that LAVA's own signal parser reads.
    put("console.txt", r.out);
    int status = 0;
    const std::string lava = kra_report_test::lava_signals(dir_, dir_.file("console.txt"), &status);
    ASSERT_EQ(status, 0) << lava;
    for (const char* model : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        const std::string p50 = std::string(model) + "_vs_baseline_infer_us_p50 ";
        EXPECT_NE(lava.find(p50 + (model[0] == 'c' ? "fail 30.0 %" : "pass 0.0 %")),
                  std::string::npos)
            << model << "\n"
            << lava;
    }
    // JUnit suites are named after their model, so each line reads model|result for the p50 case.
    put("read.py", R"py(
import sys
from junitparser import JUnitXml, Failure
for suite in JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        if case.name == "vs_baseline_infer_us_p50":
            failed = any(isinstance(x, Failure) for x in case.result)
            print("%s|%s" % (suite.name, "fail" if failed else "pass"))
)py");
    const std::string junit = kra_report_test::command_output(
        "/usr/bin/python3 '" + dir_.file("read.py") + "' '" + dir_.file("r.xml") + "'", &status);
    ASSERT_EQ(status, 0) << junit;
    EXPECT_EQ(junit, "a.txt|pass\nb.txt|pass\nc.txt|fail\nd.txt|pass\n");
    const std::string tap = kra_report_test::tap_by_perl(dir_, {dir_.file("r.tap")}, &status);
    ASSERT_EQ(status, 0) << tap;
    const auto parsed = kra_report_test::Json::parse(tap);
    EXPECT_EQ(parsed["planned"], parsed["tests"]);
    EXPECT_TRUE(parsed["parse_errors"].empty()) << tap;
    const std::string tap_text = kra_test_support::read_file(dir_.file("r.tap"));
    EXPECT_NE(tap_text.find("not ok"), std::string::npos);
    EXPECT_NE(tap_text.find(" - c.txt vs_baseline_infer_us_p50"), std::string::npos) << tap_text;
    const auto json =
        kra_report_test::Json::parse(kra_test_support::read_file(dir_.file("r.json")));
    ASSERT_EQ(json["runs"].size(), 4u);
    EXPECT_EQ(json["runs"][2]["baseline"][0]["change_pct"], 30.0);
    EXPECT_NE(kra_test_support::read_file(dir_.file("r.html"))
                  .find("<td class=\"fail\">vs_baseline_infer_us_p50"),
              std::string::npos);
}

}  // namespace

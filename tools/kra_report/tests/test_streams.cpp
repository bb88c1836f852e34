// Record streams, each against the part of kra_report's JSON it is about.
#include <functional>

#include "report_support.h"

namespace {

using kra_report_test::Json;
using kra_report_test::Stream;

constexpr int64_t kBase = (14 * 3600 + 7 * 60 + 9) * 1000000LL;  // 14:07:09 on day 0

struct StreamCase {
    const char* name;
    std::function<std::string()> log;
    const char* expected;  // JSON: every key named must match
};

std::string interleave(const std::string& a, const std::string& b) {
    std::istringstream la(a), lb(b);
    std::string out, x, y;
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
        if ((more_a = static_cast<bool>(std::getline(la, x)))) out += x + "\n";
        if ((more_b = static_cast<bool>(std::getline(lb, y)))) out += y + "\n";
    }
    return out;
}

const StreamCase kCases[] = {
    {"PassingRun",
     [] { return Stream().passing_run(3).text(); },
     R"j({"status": 0, "foreign_lines": 0, "runs": [{
         "verdict": "pass", "model": "m.zel", "umd_version": "1.4.2", "kmd_version": "5.10.0",
         "build_version": "2a5f01", "stopped_by": "none", "first_failure": null, "run_failure": null,
         "frames": {"planned": 3, "run": 3, "passed": 3, "failed": 0, "unchecked": 0,
                    "second_round_passed": 0},
         "frames_per_s": 7142.9,
         "latency_us": {"frame_period": {"count": 2, "min": 140, "p50": 140, "max": 140, "exact": true},
                        "inference": {"count": 3, "min": 50, "mean": 50.0, "p99_9": 50, "max": 50},
                        "check": {"count": 3, "min": 60, "max": 60}},
         "outputs": [{"index": 0, "verdict": "pass", "passed": 3, "failed": 0},
                     {"index": 1, "verdict": "pass", "passed": 3, "failed": 0}],
         "frame_rows": [
           {"frame": 0, "period_us": 140, "inference_us": 50, "check_us": 60, "verdict": "pass",
            "second_round": false, "outputs": ["pass", "pass"]},
           {"frame": 1, "period_us": 140},
           {"frame": 2, "period_us": null, "inference_us": 50}]}]})j"},

    {"QuietFailureInMiddleFrame",
     [] {
         return Stream().setup(3).frame(0).frame(1, 2, {-1, 7}).frame(2).release()
             .summary(false, "passed=2 failed=1 stopped_by=none").text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "stopped_by": "none", "run_failure": null,
         "frames": {"run": 3, "passed": 2, "failed": 1},
         "first_failure": {"frame": 1, "output": 1, "byte": 7},
         "outputs": [{"passed": 3, "failed": 0},
                     {"verdict": "fail", "passed": 2, "failed": 1, "failing_frames": [1],
                      "first_failed_frame": 1, "first_failed_byte": 7}],
         "frame_rows": [{"verdict": "pass"}, {"verdict": "fail", "outputs": ["pass", "fail"]},
                        {"verdict": "pass"}]}]})j"},

    {"VerboseFlakyFramePassesSecondRound",
     [] {
         return Stream().setup(3).frame(0).frame(1, 2, {-1, 3}).second_round(2, {}).frame(2)
             .release().summary(true, "passed=3 failed=0 second_round_passed=1").text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "first_failure": null,
         "frames": {"passed": 3, "failed": 0, "second_round_passed": 1},
         "outputs": [{"passed": 3, "second_round_passed": 0},
                     {"passed": 3, "failed": 0, "second_round_passed": 1}],
         "frame_rows": [{"second_round": false}, {"second_round": true, "verdict": "pass"},
                        {"second_round": false}]}]})j"},

    {"VerboseSecondRoundFailsAndBreaks",
     [] {
         return Stream().setup(3).frame(0, 2, {5}).second_round(2, {5})
             .info("ERROR check result twice, BREAK loop now!!!").release()
             .summary(false, "passed=0 failed=1 stopped_by=second_round").text();
     },
     R"j({"runs": [{"verdict": "fail", "stopped_by": "second_round", "run_failure": null,
         "frames": {"planned": 3, "run": 1, "passed": 0, "failed": 1},
         "first_failure": {"frame": 0, "output": 0, "byte": 5},
         "outputs": [{"failed": 1, "first_failed_byte": 5}, {"passed": 1}]}]})j"},

    {"BothRoundsFailTheFirstRoundCounts",
     [] {
         return Stream().setup(3).frame(0, 2, {5}).second_round(2, {-1, 9})
             .info("ERROR check result twice, BREAK loop now!!!").release()
             .summary(false, "passed=0 failed=1 first_failed_frame=0 first_failed_output=0 "
                             "first_failed_byte=5 stopped_by=second_round").text();
     },
     R"j({"runs": [{"verdict": "fail", "first_failure": {"frame": 0, "output": 0, "byte": 5},
         "outputs": [{"passed": 1, "failed": 0}, {"failed": 1, "first_failed_byte": 9}],
         "frame_rows": [{"verdict": "fail", "second_round": true, "outputs": ["pass", "fail"]}]}]})j"},

    {"GoldenFileTooShort",
     [] {
         Stream s;
         s.setup(1).info("Frame #0").info("load input tensor 0 from in0.bin (1/1)")
             .info("kra_finish_job success");
         s.info("get output tensor 0 success (1/2)").info("Saved output tensor 0 to ./o0.bin")
             .info("get output tensor 1 success (2/2)").info("Saved output tensor 1 to ./o1.bin")
             .err("gt file length (0x10) < output tensor size!");
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1},
         "first_failure": {"frame": 0, "output": 0, "byte": null},
         "outputs": [{"failed": 1, "first_failed_byte": null}, {"failed": 0, "unchecked": 1}],
         "error_records": 0}]})j"},

    {"FewerGoldenFilesThanOutputs",
     [] {
         Stream s;
         s.setup(1).info("Frame #0").info("kra_finish_job success")
             .info("get output tensor 0 success (1/2)").info("Saved output tensor 0 to ./o0.bin")
             .info("get output tensor 1 success (2/2)").info("Saved output tensor 1 to ./o1.bin")
             .err("gt file count (1) < output tensor count (2)!");
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1}, "error_records": 0,
         "first_failure": {"frame": 0, "output": 1, "byte": null},
         "outputs": [{"failed": 0, "unchecked": 1}, {"failed": 1, "first_failed_byte": null}]}]})j"},

    {"OutputCountDiffersFromDescriptors",
     [] {
         Stream s;
         s.setup(1).info("Frame #0").info("kra_finish_job success")
             .err("output data count (3) != benchmark tensor count (2)!");
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1},
         "first_failure": {"frame": 0, "output": null, "byte": null}}]})j"},

    {"ModelLoadFails",
     [] {
         return Stream().info("kra_init_context success").info("Driver UMD: a, KMD: b")
             .err("kra_load_graph_helper: no such model (m.zel)").info("kra_deinit_ctx success")
             .summary(false, "frames=0 planned=0 stopped_by=kra_load_graph_helper").text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "stopped_by": "kra_load_graph_helper",
         "run_failure": "stopped by kra_load_graph_helper (kra_load_graph_helper: no such model (m.zel))",
         "frames": {"planned": null, "run": 0}, "outputs": [], "model": null,
         "error_records": 1, "errors": [{"at": "log:3", "message": "kra_load_graph_helper: no such model (m.zel)"}],
         "latency_us": {"inference": {"count": 0, "min": null, "p50": null}},
         "frames_per_s": null}]})j"},

    {"InferenceFailsMidRun",
     [] {
         return Stream().setup(5).frame(0).info("Frame #1").info("load input tensor 0 from in0.bin (1/2)")
             .err("kra_finish_job: device lost").release()
             .summary(false, "frames=2 passed=1 failed=0 stopped_by=kra_finish_job").text();
     },
     R"j({"runs": [{"verdict": "fail", "stopped_by": "kra_finish_job",
         "frames": {"run": 2, "passed": 1, "failed": 0, "unchecked": 1},
         "frame_rows": [{"verdict": "pass"}, {"frame": 1, "verdict": "none", "inference_us": null,
                         "outputs": ["none", "none"]}]}]})j"},

    {"ConfigFailureLetsTheRunGoOn",
     [] {
         Stream s;
         s.info("kra_init_context success").info("kra_create_job success")
             .err("kra_config_job: bad dump options").info("frame count is : 1");
         return s.frame(0).release().summary(true, "passed=1 failed=0 stopped_by=none").text();
     },
     R"j({"runs": [{"verdict": "pass", "run_failure": null, "errors_run_went_on": 1,
         "error_records": 1, "stopped_by": "none"}]})j"},

    {"TwoRunsInOneFile",
     [] {
         return Stream(100).passing_run(2).text() +
                Stream(200, kBase + 5000000).setup(2).frame(0).frame(1, 2, {0}).release()
                    .summary(false).text();
     },
     R"j({"status": 1, "runs": [{"index": 1, "thread_id": 100, "verdict": "pass", "source": "log:1"},
                               {"index": 2, "thread_id": 200, "verdict": "fail",
                                "frames": {"failed": 1}}]})j"},

    {"TwoRunsOfOneThreadSplitBySummary",
     [] { return Stream(7).passing_run(1).passing_run(2).text(); },
     R"j({"runs": [{"verdict": "pass", "frames": {"run": 1}}, {"verdict": "pass", "frames": {"run": 2}}]})j"},

    {"RunsOfTwoThreadsInterleaved",
     [] {
         return interleave(Stream(11).passing_run(2).text(), Stream(12).passing_run(2).text());
     },
     R"j({"runs": [{"thread_id": 11, "verdict": "pass", "frames": {"run": 2, "passed": 2},
                   "latency_us": {"inference": {"min": 50, "max": 50}}},
                  {"thread_id": 12, "verdict": "pass", "frames": {"run": 2, "passed": 2}}]})j"},

    {"ForeignLinesAndCrlf",
     [] {
         Stream s;
         s.line("root@board:~# kra_test -b m.zel -i in0.bin -c gt0.bin").line("");
         std::string text = s.text();
         std::istringstream run(Stream().passing_run(2).text());
         std::string line;
         int n = 0;
         while (std::getline(run, line)) {
             text += line + "\r\n";
             if (++n == 8) {
                 text += "[   12.345678] usb 1-1: new high-speed USB device number 2\r\n";
             }
         }
         return text;
     },
     R"j({"foreign_lines": 3, "status": 0,
         "runs": [{"verdict": "pass", "model": "m.zel", "source": "log:3",
                   "summary": {"result": "PASS", "stopped_by": "none"},
                   "frames": {"run": 2, "passed": 2}}]})j"},

    {"FirstLineCutInTheMiddle",
     [] {
         return std::string("07:09:4711 [Info] <4242>  kra_init_context success\n") +
                Stream().passing_run(1).text();
     },
     R"j({"foreign_lines": 1, "records": 20, "runs": [{"verdict": "pass", "source": "log:2"}]})j"},

    {"RunCutShort",
     [] {
         const std::string whole = Stream().setup(5).frame(0).frame(1).text();
         // Cut in the middle of the last record.
         return whole.substr(0, whole.size() - 20);
     },
     R"j({"status": 1, "runs": [{"verdict": "incomplete", "summary": null, "stopped_by": null,
         "run_failure": "incomplete: no summary record, the log ends before the run does",
         "frames": {"planned": 5, "run": 2, "passed": 1, "unchecked": 1}}]})j"},

    {"MicrosecondsOfOneAndSixDigits",
     [] {
         // Frame #0 at 14:07:09:999985, the second input at 14:07:10:5.
         return Stream(4242, kBase + 999985 - 60).setup(2).frame(0).frame(1).release()
             .summary(true).text();
     },
     R"j({"runs": [{"verdict": "pass", "start_time": "2026-03-05 14:07:09:999925",
         "latency_us": {"inference": {"min": 50, "max": 50},
                        "frame_period": {"min": 140, "max": 140}},
         "frame_rows": [{"inference_us": 50, "period_us": 140}, {"inference_us": 50}]}]})j"},

    {"TimeStampGoesBackwards",
     [] {
         return Stream().setup(3).frame(0).wait(-1000000).frame(1).frame(2).release().summary(true).text();
     },
     R"j({"runs": [{"verdict": "pass", "clock_backwards": 1,
         "latency_us": {"frame_period": {"count": 1, "min": 140, "max": 140},
                        "inference": {"count": 3, "min": 50, "max": 50}},
         "frame_rows": [{"period_us": null}, {"period_us": 140}, {"period_us": null}]}]})j"},

    {"RunOverMidnight",
     [] {
         return Stream(4242, 86400000000LL - 40 - 60).setup(2).frame(0).frame(1).release()
             .summary(true).text();
     },
     R"j({"runs": [{"verdict": "pass", "clock_backwards": 0, "end_time": "2026-03-06 00:00:00:270",
         "latency_us": {"inference": {"min": 50, "max": 50}, "frame_period": {"min": 140}}}]})j"},

    {"SummarySaysPassButAFrameFailed",
     [] {
         return Stream().setup(2).frame(0, 1, {9}).frame(1, 1).release().summary(true, "passed=1 failed=1").text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "frames": {"failed": 1},
         "notes": [{"at": "log:25",
                    "text": "the summary says PASS but frames failed their check: reported as fail"}]}]})j"},

    {"SummaryCountsDifferFromTheRecords",
     [] { return Stream().setup(1).frame(0).release().summary(true, "passed=2 failed=0").text(); },
     R"j({"runs": [{"verdict": "pass",
         "notes": [{"text": "the summary counts passed=2 failed=0, the records show passed=1 failed=0 (lines lost?)"}]}]})j"},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RecordStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RecordStreams, GiveTheExpectedJson) {
    const StreamCase& c = GetParam();
    const Json actual = kra_report_test::json_of(c.log());
    const Json expected = Json::parse(c.expected);
    const std::string where = kra_report_test::mismatch(expected, actual);
    EXPECT_EQ(where, "") << actual.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordStreams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Streaming keeps no rows and estimates the percentiles; the counts stay exact.
TEST(RecordStreams, WithoutFramesTheFiguresAreStreamedEstimates) {
    const std::string log = Stream().passing_run(3).text();
    const Json j = kra_report_test::json_of(log, false);
    const Json& run = j["runs"][0];
    EXPECT_FALSE(run.contains("frame_rows"));
    EXPECT_EQ(run["latency_us"]["inference"]["exact"], false);
    EXPECT_EQ(run["latency_us"]["inference"]["count"], 3);
    EXPECT_EQ(run["latency_us"]["inference"]["max"], 50);
    EXPECT_EQ(run["frames"]["passed"], 3);
}

}  // namespace

// Record streams, each against the part of kra_report's JSON it is about.
#include <functional>

#include "consumers.h"
#include "report_support.h"

namespace kr = kra_records;

namespace {

using kra_report_test::Json;
using kra_report_test::Stream;

// Microseconds since midnight: (14 × 3600 + 7 × 60 + 9) = 50829 s, times 1,000,000. It is passed
// as the second Stream argument, which sets the time of the stream's first record, for cases that
// need a known clock.
constexpr int64_t kBase = (14 * 3600 + 7 * 60 + 9) * 1000000LL;  // 14:07:09 on day 0

// A quiet run of an older kra_test: no latency records, the summary's figures only.
std::string summary_only_run() {
    // Planned 50 frames, no frame records at all, and a summary that carries every inference
    // figure. It is shared by QuietRunWithItsSummaryOnly and the text-report test below, so both
    // read the same figures: count 50 from frames=50, min 30, mean 44, p50 41, p90 50, p99 60,
    // p99.9 and max 90, slowest frame 9.
    return Stream()
        .setup(50)
        .release()
        .summary(true,
                 "frames=50 passed=50 failed=0 stopped_by=none records=quiet "
                 "infer_us_p50=41 infer_us_p99=60 infer_us_max=90 infer_us_min=30 "
                 "infer_us_mean=44 infer_us_p90=50 infer_us_p999=90 infer_us_max_frame=9")
        .text();
}

// One table row: a name, a builder for the log text, and the partial JSON the report must contain.
// The name also becomes the gtest parameter name and a TAP file name, so it must be a unique
// identifier of letters, digits and underscores.
struct StreamCase {
    const char* name;
    // A builder rather than a fixed string, so each test builds the log fresh; the TAP test calls
    // it twice for every case.
    std::function<std::string()> log;
    const char* expected;  // JSON: every key named must match
};

// Alternates lines: one from a, then one from b, each round, until both inputs run out. Once the
// shorter input ends, the longer one goes on alone. Every line written gets a "\n", even a last
// line that had none. Example: a = "1\n2\n3\n" and b = "x\n" give "1\nx\n2\n3\n".
// RunsOfTwoThreadsInterleaved uses this to mix two threads' records line by line.
std::string interleave(const std::string& a, const std::string& b) {
    std::istringstream la(a), lb(b);
    std::string out, x, y;
    bool more_a = true, more_b = true;
    while (more_a || more_b) {
        // The assignment keeps whether this read succeeded, so the loop condition sees when a
        // stream is exhausted; later getline calls on an ended stream keep failing and add
        // nothing.
        if ((more_a = static_cast<bool>(std::getline(la, x))))
            out += x + "\n";
        if ((more_b = static_cast<bool>(std::getline(lb, y))))
            out += y + "\n";
    }
    return out;
}

// Each case's log is turned into the report's JSON, and the expected object is matched as a
// pattern: only the keys it names are checked. In PassingRun, frames_per_s 7142.9 is 1,000,000 /
// 140, one frame per 140 µs frame period. The period count is 2 for 3 frames because the last
// frame has no successor, which is why its row's period_us is null.
const StreamCase kCases[] = {
    {"PassingRun", [] { return Stream().passing_run(3).text(); },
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
         // The byte list gives, per output, the first differing byte, with -1 for a match. Frame 1
         // passes output 0 and fails output 1 at byte 7, so the first failure is frame 1, output
         // 1, byte 7. Output 0 still counts 3 passes.
         return Stream()
             .setup(3)
             .frame(0)
             .frame(1, 2, {-1, 7})
             .frame(2)
             .release()
             .summary(false, "passed=2 failed=1 stopped_by=none")
             .text();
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
         // Frame 1 fails output 1 at byte 3, then a second round with an empty list passes both
         // outputs. The frame therefore counts as passed, both frames.second_round_passed and
         // output 1's second_round_passed become 1, and the status stays 0.
         return Stream()
             .setup(3)
             .frame(0)
             .frame(1, 2, {-1, 3})
             .second_round(2, {})
             .frame(2)
             .release()
             .summary(true, "passed=3 failed=0 second_round_passed=1")
             .text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "first_failure": null,
         "frames": {"passed": 3, "failed": 0, "second_round_passed": 1},
         "outputs": [{"passed": 3, "second_round_passed": 0},
                     {"passed": 3, "failed": 0, "second_round_passed": 1}],
         "frame_rows": [{"second_round": false}, {"second_round": true, "verdict": "pass"},
                        {"second_round": false}]}]})j"},

    {"VerboseSecondRoundFailsAndBreaks",
     [] {
         // An output missing from a list passes: {5} fails output 0 only. The second round fails
         // the same way, and kSecondRoundFailed ends the run after 1 of 3 planned frames, with
         // stopped_by "second_round" and no run_failure text.
         return Stream()
             .setup(3)
             .frame(0, 2, {5})
             .second_round(2, {5})
             .put(kr::kSecondRoundFailed)
             .release()
             .summary(false, "passed=0 failed=1 stopped_by=second_round")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "stopped_by": "second_round", "run_failure": null,
         "frames": {"planned": 3, "run": 1, "passed": 0, "failed": 1},
         "first_failure": {"frame": 0, "output": 0, "byte": 5},
         "outputs": [{"failed": 1, "first_failed_byte": 5}, {"passed": 1}]}]})j"},

    {"BothRoundsFailTheFirstRoundCounts",
     [] {
         // The two rounds fail different outputs. first_failure keeps the first round's frame 0,
         // output 0, byte 5, while the per-output counts and the row follow the second round:
         // output 0 passes and output 1 fails at byte 9.
         return Stream()
             .setup(3)
             .frame(0, 2, {5})
             .second_round(2, {-1, 9})
             .put(kr::kSecondRoundFailed)
             .release()
             .summary(false,
                      "passed=0 failed=1 first_failed_frame=0 first_failed_output=0 "
                      "first_failed_byte=5 stopped_by=second_round")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "first_failure": {"frame": 0, "output": 0, "byte": 5},
         "outputs": [{"passed": 1, "failed": 0}, {"failed": 1, "first_failed_byte": 9}],
         "frame_rows": [{"verdict": "fail", "second_round": true, "outputs": ["pass", "fail"]}]}]})j"},

    {"GoldenFileTooShort",
     [] {
         // Built record by record, so the golden-too-short record can come after both outputs were
         // fetched and saved. The expected JSON fails output 0 with a null byte, leaves output 1
         // unchecked, and counts no error record.
         Stream s;
         s.setup(1)
             .put(kr::kFrame, 0U)
             .put(kr::kLoadedInput, 0, "in0.bin", 1U, 1U)
             .put(kr::kFinishJobSuccess);
         // The kGoldenTooShort argument is passed as given; the expected JSON takes no number from
         // it.
         s.put(kr::kGotOutput, 0U, 1U, 2U)
             .put(kr::kSavedOutput, 0U, "./o0.bin")
             .put(kr::kGotOutput, 1U, 2U, 2U)
             .put(kr::kSavedOutput, 1U, "./o1.bin")
             .put(kr::kGoldenTooShort, 0x10U);
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1},
         "first_failure": {"frame": 0, "output": 0, "byte": null},
         "outputs": [{"failed": 1, "first_failed_byte": null}, {"failed": 0, "unchecked": 1}],
         "error_records": 0}]})j"},

    {"FewerGoldenFilesThanOutputs",
     [] {
         // kTooFewGoldens fails output 1 with a null byte and leaves output 0 unchecked. The first
         // failure names output 1 even though output 0 comes first.
         Stream s;
         s.setup(1)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kGotOutput, 0U, 1U, 2U)
             .put(kr::kSavedOutput, 0U, "./o0.bin")
             .put(kr::kGotOutput, 1U, 2U, 2U)
             .put(kr::kSavedOutput, 1U, "./o1.bin")
             .put(kr::kTooFewGoldens, 1UL, 2UL);
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1}, "error_records": 0,
         "first_failure": {"frame": 0, "output": 1, "byte": null},
         "outputs": [{"failed": 0, "unchecked": 1}, {"failed": 1, "first_failed_byte": null}]}]})j"},

    {"OutputCountDiffersFromDescriptors",
     [] {
         // A count mismatch fails the frame without naming any output or byte: both are null in
         // first_failure.
         Stream s;
         s.setup(1)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kOutputCountMismatch, 3UL, 2UL);
         return s.release().summary(false, "failed=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "frames": {"failed": 1},
         "first_failure": {"frame": 0, "output": null, "byte": null}}]})j"},

    {"ModelLoadFails",
     [] {
         // No setup or frames. The error's "at" is "log:3" because the failed load is the third
         // line of the log. The model stays null since the load failed, planned is null despite
         // the summary's planned=0, and empty latency gives count 0 with null figures and a null
         // frames_per_s.
         return Stream()
             .put(kr::kInitContextSuccess)
             .put(kr::kDriverVersions, "a", "b")
             .put(kr::kLoadGraphFailed, "no such model", "m.zel")
             .put(kr::kDeinitCtxSuccess)
             .summary(false, "frames=0 planned=0 stopped_by=kra_load_graph_helper")
             .text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "stopped_by": "kra_load_graph_helper",
         "run_failure": "stopped by kra_load_graph_helper (kra_load_graph_helper: no such model (m.zel))",
         "frames": {"planned": null, "run": 0}, "outputs": [], "model": null,
         "error_records": 1, "errors": [{"at": "log:3", "message": "kra_load_graph_helper: no such model (m.zel)"}],
         "latency_us": {"inference": {"count": 0, "min": null, "p50": null}},
         "frames_per_s": null}]})j"},

    {"InferenceFailsMidRun",
     [] {
         // Frame 1 loads its input, then the finish-job call fails. Its row has verdict "none", a
         // null inference time and no outputs, so it is counted as run but unchecked rather than
         // failed.
         return Stream()
             .setup(5)
             .frame(0)
             .put(kr::kFrame, 1U)
             .put(kr::kLoadedInput, 0, "in0.bin", 1U, 2U)
             .put(kr::kFailedCall, kr::kFinishJob.name, "device lost")
             .release()
             .summary(false, "frames=2 passed=1 failed=0 stopped_by=kra_finish_job")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "stopped_by": "kra_finish_job",
         "frames": {"run": 2, "passed": 1, "failed": 0, "unchecked": 1},
         "frame_rows": [{"verdict": "pass"}, {"frame": 1, "verdict": "none", "inference_us": null,
                         "outputs": []}]}]})j"},

    // Rows carry the outputs the records checked, not every output a count announced.
    {"OneFetchRecordAnnouncesManyOutputs",
     [] {
         // The single kGotOutput record announces outputs, but no check record follows for either
         // frame, so both rows list no outputs.
         Stream s;
         s.setup(2)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kGotOutput, 0U, 1U, 4096U);
         s.put(kr::kFrame, 1U).put(kr::kFinishJobSuccess);
         return s.release().summary(false).text();
     },
     R"j({"runs": [{"frame_rows": [{"frame": 0, "outputs": []}, {"frame": 1, "outputs": []}]}]})j"},

    {"ConfigFailureLetsTheRunGoOn",
     [] {
         // Built without setup so the config failure lands before the frame count. The run carries
         // on to a pass: the failure is one error record and one error the run went on after, and
         // run_failure stays null.
         Stream s;
         s.put(kr::kInitContextSuccess)
             .put(kr::kLoadGraphSuccess, "m.zel")
             .put(kr::kCreateJobSuccess)
             .put(kr::kFailedCall, kr::kConfigJob.name, "bad dump options")
             .put(kr::kFrameCount, 1);
         // summary(true, ...) here is a passing summary; the error above must not turn it into a
         // fail.
         return s.frame(0).release().summary(true, "passed=1 failed=0 stopped_by=none").text();
     },
     R"j({"runs": [{"verdict": "pass", "run_failure": null, "errors_run_went_on": 1,
         "error_records": 1, "stopped_by": "none"}]})j"},

    {"TwoRunsInOneFile",
     [] {
         // Two streams with different thread ids, the second starting 5 s after kBase, are simply
         // concatenated. The runs are indexed 1 and 2 in file order, the first run's source is
         // log:1, and one failing run makes the file status 1.
         return Stream(100).passing_run(2).text() + Stream(200, kBase + 5000000)
                                                        .setup(2)
                                                        .frame(0)
                                                        .frame(1, 2, {0})
                                                        .release()
                                                        .summary(false)
                                                        .text();
     },
     R"j({"status": 1, "runs": [{"index": 1, "thread_id": 100, "verdict": "pass", "source": "log:1"},
                               {"index": 2, "thread_id": 200, "verdict": "fail",
                                "frames": {"failed": 1}}]})j"},

    {"TwoRunsOfOneThreadSplitBySummary",
     [] { return Stream(7).passing_run(1).passing_run(2).text(); },
     R"j({"runs": [{"verdict": "pass", "frames": {"run": 1}}, {"verdict": "pass", "frames": {"run": 2}}]})j"},

    {"RunsOfTwoThreadsInterleaved",
     [] { return interleave(Stream(11).passing_run(2).text(), Stream(12).passing_run(2).text()); },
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
         // Each line of the run is given a CRLF ending, so the parser must strip the trailing "\r"
         // before reading records.
         while (std::getline(run, line)) {
             text += line + "\r\n";
             // After the run's eighth line, one more foreign line is put inside the run. It must
             // be counted as foreign, making 3 in all, without breaking the run.
             if (++n == 8) {
                 text += "[   12.345678] usb 1-1: new high-speed USB device number 2\r\n";
             }
         }
         return text;
     },
     R"j({"foreign_lines": 3, "status": 0,
         "runs": [{"verdict": "pass", "model": "m.zel", "source": "log:3",
                   "summary": {"result": "PASS", "stopped_by": null},
                   "frames": {"run": 2, "passed": 2}}]})j"},

    {"FirstLineCutInTheMiddle",
     [] {
         // The first line's time stamp is cut short, so it is counted as foreign rather than as a
         // record. The 20 records are passing_run(1)'s, and the run's source is log:2.
         return std::string("07:09:4711 [Info] <4242>  kra_init_context success\n") +
                Stream().passing_run(1).text();
     },
     R"j({"foreign_lines": 1, "records": 20, "runs": [{"verdict": "pass", "source": "log:2"}]})j"},

    {"RunCutShort",
     [] {
         // No release or summary, and the last 20 characters are dropped, so frame 1's last record
         // is broken. Frame 0 passes and frame 1 stays unchecked, giving frames run 2 of 5 planned
         // with verdict "incomplete". The cut assumes the text is longer than 20 characters.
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
         return Stream(4242, kBase + 999985 - 60)
             .setup(2)
             .frame(0)
             .frame(1)
             .release()
             .summary(true)
             .text();
     },
     R"j({"runs": [{"verdict": "pass", "start_time": "2026-03-05 14:07:09:999925",
         "latency_us": {"inference": {"min": 50, "max": 50},
                        "frame_period": {"min": 140, "max": 140}},
         "frame_rows": [{"inference_us": 50, "period_us": 140}, {"inference_us": 50}]}]})j"},

    {"TimeStampGoesBackwards",
     [] {
         // wait(-1000000) moves the clock back one second between frame 0 and frame 1. Only frame
         // 1's period to frame 2 is measured (count 1, 140 µs); frame 0's period crosses the
         // backward step and is null, as is the last frame's. clock_backwards counts the one step.
         return Stream()
             .setup(3)
             .frame(0)
             .wait(-1000000)
             .frame(1)
             .frame(2)
             .release()
             .summary(true)
             .text();
     },
     R"j({"runs": [{"verdict": "pass", "clock_backwards": 1,
         "latency_us": {"frame_period": {"count": 1, "min": 140, "max": 140},
                        "inference": {"count": 3, "min": 50, "max": 50}},
         "frame_rows": [{"period_us": null}, {"period_us": 140}, {"period_us": null}]}]})j"},

    {"RunOverMidnight",
     [] {
         // 86400000000 µs is 24 hours, so the run starts 100 µs before midnight. Crossing midnight
         // must not count as the clock going backwards, and the end time falls on the next day.
         return Stream(4242, 86400000000LL - 40 - 60)
             .setup(2)
             .frame(0)
             .frame(1)
             .release()
             .summary(true)
             .text();
     },
     R"j({"runs": [{"verdict": "pass", "clock_backwards": 0, "end_time": "2026-03-06 00:00:00:270",
         "latency_us": {"inference": {"min": 50, "max": 50}, "frame_period": {"min": 140}}}]})j"},

    {"SummarySaysPassButAFrameFailed",
     [] {
         return Stream()
             .setup(2)
             .frame(0, 1, {9})
             .frame(1, 1)
             .release()
             .summary(true, "passed=1 failed=1")
             .text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "frames": {"failed": 1},
         "notes": [{"at": "log:25",
                    "text": "the summary says PASS but frames failed their check: reported as fail"}]}]})j"},

    {"SummaryCountsDifferFromTheRecords",
     [] { return Stream().setup(1).frame(0).release().summary(true, "passed=2 failed=0").text(); },
     R"j({"status": 1, "runs": [{"verdict": "fail", "summary_agrees": false,
         "run_failure": "the summary and the records disagree on the frames",
         "notes": [{"text": "the summary counts frames=1 passed=2 failed=0, the records show frames=1 passed=1 failed=0 (lines lost?): reported as fail"}]}]})j"},

    {"ALoneSummaryLineDoesNotPass",
     [] {
         // The log holds nothing but a summary record claiming 1000 passed frames. Against records
         // that show 0 frames it does not agree, so the run fails.
         return Stream()
             .put(kr::kSummary,
                  "result=PASS frames=1000 planned=1000 passed=1000 failed=0 stopped_by=none")
             .text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "summary_agrees": false,
         "frames": {"run": 0, "passed": 0}}]})j"},

    {"ThreeRecordedFramesAgainstAThousand",
     [] {
         // Three recorded frames against a summary of 1000 is a disagreement, and the run fails
         // even though every recorded frame passed.
         return Stream()
             .setup(3)
             .frame(0)
             .frame(1)
             .frame(2)
             .release()
             .summary(true, "frames=1000 passed=1000 failed=0 stopped_by=none")
             .text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "summary_agrees": false, "frames": {"run": 3}}]})j"},

    {"SummaryWithoutItsCountsDoesNotPass",
     [] { return Stream().setup(1).frame(0).release().put(kr::kSummary, "result=PASS").text(); },
     R"j({"runs": [{"verdict": "fail", "summary_agrees": false}]})j"},

    // The summary's values typed; its figures are what the run publishes.
    {"SummaryValuesAreTypedAndItsFiguresPublished",
     [] {
         // The text is passed as given, with none for frames=. The expected JSON types each value:
         // "none" becomes null, numbers become numbers, and words such as "failed" and "all" stay
         // strings. The summary's figures (5235.6 frames/s, p50 41) are the published ones.
         // log_figures keep the log's own values: 7142.9 from the 140 µs period and p50 50, the
         // same 50 that latency_us shows.
         return Stream()
             .setup(3)
             .frame(0)
             .frame(1)
             .frame(2)
             .release()
             .summary(true,
                      "planned=3 second_round_passed=0 first_failed_frame=none stopped_by=none "
                      "runtime_errors=0 elapsed_s=0.191 frames_per_s=5235.6 infer_us_p50=41 "
                      "infer_us_p99=60 infer_us_max=75 warmup=2 dumps=failed records=all kept=0 "
                      "infer_us_min=39 infer_us_mean=42")
             .text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "summary_agrees": true,
         "summary": {"result": "PASS", "frames": 3, "first_failed_frame": null, "elapsed_s": 0.191,
                     "frames_per_s": 5235.6, "infer_us_p50": 41, "warmup": 2, "dumps": "failed",
                     "records": "all", "stopped_by": null, "infer_us_mean": 42},
         "frames_per_s": 5235.6,
         "figures": {"from": "summary", "frames_per_s": 5235.6, "infer_us_p50": 41, "infer_us_p99": 60},
         "log_figures": {"from": "log", "frames_per_s": 7142.9, "infer_us_p50": 50, "infer_us_p99": 50},
         "latency_us": {"inference": {"p50": 50}}}]})j"},

    // A fault the run goes on after, then the one that stops it: the second is named.
    {"TheRecordThatStoppedTheRunIsNamed",
     [] {
         // The config failure is an error the run goes on after. The finish-job failure is the one
         // that stops it, so run_failure quotes that second message in full.
         return Stream()
             .setup(3)
             .put(kr::kFailedCall, kr::kConfigJob.name, "injected fault 0x2001")
             .frame(0)
             .put(kr::kFrame, 1U)
             .put(kr::kFailedCall, kr::kFinishJob.name,
                  "injected fault 0x1003 in kra_job_infer_sync (call 2)")
             .release()
             .summary(false, "stopped_by=kra_finish_job")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "stopped_by": "kra_finish_job",
         "run_failure": "stopped by kra_finish_job (kra_finish_job: injected fault 0x1003 in kra_job_infer_sync (call 2))"}]})j"},

    {"StoppedByASignalNamesNoErrorRecord",
     [] {
         // stopped_by names a signal rather than a call, so run_failure is only "stopped by
         // SIGTERM" and does not borrow the earlier config error.
         return Stream()
             .setup(3)
             .put(kr::kFailedCall, kr::kConfigJob.name, "injected fault 0x2001")
             .frame(0)
             .release()
             .summary(false, "stopped_by=SIGTERM")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "run_failure": "stopped by SIGTERM"}]})j"},

    {"WarmUpProgressAndKeptOutputs",
     [] {
         Stream s;
         // Warm-up of 5 frames in 0.012 s appears as the run's warmup object.
         s.setup(4).put(kr::kWarmupStart, 5U).put(kr::kWarmupDone, 5U, 0.012);
         // Frame 1 fails output 1 at byte 7, which becomes the run's single failure.
         s.frame(0).frame(1, 2, {-1, 7});
         // Both outputs of frame 1 are kept. Only output 1 failed, so the expected JSON gives a
         // kra_diff command for that output alone.
         s.put(kr::kKeptOutput, 0U, 1U, "out/Failed_frame1_dump_0.bin", "none");
         s.put(kr::kKeptOutput, 1U, 1U, "out/Failed_frame1_dump_1.bin", "none");
         // The first five arguments appear as last_progress: frames 2, passed 1, failed 1, elapsed
         // 0.002 s, 1000.0 frames/s. The last four match the interval fields frames, p50, p99 and
         // max shown in QuietRunWithLatencyRecords.
         s.put(kr::kProgress, 2U, 1U, 1U, 0.002, 1000.0, 2U, 0ULL, 0ULL, 0ULL);
         s.frame(2).frame(3).release();
         // Frames 2 and 3 pass after the progress record, giving 4 run with 3 passed and 1 failed,
         // which agrees with the summary.
         return s.summary(false, "stopped_by=none warmup=5 kept=1").text();
     },
     R"j({"runs": [{"verdict": "fail", "summary_agrees": true,
         "warmup": {"frames": 5, "seconds": 0.012}, "progress_records": 1,
         "last_progress": {"frames": 2, "passed": 1, "failed": 1, "elapsed_s": 0.002, "frames_per_s": 1000.0},
         "frames": {"run": 4, "passed": 3, "failed": 1},
         "outputs": [{"failed": 0, "kept": [{"frame": 1, "path": "out/Failed_frame1_dump_0.bin"}]},
                     {"failed": 1, "kept": [{"frame": 1, "path": "out/Failed_frame1_dump_1.bin",
                       "kra_diff": "kra_diff 'out/Failed_frame1_dump_1.bin' <golden file of output 1>"}]}]}]})j"},

    // A run that rides through runtime errors writes the errors' count on
    // its progress records; they are progress records all the same.
    {"ProgressWithRuntimeErrors",
     [] {
         // Same fields as kProgress plus one trailing errors count (1U). It must still add one to
         // progress_records.
         return Stream()
             .setup(1)
             .put(kr::kProgressWithErrors, 4U, 3U, 1U, 1.000, 4.0, 4U, 40ULL, 60ULL, 75ULL, 1U)
             .release()
             .summary(false, "frames=4 passed=3 failed=1 stopped_by=none records=quiet")
             .text();
     },
     R"j({"runs": [{"progress_records": 1}]})j"},

    // --quiet: passing frames write nothing; the summary's counts stand, the
    // log's intervals are not figures of the run.
    {"QuietPassingRun",
     [] {
         // In a quiet run only the summary's counts stand: 1000 frames from a log with no frame
         // records. The progress record's interval figures are not used for log_figures, and both
         // latency series stay empty.
         return Stream()
             .setup(1000)
             .put(kr::kProgress, 600U, 600U, 0U, 10.000, 60.0, 600U, 40ULL, 60ULL, 75ULL)
             .release()
             .summary(true,
                      "frames=1000 passed=1000 failed=0 stopped_by=none records=quiet "
                      "frames_per_s=61.5 infer_us_p50=41 infer_us_p99=60")
             .text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "summary_agrees": true, "per_frame_figures": false,
         "frames": {"run": 1000, "passed": 1000, "failed": 0, "unchecked": 0},
         "figures": {"from": "summary", "frames_per_s": 61.5, "infer_us_p50": 41},
         "log_figures": {"frames_per_s": null, "infer_us_p50": null},
         "latency_us": {"inference": {"count": 0}, "frame_period": {"count": 0}}}]})j"},

    {"QuietRunWithAFailingFrame",
     [] {
         Stream s;
         // Quiet mode writes records only for the failing frame, so frame 5 is the only frame in
         // the log; the other nine exist only in the summary's counts.
         s.setup(10).put(kr::kFrame, 5U);
         // The expected JSON reads this pair as output 1 failing at byte 3, making frame 5 the
         // first failure.
         s.put(kr::kOutputDifference, 3, 1024).put(kr::kCheckFailed, 2U, 2UL);
         s.put(kr::kKeptOutput, 1U, 5U, "out/Failed_frame5_dump_1.bin", "none");
         // The kept dump of output 1 at frame 5 appears under that output's kept list.
         return s.release()
             .summary(false, "frames=10 passed=9 failed=1 stopped_by=none records=quiet")
             .text();
     },
     R"j({"status": 1, "runs": [{"verdict": "fail", "summary_agrees": true,
         "frames": {"run": 10, "passed": 9, "failed": 1},
         "first_failure": {"frame": 5, "output": 1, "byte": 3},
         "outputs": [{"index": 1, "verdict": "fail", "failed": 1, "failing_frames": [5],
                      "kept": [{"frame": 5}]}]}]})j"},

    // Frame numbers and counts are unsigned to 2^64-1.
    {"FrameNumbersUpToTwoToTheSixtyFour",
     [] {
         // 18446744073709551615 is 2^64 − 1; the planned count must keep it exactly, with no wrap
         // or float rounding.
         Stream s;
         // Wider than kra_test's own 32-bit values: written by hand.
         s.setup(2).info("frame count is : 18446744073709551615").frame(0);
         // A frame record with the largest frame number, then a check failure the expected JSON
         // reads as output 0, byte 3. That frame becomes the first failure and output 0's only
         // failing frame.
         s.info("Frame #18446744073709551615").put(kr::kFinishJobSuccess);
         s.put(kr::kOutputDifference, 3, 1024).put(kr::kCheckFailed, 1U, 1UL);
         return s.release().summary(false).text();
     },
     R"j({"runs": [{"frames": {"planned": 18446744073709551615, "failed": 1},
         "first_failure": {"frame": 18446744073709551615, "output": 0, "byte": 3},
         "outputs": [{"first_failed_frame": 18446744073709551615, "failing_frames": [18446744073709551615]},
                     {"index": 1}]}]})j"},

    {"QuietRunThatLostItsFailingFrame",
     [] {
         // The summary reports one failed frame, but no record of it survived. The disagreement
         // fails the run with the same run_failure text as SummaryCountsDifferFromTheRecords.
         return Stream()
             .setup(10)
             .release()
             .summary(false, "frames=10 passed=9 failed=1 stopped_by=none records=quiet")
             .text();
     },
     R"j({"runs": [{"verdict": "fail", "summary_agrees": false,
         "run_failure": "the summary and the records disagree on the frames"}]})j"},

    // A quiet run's timing from kra_test's own records: the figures, the
    // slowest frames and the histogram each split over two records, and the
    // interval figures of its progress records with their elapsed times.
    {"QuietRunWithLatencyRecords",
     [] {
         // The kLatency fields line up with the expected JSON: count 1000, min 39, p50 41, p90 41,
         // p95 60, p99 60, p99.9 74752, max 74752, slowest frame 777, mean 790. The slowest-frame
         // and histogram lists are each joined across their two records in order; the histogram
         // counts add up to 1000. Each progress record adds one interval: 600 frames by 10.0 s,
         // then 400 more by 16.5 s.
         return Stream()
             .setup(1000)
             .put(kr::kProgress, 600U, 600U, 0U, 10.000, 60.0, 600U, 40ULL, 60ULL, 75ULL)
             .put(kr::kProgress, 1000U, 1000U, 0U, 16.500, 60.6, 400U, 41ULL, 74752ULL, 74752ULL)
             .put(kr::kLatency, 1000U, 39ULL, 41ULL, 41ULL, 60ULL, 60ULL, 74752ULL, 74752ULL, 777U,
                  790ULL)
             .put(kr::kSlowestFrames, "777:74752 12:60")
             .put(kr::kSlowestFrames, "13:60")
             .put(kr::kLatencyHistogram, "39:10 40:490 41:300")
             .put(kr::kLatencyHistogram, "60:199 74752:1")
             .release()
             .summary(true,
                      "frames=1000 passed=1000 failed=0 stopped_by=none records=quiet "
                      "frames_per_s=60.6 infer_us_p50=41 infer_us_p99=60")
             .text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "per_frame_figures": false,
         "latency_from": "latency records",
         "latency_us": {"inference": {"count": 1000, "min": 39, "mean": 790.0, "p50": 41, "p90": 41,
                                      "p99": 60, "p99_9": 74752, "max": 74752, "exact": false},
                        "frame_period": {"count": 0}},
         "log_figures": {"infer_us_p50": null},
         "latency_record": {"p95": 60, "max_frame": 777},
         "slowest_frames": [{"frame": 777, "us": 74752}, {"frame": 12, "us": 60}, {"frame": 13, "us": 60}],
         "latency_histogram": [[39, 10], [40, 490], [41, 300], [60, 199], [74752, 1]],
         "intervals": [{"elapsed_s": 10.0, "frames_done": 600, "frames": 600, "p50": 40, "p99": 60, "max": 75},
                       {"elapsed_s": 16.5, "frames_done": 1000, "frames": 400, "p50": 41, "p99": 74752,
                        "max": 74752}]}]})j"},

    // A forged figures' record (p99 under p50, max under min) is not drawn.
    {"QuietRunWithFiguresOutOfOrder",
     [] {
         // Here min 900 exceeds max 5 and p99 20 is under p50 41. The whole figures record is
         // rejected, leaving an inference count of 0, while the source is still named as latency
         // records.
         return Stream()
             .setup(1000)
             .put(kr::kLatency, 1000U, 900ULL, 41ULL, 41ULL, 30ULL, 20ULL, 10ULL, 5ULL, 7U, 790ULL)
             .release()
             .summary(true,
                      "frames=1000 passed=1000 failed=0 stopped_by=none records=quiet "
                      "frames_per_s=60.6 infer_us_p50=41 infer_us_p99=60")
             .text();
     },
     R"j({"status": 0, "runs": [{"verdict": "pass", "per_frame_figures": false,
         "latency_from": "latency records",
         "latency_us": {"inference": {"count": 0}}}]})j"},

    // The figures' record lost: redrawn from the histogram, the maximum the
    // summary's; a lower bound inside a bucket counts in that bucket.
    {"QuietRunRedrawsItsFiguresFromTheHistogram",
     [] {
         // "junk" and "7:" are not bucket:count pairs and are dropped. 5000 and 5010 both fall in
         // the bucket that starts at 4992, which shows as [4992, 2]. The count is 50 + 48 + 2 =
         // 100. The 50th value lies in bucket 40 and the 90th in bucket 41, so p50 is 40 and p90
         // is 41. The max, 5030, is the summary's infer_us_max, since no figures record exists.
         return Stream()
             .setup(100)
             .put(kr::kLatencyHistogram, "40:50 41:48 5000:1 5010:1 junk 7:")
             .release()
             .summary(true,
                      "frames=100 passed=100 failed=0 stopped_by=none records=quiet "
                      "infer_us_max=5030")
             .text();
     },
     R"j({"runs": [{"latency_from": "latency records", "latency_record": null,
         "latency_histogram": [[40, 50], [41, 48], [4992, 2]],
         "latency_us": {"inference": {"count": 100, "min": 40, "p50": 40, "p90": 41, "p99": 5007,
                                      "max": 5030}}}]})j"},

    // Neither per-frame records nor kra_test's latency records: the summary's own figures.
    {"QuietRunWithItsSummaryOnly", [] { return summary_only_run(); },
     R"j({"runs": [{"latency_from": "summary", "slowest_frames": [], "latency_histogram": [],
         "latency_us": {"inference": {"count": 50, "min": 30, "mean": 44.0, "p50": 41, "p90": 50,
                                      "p99": 60, "p99_9": 90, "max": 90}}}]})j"},
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of dumping the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordStreams : public ::testing::TestWithParam<StreamCase> {};

// mismatch returns an empty string when every key in expected matches actual, otherwise text
// locating the first difference. On failure the whole actual JSON is printed with 2-space
// indentation.
TEST_P(RecordStreams, GiveTheExpectedJson) {
    const StreamCase& c = GetParam();
    const Json actual = kra_report_test::json_of(c.log());
    const Json expected = Json::parse(c.expected);
    const std::string where = kra_report_test::mismatch(expected, actual);
    EXPECT_EQ(where, "") << actual.dump(2);
}

// Each instance is named after its case, so a failure names the scenario, for example
// Table/RecordStreams.PassingRun/PassingRun.
INSTANTIATE_TEST_SUITE_P(Table, RecordStreams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every case's TAP read back by Perl's TAP::Parser and by PyYAML: both see
// the tests it plans and no parse error, and read the same YAML values.
TEST(RecordStreams, EveryTapFileReadsTheSameInTapParserAndPyyaml) {
    // Every case's TAP is written to its own file first, so each checker runs once over all files
    // instead of once per case.
    const kra_test_support::ScratchDir dir;
    std::vector<std::string> files;
    for (const StreamCase& c : kCases) {
        std::ostringstream tap;
        kra_report::write_tap(tap, kra_report_test::report_of(c.log()));
        files.push_back(dir.file(std::string(c.name) + ".tap"));
        kra_test_support::write_file(files.back(), tap.str());
    }
    int status = 0;
    // The status is checked before any output is parsed; a nonzero exit fails the test and shows
    // the checker's whole output.
    const std::string perl = kra_report_test::tap_by_perl(dir, files, &status);
    ASSERT_EQ(status, 0) << perl;
    const std::string python = kra_report_test::tap_by_pyyaml(dir, files, &status);
    ASSERT_EQ(status, 0) << python;
    // Each checker writes one JSON line per file, in the order of files, which is kCases order. So
    // the loop below reads the lines in step with the cases, and a missing line fails the test.
    std::istringstream perl_lines(perl), python_lines(python);
    for (const StreamCase& c : kCases) {
        std::string by_perl, by_python;
        ASSERT_TRUE(std::getline(perl_lines, by_perl)) << perl;
        ASSERT_TRUE(std::getline(python_lines, by_python)) << python;
        const Json p = Json::parse(by_perl), y = Json::parse(by_python);
        EXPECT_EQ(p["parse_errors"], Json::array()) << c.name;
        // The tests TAP::Parser saw must equal the plan, and PyYAML must agree on that plan.
        EXPECT_EQ(p["planned"], p["tests"]) << c.name;
        EXPECT_EQ(y["planned"], p["planned"]) << c.name;
        EXPECT_EQ(p["yaml"], y["yaml"]) << c.name;
        // A failing run's message is its run_failure, as the JSON has it.
        const Json report = kra_report_test::json_of(c.log());
        if (report["runs"][0]["run_failure"].is_string()) {
            EXPECT_EQ(p["yaml"][0]["message"], report["runs"][0]["run_failure"]) << c.name;
        }
    }
}

// Texts that YAMLish and PyYAML read differently unless every one is escaped.
TEST(RecordStreams, TapYamlKeepsEveryText) {
    // The string mixes YAML punctuation, quotes, a backslash, a comment sign, control bytes and
    // multibyte UTF-8, so every text field in the TAP YAML must be escaped to read back unchanged.
    const std::string hostile =
        "a: b \"q\" \\ #x \x1b\r\x7f \xc2\x85\xc2\x9f \xe2\x80\xa8 \xc3\xa9 - c:";
    // The same string is used as the model name and as both failure messages, reaching every text
    // field the TAP writes: model, errors and message.
    const std::string log = Stream()
                                .setup(2, hostile)
                                .put(kr::kFailedCall, kr::kConfigJob.name, hostile.c_str())
                                .frame(0)
                                .put(kr::kFrame, 1U)
                                .put(kr::kFailedCall, kr::kFinishJob.name, hostile.c_str())
                                .release()
                                .summary(false, "stopped_by=kra_finish_job")
                                .text();
    const kra_test_support::ScratchDir dir;
    std::ostringstream tap;
    kra_report::write_tap(tap, kra_report_test::report_of(log));
    kra_test_support::write_file(dir.file("hostile.tap"), tap.str());
    int status = 0;
    const Json p =
        Json::parse(kra_report_test::tap_by_perl(dir, {dir.file("hostile.tap")}, &status));
    ASSERT_EQ(status, 0);
    const Json y =
        Json::parse(kra_report_test::tap_by_pyyaml(dir, {dir.file("hostile.tap")}, &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(p["parse_errors"], Json::array());
    EXPECT_EQ(p["yaml"], y["yaml"]);
    // U+2028 has no escape YAMLish knows: '?'. Everything else comes back as it was.
    std::string expected = hostile;
    expected.replace(expected.find("\xe2\x80\xa8"), 3, "?");
    EXPECT_EQ(p["yaml"][0]["model"], expected);
    EXPECT_EQ(p["yaml"][0]["errors"][1], "log:19: kra_finish_job: " + expected);
    EXPECT_EQ(p["yaml"][0]["message"],
              "stopped by kra_finish_job (kra_finish_job: " + expected + ")");
}

// Streaming keeps no rows; a short series is exact, a long one estimated;
// the counts stay exact.
TEST(RecordStreams, WithoutFramesTheFiguresAreStreamedEstimates) {
    // 3 and 300 lie on either side of the expected 256-frame limit, under which the streamed
    // figures stay exact.
    for (const unsigned frames : {3u, 300u}) {
        const std::string log = Stream().passing_run(frames).text();
        // The false argument asks for a report without per-frame rows, so the figures must be
        // streamed rather than drawn from stored rows.
        const Json j = kra_report_test::json_of(log, false);
        const Json& run = j["runs"][0];
        EXPECT_FALSE(run.contains("frame_rows"));
        // Inference is exact only for the 3-frame run. The count, the max of 50 and the passed
        // count stay exact for both.
        EXPECT_EQ(run["latency_us"]["inference"]["exact"], frames < 256) << frames;
        EXPECT_EQ(run["latency_us"]["inference"]["count"], frames);
        EXPECT_EQ(run["latency_us"]["inference"]["max"], 50);
        EXPECT_EQ(run["frames"]["passed"], frames);
    }
}

// Where a quiet run's figures come from is said once, and only for a run
// that has nothing better; a run with per-frame records keeps its own
// figures and its JSON, latency records or not.
TEST(RecordStreams, LatencyRecordsFillOnlyWhatPerFrameRecordsLack) {
    const auto text_of = [](const std::string& log) {
        std::ostringstream out;
        kra_report::write_text(out, kra_report_test::report_of(log));
        return out.str();
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping occurrences would also
        // be counted; for the phrases here, each hit is one mention.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const std::string text = text_of(summary_only_run());
    // The table row lists count, min, mean, p50, p90, p99, p99.9 and max, all taken from
    // summary_only_run's infer_us figures; "frame 9" is its infer_us_max_frame.
    EXPECT_EQ(count(text, "latency figures: summary only"), 1u) << text;
    EXPECT_NE(text.find("  inference                 50        30      44.0        41        50"
                        "        60        90        90\n  slowest inference in frame 9\n"),
              std::string::npos)
        << text;

    Stream full;
    // Both logs below start from a copy of full, so they share the same three frames and differ
    // only in the latency records.
    full.setup(3).frame(0).frame(1).frame(2);
    const std::string plain = Stream(full).release().summary(true).text();
    // These latency records contradict the per-frame timings: min 1 and max 9999 against a steady
    // 50.
    const std::string with_records =
        Stream(full)
            .put(kr::kLatency, 3U, 1ULL, 2ULL, 2ULL, 2ULL, 2ULL, 2ULL, 9999ULL, 1U, 2ULL)
            .put(kr::kSlowestFrames, "1:9999")
            .put(kr::kLatencyHistogram, "1:1 2:1 9984:1")
            .release()
            .summary(true)
            .text();
    Json a = kra_report_test::json_of(plain)["runs"][0];
    Json b = kra_report_test::json_of(with_records)["runs"][0];
    // With per-frame records present, the latency records must leave latency_from unset and
    // latency_us identical to the plain run's. Neither text report may mention summary-only
    // figures.
    EXPECT_FALSE(b.contains("latency_from"));
    EXPECT_EQ(a["latency_us"], b["latency_us"]);
    EXPECT_EQ(count(text_of(with_records), "summary only"), 0u);
    EXPECT_EQ(count(text_of(plain), "summary only"), 0u);
}

}  // namespace

// The writers: each turns the runs of a log into one output format.
#ifndef KRA_REPORT_REPORT_H
#define KRA_REPORT_REPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kra_report/assemble.h"
#include "kra_report/charts.h"
#include "kra_report/criteria.h"
#include "kra_report/reader.h"

namespace kra_report {

constexpr const char* kVersion = "1.0.0";

// What the writers know about the input besides the runs.
struct Report {
    std::vector<std::string> inputs;
    InputTotals totals;
    std::vector<Run> runs;
    // Per run, the --require and --criteria results that apply to it.
    std::vector<std::vector<CriterionResult>> criteria;
    const std::vector<CriterionResult>& criteria_of(size_t run) const;
};

// 1 when a criterion did not hold for some run, else 0.
int criteria_status(const Report& report);

// Exit status for these runs: 0 all passed, 1 any failed or incomplete.
int runs_status(const std::vector<Run>& runs);

void write_text(std::ostream& out, const Report& report);
// frames: the per-frame rows, when the runs kept them.
void write_json(std::ostream& out, const Report& report, bool frames);
void write_junit(std::ostream& out, const Report& report);
void write_tap(std::ostream& out, const Report& report);
void write_lava(std::ostream& out, const Report& report);
void write_html(std::ostream& out, const Report& report);

// The inference series of a run that kept its frames, for the charts.
LatencySeries inference_series(const Run& run);

struct CompareLimits {
    double max_regression = 10.0;  // percent, inference p50 and p99
    double max_fps_drop = -1;      // percent; < 0: not gated
    bool allow_different = false;  // a lone run of each log may be of different models
    bool same_driver = false;      // a different UMD or KMD version fails
    bool same_build = false;       // a different model build version fails
};

// Each model's last run (by run id), in the order of those runs.
std::vector<Run> last_run_per_model(std::vector<Run> runs);

// NEW's runs, each against OLD's run of the same id (with allow_different, a
// lone run of each log pairs whatever its model), as text on out; *results
// receives per NEW run its results for the other outputs. 1 when a NEW run
// fails, a figure regressed beyond its limit, a version differs that must
// not, or no run of NEW has a model that OLD has (unless allowed), else 0.
int write_compare(std::ostream& out, const std::string& old_name, const std::vector<Run>& old_runs,
                  const std::string& new_name, const std::vector<Run>& new_runs,
                  const CompareLimits& limits, std::vector<std::vector<JudgedResult>>* results);

// Pieces the writers share.
// "frames", "latency records" or "summary".
const char* latency_source_name(LatencySource source);
// A quiet run's latency figures one by one for JUnit properties, TAP and LAVA: units
// empty for a text (latency_from, slowest_frames). None for a run with
// per-frame records.
struct NamedFigure {
    std::string name;
    std::string value;
    std::string units;
};
std::vector<NamedFigure> quiet_latency_figures(const Run& run);
// The time into the run's frame loop at which a frame ran, from the progress
// records (frames done by each elapsed time) and the summary's end; NaN when
// neither tells.
double frame_elapsed_s(const Run& run, uint64_t frame);
// Inference time over the run from the progress records' interval figures,
// the slowest frames marked, for the charts.
IntervalSeries interval_series(const Run& run);
std::string run_title(const Run& run, size_t index);  // "run 1 (model.zel)"
std::string output_failure_text(const Run& run, size_t output);
// An output's failing frames (the first kept), each with its sample:
// "1 (sample b), 4 (sample b) and 3 more"; empty when none failed.
std::string failing_frames_text(const OutputSummary& output);
// Frames that checked an output, and those where it passed: a --quiet run's
// from its summary, which counts the frames whose passes wrote no record.
uint64_t output_checked_frames(const Run& run, size_t output);
uint64_t output_passed_frames(const Run& run, size_t output);
std::string format_fixed(double value, int decimals);
// Text safe for XML, YAML and HTML: control bytes but tabs and broken UTF-8
// become '?'; line ends, or every control, kept when asked.
enum class TextKeeps { Tabs, Newlines, Controls };
std::string clean_text(const std::string& text, TextKeeps keeps = TextKeeps::Tabs);
// A text from the log as the text summary prints it on a console that LAVA
// reads: also no C1 control, and no '<' (written "\x3c") to start a signal.
std::string console_text(const std::string& text);

// Stable names of the runs for CI results: the model file's base name in
// [A-Za-z0-9_.-], and ".runN" (N the run's position) only when two runs share
// it; "runN" for a run whose model is unknown.
std::vector<std::string> run_ids(const std::vector<Run>& runs);
// The model file's base name in [A-Za-z0-9_.-]; empty for an unknown model.
std::string model_base_id(const std::string& model);

// An output's case in JUnit, TAP and LAVA: Fail, Pass, or None (skipped).
Verdict output_case(const Run& run, size_t output);
// "kra_diff 'KEPT' <golden file of output K>": compares a kept output (the
// records do not name the golden files).
std::string kra_diff_command(const KeptDump& kept, size_t output);
std::string shell_quoted(const std::string& text);
std::string golden_placeholder(size_t output);
// kra_diff's options for an output check "DTYPE:atol=X,rtol=Y[,nan-equal]".
std::string tolerance_options(const std::string& check);
// The accuracy options' summary fields, which kra_test writes only when
// those options are given ("samples", "within_tolerance"...); empty when absent.
std::string summary_extra(const Run& run, const char* key);
// "3 samples, 1 failed: b" (the failing samples named, "and N more" past
// those kept); empty for a run without --dataset.
std::string samples_text(const Run& run);
// "4 output checks passed within tolerance, not bit-identical"; empty
// without a tolerant --match.
std::string within_tolerance_text(const Run& run);
// An output's check: its --match rule, "exact" when none was given.
std::string output_check_text(const OutputSummary& output);
// "2024-03-05 14:07:09:4711" as "2024-03-05T14:07:09"; empty when not a stamp.
std::string iso_time(const std::string& stamp);
// The same with the microseconds: "2024-03-05T14:07:09.004711".
std::string iso_time_us(const std::string& stamp);
// "2024-03-05 14:07:09", the run's first record to the second.
std::string run_time_text(const Run& run);
// Which run: "model.zel · FAIL · 2024-03-05 14:07:09 · 1000 frames".
std::string run_line(const Run& run);

}  // namespace kra_report

#endif  // KRA_REPORT_REPORT_H

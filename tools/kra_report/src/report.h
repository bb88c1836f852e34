// The writers: each turns the runs of a log into one output format.
#ifndef KRA_REPORT_REPORT_H
#define KRA_REPORT_REPORT_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "charts.h"
#include "reader.h"
#include "run.h"

namespace kra_report {

constexpr const char* kVersion = "1.0.0";

// What the writers know about the input besides the runs.
struct Report {
    std::vector<std::string> inputs;
    InputTotals totals;
    std::vector<Run> runs;
};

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

// OLD against NEW (the last run of each); 1 when NEW fails or its inference
// p50 or p99 is worse by more than max_regression percent, else 0.
int write_compare(std::ostream& out, const std::string& old_name, const Run& old_run,
                  const std::string& new_name, const Run& new_run, double max_regression);

// Pieces the writers share.
std::string run_title(const Run& run, size_t index);  // "run 1 (model.zel)"
std::string output_failure_text(const Run& run, size_t output);
std::string format_fixed(double value, int decimals);
// Text safe for XML, YAML and HTML: control bytes and broken UTF-8 become '?'.
std::string clean_text(const std::string& text);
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

// Runs judged against earlier runs of the same model: the baseline's median
// and scatter per figure, so night-to-night noise is not a regression.
#ifndef KRA_REPORT_BASELINE_H
#define KRA_REPORT_BASELINE_H

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "kra_report/assemble.h"
#include "kra_report/criteria.h"

namespace kra_report {

struct BaselineLimits {
    double max_regression = 10.0;  // percent, inference p50 and p99
    double max_fps_drop = 10.0;    // percent; < 0: not gated
    bool same_driver = false;      // a different UMD or KMD version fails
    bool same_build = false;       // a different model build version fails
    // The figures each run publishes (kra_test's own, else the log's), as
    // --compare has always judged them; else the summary's alone.
    bool published = false;
};

// Per run, its compare with the baseline runs of the same id; *missing
// receives the baseline's ids that no run has.
std::vector<std::vector<JudgedResult>> judge_baseline(const std::vector<Run>& baseline,
                                                      const std::vector<Run>& runs,
                                                      const BaselineLimits& limits,
                                                      std::vector<std::string>* missing);

// What the judge needs of one baseline run, kept instead of the whole run so
// that seven nights of thousands of models stay small.
struct BaselineRun {
    std::string id;  // model_id()
    std::string umd_version, kmd_version, build_version;
    std::array<double, 3> figures{};  // infer_us_p50, infer_us_p99, frames_per_s; NaN: none
};
// `published`: the figures each run publishes (kra_test's own, else the log's),
// as --compare judges them; otherwise the summary's alone.
BaselineRun baseline_run(const Run& run, bool published = false);

// The runs of a log, or of a --json output of kra_report (its summaries),
// each kept as its BaselineRun as soon as it is read.
bool read_baseline(const std::string& path, std::vector<BaselineRun>& runs, std::string* error);
std::vector<std::vector<JudgedResult>> judge_baseline(const std::vector<BaselineRun>& baseline,
                                                      const std::vector<Run>& runs,
                                                      const BaselineLimits& limits,
                                                      std::vector<std::string>* missing);

// The model file's base name as run ids give it, without ".runN".
std::string model_id(const Run& run);

// The middle value (the mean of the middle two); NaN when empty.
double median_of(std::vector<double> values);
// 1.4826 times the median absolute deviation from the median.
double scatter_of(const std::vector<double>& values);

}  // namespace kra_report

#endif  // KRA_REPORT_BASELINE_H

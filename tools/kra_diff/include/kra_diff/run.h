// A whole kra_diff run: every pair compared, the reports written.
#ifndef KRA_DIFF_RUN_H
#define KRA_DIFF_RUN_H

#include "kra_diff/options.h"
#include "kra_diff/report.h"

#include <cstddef>
#include <iosfwd>
#include <string>

namespace kra_diff {

// Compares one pair of files; heatmap_path empty draws none.
PairResult compare_files(const Options& options, const Pair& pair, const std::string& heatmap_path);

// The report on out, one line per error on err; returns the exit status:
// the worst of the pairs' (an error over a failed check over a pass).
int run_diff(const Options& options, std::ostream& out, std::ostream& err);

// The heatmap file of pair index among count: the name itself for one
// pair, else "_<index>" put before a ".png" ending.
std::string heatmap_file_name(const std::string& path, std::size_t index, std::size_t count);

}  // namespace kra_diff

#endif  // KRA_DIFF_RUN_H

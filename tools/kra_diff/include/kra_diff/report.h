// The report of a comparison, as text for a person and as JSON for scripts.
#ifndef KRA_DIFF_REPORT_H
#define KRA_DIFF_REPORT_H

#include "kra_diff/compare.h"
#include "kra_diff/options.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kra_diff {

struct PairResult {
    Pair pair;
    int status = kExitError;
    std::string error;  // the error line without "kra_diff: ", when status is kExitError
    Summary summary;    // when status is kExitPass or kExitFail
};

void write_text_report(std::ostream& out, const Options& options, const PairResult& result);

// {"status": ..., "pairs": [...]} for all pairs of one run.
std::string json_report(const Options& options, const std::vector<PairResult>& results, int status);

// Row-major coordinates of a flat index within shape.
std::vector<std::uint64_t> coordinates(std::uint64_t index,
                                       const std::vector<std::uint64_t>& shape);

// An element value as the report prints it: integers whole, floats with
// enough digits to give the stored value back.
std::string format_value(DType type, double value);

}  // namespace kra_diff

#endif  // KRA_DIFF_REPORT_H

// Latency figures of one series (frame period, inference time, ...): exact
// from stored values, or estimated from a fixed histogram while streaming.
#ifndef KRA_REPORT_STATS_H
#define KRA_REPORT_STATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "latency_histogram.h"

namespace kra_report {

struct StatSummary {
    uint64_t count = 0;
    // Valid only when count > 0; microseconds.
    int64_t min = 0;
    int64_t max = 0;
    double mean = 0;
    int64_t p50 = 0, p90 = 0, p99 = 0, p999 = 0;
    bool exact = true;  // percentiles from every value rather than the histogram
};

// Nearest-rank percentile p (0 < p <= 100) of sorted values.
int64_t nearest_rank(const std::vector<int64_t>& sorted, double p);

// Exact figures of the values (which it sorts).
StatSummary summarize_exact(std::vector<int64_t>& values);

// Count, min, max and sum exactly; percentiles from kra_test's own
// latency histogram (within 1 %). Its size never changes.
class StreamingStats {
public:
    void add(int64_t value);
    uint64_t count() const { return histogram_ ? histogram_->count() : 0; }
    StatSummary summary() const;

private:
    // Made on the first value: most series of a long log stay empty.
    std::unique_ptr<LatencyHistogram> histogram_;
    long double sum_ = 0;
};

}  // namespace kra_report

#endif  // KRA_REPORT_STATS_H

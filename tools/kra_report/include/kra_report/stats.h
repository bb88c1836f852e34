// Latency figures of one series (frame period, inference time, ...): exact
// from stored values, or estimated from a fixed histogram while streaming.
#ifndef KRA_REPORT_STATS_H
#define KRA_REPORT_STATS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kra_records/latency_histogram.h"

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

// A bucket of kra_test's latency histogram: its lower bound (us) and count.
struct LatencyBucket {
    uint64_t lower = 0;
    uint64_t count = 0;
};

// Nearest-rank percentile p (0 < p <= 100) of ascending buckets, as kra_test
// estimates it from the same histogram: the middle of the bucket holding the
// rank, within [min, max]; max itself for the largest rank. 0 when empty
// or when max is under min.
uint64_t bucket_percentile(const std::vector<LatencyBucket>& buckets, double p, uint64_t min,
                           uint64_t max);

// Count, min, max and sum exactly; percentiles exact while the series is
// short, then from kra_test's own latency histogram (within 1 %). Memory
// follows the values: a short run of a log of many runs holds a few dozen
// bytes, a long one one histogram whose size then never changes.
class StreamingStats {
public:
    static constexpr size_t kExactValues = 256;

    void add(int64_t value);
    uint64_t count() const { return histogram_ ? histogram_->count() : values_.size(); }
    StatSummary summary() const;

private:
    std::vector<int64_t> values_;  // until there are more than kExactValues
    std::unique_ptr<LatencyHistogram> histogram_;
    long double sum_ = 0;
};

}  // namespace kra_report

#endif  // KRA_REPORT_STATS_H

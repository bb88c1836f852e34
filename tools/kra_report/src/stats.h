// Latency figures of one series (frame period, inference time, ...): exact
// from stored values, or estimated from a fixed histogram while streaming.
#ifndef KRA_REPORT_STATS_H
#define KRA_REPORT_STATS_H

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Count, min, max and sum exactly; percentiles from log-spaced buckets of
// at most 1/256 relative half-width. Its size never changes.
class StreamingStats {
public:
    void add(int64_t value);
    uint64_t count() const { return count_; }
    StatSummary summary() const;

    // Bucket of a non-negative value, and the value that stands for it.
    static size_t bucket_of(uint64_t value);
    static uint64_t bucket_value(size_t bucket);

private:
    static constexpr unsigned kSubBits = 7;
    static constexpr size_t kSub = size_t{1} << kSubBits;
    static constexpr size_t kBuckets = kSub + (64 - kSubBits) * kSub;

    int64_t percentile(double p) const;

    std::vector<uint64_t> buckets_;  // allocated on the first value
    uint64_t count_ = 0;
    int64_t min_ = 0;
    int64_t max_ = 0;
    long double sum_ = 0;
};

}  // namespace kra_report

#endif  // KRA_REPORT_STATS_H

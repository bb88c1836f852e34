/*
 * Computes latency summaries in two ways. The exact way sorts stored values and takes nearest-rank
 * percentiles. StreamingStats instead keeps raw values up to kExactValues, then moves them into a
 * LatencyHistogram and adds every later value there. summary() takes the exact path while no
 * histogram exists; otherwise it reads min, max and percentiles from the histogram and the mean
 * from the running long double sum. bucket_percentile applies the same nearest-rank rule to bucket
 * counts, clamped to a given min and max.
 */
#include "kra_report/stats.h"

#include <algorithm>
#include <cmath>

namespace kra_report {

// Returns the value at 1-based rank ceil(p/100 × n), clamped to 1..n, or 0 for an empty vector.
// For example, p = 90 over 10 values gives rank 9, which is sorted[8].
int64_t nearest_rank(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const double n = static_cast<double>(sorted.size());
    // Ranks are whole numbers; the small slack keeps 99.9 % of 1000 at 999.
    auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * n - 1e-9));
    rank = std::clamp<uint64_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

uint64_t bucket_percentile(const std::vector<LatencyBucket>& buckets, double p, uint64_t min,
                           uint64_t max) {
    uint64_t total = 0;
    for (const LatencyBucket& b : buckets) {
        total += b.count;
    }
    if (total == 0 || max < min) {
        return 0;
    }
    // The rank rule is the same as in nearest_rank, but taken over the bucket counts: with a total
    // of 200 and p = 99, the rank is 198.
    auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(total) - 1e-9));
    rank = std::clamp<uint64_t>(rank, 1, total);
    // The top rank returns the caller's max directly, without a bucket lookup.
    if (rank == total) {
        return max;
    }
    uint64_t seen = 0;
    for (const LatencyBucket& b : buckets) {
        seen += b.count;
        // The first bucket whose running count reaches the rank holds that rank. Its
        // representative value is clamped into [min, max], so the estimate stays inside the given
        // range.
        if (seen >= rank) {
            return std::clamp(LatencyHistogram::bucket_value(LatencyHistogram::bucket_of(b.lower)),
                              min, max);
        }
    }
    return max;
}

StatSummary summarize_exact(std::vector<int64_t>& values) {
    StatSummary s;
    s.count = values.size();
    if (values.empty()) {
        return s;
    }
    // Sorts the caller's vector in place. The sum is accumulated in long double to limit rounding
    // over many values.
    std::sort(values.begin(), values.end());
    long double sum = 0;
    for (int64_t v : values) {
        sum += v;
    }
    s.min = values.front();
    s.max = values.back();
    s.mean = static_cast<double>(sum / values.size());
    s.p50 = nearest_rank(values, 50);
    s.p90 = nearest_rank(values, 90);
    s.p99 = nearest_rank(values, 99);
    s.p999 = nearest_rank(values, 99.9);
    s.exact = true;
    return s;
}

void StreamingStats::add(int64_t value) {
    // Negative values become 0 because the histogram takes unsigned values.
    if (value < 0) {
        value = 0;
    }
    sum_ += value;
    if (!histogram_) {
        if (values_.size() < kExactValues) {
            values_.push_back(value);
            return;
        }
        // Once kExactValues are stored, the next value creates the histogram and replays the
        // stored values into it. Swapping with an empty vector then frees their storage. From then
        // on, each value goes only to the histogram.
        histogram_ = std::make_unique<LatencyHistogram>();
        for (int64_t v : values_) {
            histogram_->add(static_cast<uint64_t>(v));
        }
        std::vector<int64_t>().swap(values_);
    }
    histogram_->add(static_cast<uint64_t>(value));
}

StatSummary StreamingStats::summary() const {
    if (!histogram_) {
        // Works on a copy, because summarize_exact sorts its argument and this method is const.
        std::vector<int64_t> values = values_;
        return summarize_exact(values);
    }
    StatSummary s;
    s.count = count();
    s.exact = false;
    s.min = static_cast<int64_t>(histogram_->min());
    s.max = static_cast<int64_t>(histogram_->max());
    // The histogram exists only after values were added, so count is not zero here.
    s.mean = static_cast<double>(sum_ / s.count);
    s.p50 = static_cast<int64_t>(histogram_->percentile(0.50));
    s.p90 = static_cast<int64_t>(histogram_->percentile(0.90));
    s.p99 = static_cast<int64_t>(histogram_->percentile(0.99));
    s.p999 = static_cast<int64_t>(histogram_->percentile(0.999));
    return s;
}

}  // namespace kra_report

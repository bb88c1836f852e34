#include "stats.h"

#include <algorithm>
#include <cmath>

namespace kra_report {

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

StatSummary summarize_exact(std::vector<int64_t>& values) {
    StatSummary s;
    s.count = values.size();
    if (values.empty()) {
        return s;
    }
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

size_t StreamingStats::bucket_of(uint64_t value) {
    if (value < kSub) {
        return static_cast<size_t>(value);
    }
    const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(value));
    const unsigned shift = top - kSubBits;
    // The leading one is implied; the next kSubBits bits pick the sub-bucket.
    return kSub + shift * kSub + static_cast<size_t>((value >> shift) - kSub);
}

uint64_t StreamingStats::bucket_value(size_t bucket) {
    if (bucket < kSub) {
        return bucket;
    }
    const size_t shift = (bucket - kSub) / kSub;
    const uint64_t low = (static_cast<uint64_t>(kSub + (bucket - kSub) % kSub)) << shift;
    const uint64_t width = uint64_t{1} << shift;
    return low + width / 2;
}

void StreamingStats::add(int64_t value) {
    if (value < 0) {
        value = 0;
    }
    if (buckets_.empty()) {
        buckets_.assign(kBuckets, 0);
    }
    ++buckets_[bucket_of(static_cast<uint64_t>(value))];
    if (count_ == 0 || value < min_) {
        min_ = value;
    }
    if (count_ == 0 || value > max_) {
        max_ = value;
    }
    ++count_;
    sum_ += value;
}

int64_t StreamingStats::percentile(double p) const {
    auto rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_) - 1e-9));
    rank = std::clamp<uint64_t>(rank, 1, count_);
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); ++b) {
        seen += buckets_[b];
        if (seen >= rank) {
            const auto v = static_cast<int64_t>(bucket_value(b));
            return std::clamp(v, min_, max_);
        }
    }
    return max_;
}

StatSummary StreamingStats::summary() const {
    StatSummary s;
    s.count = count_;
    s.exact = false;
    if (count_ == 0) {
        return s;
    }
    s.min = min_;
    s.max = max_;
    s.mean = static_cast<double>(sum_ / count_);
    s.p50 = percentile(50);
    s.p90 = percentile(90);
    s.p99 = percentile(99);
    s.p999 = percentile(99.9);
    return s;
}

}  // namespace kra_report

// Durations in a table of fixed size, shared by kra_test's summary and
// kra_report's streaming figures, so both estimate percentiles alike.
#ifndef KRA_TEST_LATENCY_HISTOGRAM_H
#define KRA_TEST_LATENCY_HISTOGRAM_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Values (whole microseconds) below 2^kExactBits have a bucket each; above,
// each power of two is split into 2^kExactBits buckets, so a bucket is at
// most 1/128 of its lower bound wide and its middle within 1/256 of any
// value in it. A percentile is thus within 1 % of the true value, the
// maximum is exact, and memory does not grow with the number of values.
class LatencyHistogram {
public:
    LatencyHistogram() : buckets_(kBucketCount, 0) {}

    void add(uint64_t value) {
        ++buckets_[bucket_of(value)];
        min_ = count_ == 0 ? value : std::min(min_, value);
        max_ = std::max(max_, value);
        sum_ += value;
        ++count_;
    }
    uint64_t count() const { return count_; }
    uint64_t min() const { return min_; }
    uint64_t max() const { return max_; }
    // The mean rounded to the nearest whole value; 0 when empty.
    uint64_t mean() const { return count_ == 0 ? 0 : (sum_ + count_ / 2) / count_; }

    // Nearest rank: the smallest value with at least fraction of all at or
    // below it; the largest rank is the exact maximum. 0 when empty.
    uint64_t percentile(double fraction) const {
        if (count_ == 0) {
            return 0;
        }
        // Ranks are whole numbers; the slack keeps 99.9 % of 1000 at 999.
        auto rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(count_) - 1e-9));
        rank = std::clamp<uint64_t>(rank, 1, count_);
        if (rank == count_) {
            return max_;
        }
        uint64_t seen = 0;
        for (size_t index = 0; index < buckets_.size(); ++index) {
            seen += buckets_[index];
            if (seen >= rank) {
                return std::clamp(bucket_value(index), min_, max_);
            }
        }
        return max_;
    }

    // The values added since earlier, a copy of this histogram taken then;
    // its minimum is its first bucket's lower bound, its maximum max.
    LatencyHistogram since(const LatencyHistogram& earlier, uint64_t max) const {
        LatencyHistogram interval;
        bool first = true;
        for (size_t index = 0; index < buckets_.size(); ++index) {
            const uint64_t added = buckets_[index] - earlier.buckets_[index];
            if (added == 0) {
                continue;
            }
            if (first) {
                interval.min_ = bucket_lower(index);
                first = false;
            }
            interval.buckets_[index] = added;
            interval.count_ += added;
            interval.sum_ += added * bucket_value(index);
        }
        interval.max_ = max;
        return interval;
    }

    // Counts per bucket, by index; bucket_lower gives each one's bounds.
    const std::vector<uint64_t>& buckets() const { return buckets_; }

    static size_t bucket_of(uint64_t value) {
        if (value < kExact) {
            return static_cast<size_t>(value);
        }
        const int top = 63 - __builtin_clzll(value);
        const int shift = top - kExactBits;
        // The leading one is implied; the next kExactBits bits pick the bucket.
        return static_cast<size_t>(kExact + static_cast<uint64_t>(shift) * kExact +
                                   ((value >> shift) - kExact));
    }
    // The smallest value a bucket holds.
    static uint64_t bucket_lower(size_t index) {
        if (index < kExact) {
            return index;
        }
        const size_t shift = (index - kExact) / kExact;
        return (kExact + (index - kExact) % kExact) << shift;
    }
    // The middle of a bucket.
    static uint64_t bucket_value(size_t index) {
        if (index < kExact) {
            return index;
        }
        const size_t shift = (index - kExact) / kExact;
        const uint64_t lower = (kExact + (index - kExact) % kExact) << shift;
        return lower + ((uint64_t{1} << shift) - 1) / 2;
    }

private:
    static constexpr int kExactBits = 7;
    static constexpr uint64_t kExact = uint64_t{1} << kExactBits;
    static constexpr size_t kBucketCount = kExact + (64 - kExactBits) * kExact;

    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
    uint64_t sum_ = 0;
};

#endif  // KRA_TEST_LATENCY_HISTOGRAM_H

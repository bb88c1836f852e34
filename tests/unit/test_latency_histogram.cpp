// LatencyHistogram: percentiles within 1 % of the exact nearest-rank value,
// the maximum exact, whatever the spread of the durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "helper.h"

namespace {

// The nearest-rank percentile of the values themselves.
uint64_t exact_percentile(std::vector<uint64_t> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Nearest rank is ceil(fraction * n): 0.99 of 100 values gives rank 99, and 0.01 of 7 values
    // gives ceil(0.07) = 1.
    const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    // Clamping the rank to at least 1 keeps a rank of 0 from becoming index -1.
    return values[std::max<size_t>(rank, 1) - 1];
}

// A fixed pseudo-random sequence, so a failure can be repeated.
class Sequence {
public:
    uint64_t next() {
        // A 64-bit linear congruential step; the arithmetic wraps modulo 2^64.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping the low 11 bits leaves 53 bits and discards the bits with the shortest period
        // in such a generator.
        return state_ >> 11;
    }

private:
    // Every Sequence starts from the same seed, so each case function produces the same values on
    // each call.
    uint64_t state_ = 42;
};

struct SpreadCase {
    const char* name;
    // The values are produced by calling this function when the test runs, not when the table is
    // built.
    std::vector<uint64_t> (*values)();
};

void PrintTo(const SpreadCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint64_t> one_to_a_hundred() {
    std::vector<uint64_t> values;
    for (uint64_t v = 1; v <= 100; ++v) {
        values.push_back(v);
    }
    return values;
}

// Microseconds to minutes, evenly spread on a log scale.
std::vector<uint64_t> log_spread() {
    Sequence random;
    std::vector<uint64_t> values;
    for (int k = 0; k < 20000; ++k) {
        // The exponent runs from 0 to just under 9 in steps of 0.00009, so the values range from 1
        // to just under 10^9.
        const double exponent = static_cast<double>(random.next() % 100000) / 100000.0 * 9.0;
        values.push_back(static_cast<uint64_t>(std::pow(10.0, exponent)));
    }
    return values;
}

// Mostly fast, with a slow tail: the p99 sits in the tail.
std::vector<uint64_t> slow_tail() {
    Sequence random;
    std::vector<uint64_t> values;
    for (int k = 0; k < 10000; ++k) {
        // Every 50th value (k = 0, 50, ...) lies in 250000..299999 and the rest in 40..69. The 200
        // slow values sort last, at ranks 9801 to 10000, so rank 9900 for p99 falls among them.
        values.push_back(k % 50 == 0 ? 250000 + random.next() % 50000 : 40 + random.next() % 30);
    }
    return values;
}

std::vector<uint64_t> one_large() {
    return {123456789};
}
std::vector<uint64_t> all_zero() {
    // With every value 0 the allowed error exact * 0.01 is 0, so each estimate must be exactly 0.
    return std::vector<uint64_t>(7, 0);
}

class LatencySpreadTest : public testing::TestWithParam<SpreadCase> {};

TEST_P(LatencySpreadTest, PercentilesWithinOnePercentAndMaximumExact) {
    const std::vector<uint64_t> values = GetParam().values();
    LatencyHistogram histogram;
    for (uint64_t value : values) {
        histogram.add(value);
    }
    EXPECT_EQ(histogram.count(), values.size());
    EXPECT_EQ(histogram.max(), *std::max_element(values.begin(), values.end()));
    for (double fraction : {0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        // exact_percentile takes its vector by value, so it sorts a copy and `values` stays in its
        // generated order.
        const auto exact = static_cast<double>(exact_percentile(values, fraction));
        const auto estimate = static_cast<double>(histogram.percentile(fraction));
        // The tolerance is relative, so an exact 250000 allows 2500 either way.
        EXPECT_LE(std::fabs(estimate - exact), exact * 0.01) << "fraction " << fraction;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, LatencySpreadTest,
    testing::Values(SpreadCase{"OneToAHundred", one_to_a_hundred},
                    SpreadCase{"LogSpread", log_spread}, SpreadCase{"SlowTail", slow_tail},
                    SpreadCase{"OneLargeValue", one_large}, SpreadCase{"AllZero", all_zero}),
    [](const testing::TestParamInfo<SpreadCase>& info) { return std::string(info.param.name); });

TEST(LatencyHistogramTest, SmallValuesAreExact) {
    LatencyHistogram histogram;
    for (uint64_t v = 1; v <= 100; ++v) {
        histogram.add(v);
    }
    // The values 1..100 come back exactly. 0.5 of 100 is rank 50, so the answer is 50, with no
    // tolerance.
    EXPECT_EQ(histogram.percentile(0.5), 50u);
    EXPECT_EQ(histogram.percentile(0.99), 99u);
    EXPECT_EQ(histogram.percentile(1.0), 100u);
}

TEST(LatencyHistogramTest, EmptyHasNothing) {
    // A histogram that was never added to reports 0 for its count, every percentile and the
    // maximum.
    const LatencyHistogram histogram;
    EXPECT_EQ(histogram.count(), 0u);
    EXPECT_EQ(histogram.percentile(0.5), 0u);
    EXPECT_EQ(histogram.max(), 0u);
}

TEST(LatencyHistogramTest, LargestDurationsFit) {
    LatencyHistogram histogram;
    histogram.add(UINT64_MAX);
    histogram.add(1);
    EXPECT_EQ(histogram.max(), UINT64_MAX);
    // Of two values, 0.5 is rank 1, the value 1. 1.0 is rank 2, which must be UINT64_MAX itself.
    EXPECT_EQ(histogram.percentile(0.5), 1u);
    EXPECT_EQ(histogram.percentile(1.0), UINT64_MAX);
}

}  // namespace

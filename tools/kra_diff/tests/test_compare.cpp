// The verdict and the statistics of one pass over two buffers.
#include "kra_diff/compare.h"

#include "diff_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using kra_diff::Comparer;
using kra_diff::DType;
using kra_diff::Summary;
using kra_diff::Tolerance;
using kra_diff_test::bytes_of;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Runs one Comparer over whole buffers in a single add call. The count comes from the dump's
// length, so golden must be at least as long.
Summary compare(DType type, const std::vector<unsigned char>& dump,
                const std::vector<unsigned char>& golden, Tolerance tolerance = {},
                std::size_t top = 10) {
    Comparer comparer(type, tolerance, top);
    comparer.add(dump.data(), golden.data(), dump.size() / kra_diff::dtype_size(type));
    return comparer.summary();
}

// Holds the expected mismatch and unequal counts and the index of the first element outside
// tolerance.
struct VerdictCase {
    std::string label;
    DType type;
    std::vector<unsigned char> dump;
    std::vector<unsigned char> golden;
    Tolerance tolerance;
    std::uint64_t mismatches;
    std::uint64_t unequal;
    long long first_mismatch;  // -1: none
};

std::ostream& operator<<(std::ostream& os, const VerdictCase& c) {
    return os << c.label;
}

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, CountsAndFirstMismatch) {
    const VerdictCase& c = GetParam();
    const Summary s = compare(c.type, c.dump, c.golden, c.tolerance);
    EXPECT_EQ(s.mismatches, c.mismatches);
    EXPECT_EQ(s.unequal, c.unequal);
    // The verdict holds exactly when nothing mismatches, so elements that are unequal but within
    // tolerance still pass.
    EXPECT_EQ(s.within_tolerance(), c.mismatches == 0);
    ASSERT_EQ(s.has_first_mismatch, c.first_mismatch >= 0);
    if (c.first_mismatch >= 0) {
        EXPECT_EQ(s.first_mismatch.index, static_cast<std::uint64_t>(c.first_mismatch));
    }
}

// Brace lists here fill atol, rtol and nan_equal in that order.
Tolerance atol(double a) {
    return {a, 0, false};
}
Tolerance rtol(double r) {
    return {0, r, false};
}
const Tolerance kNanEqual = {0, 0, true};

std::vector<unsigned char> u8s(std::vector<std::uint8_t> v) {
    return bytes_of(v);
}
std::vector<unsigned char> f32s(std::vector<float> v) {
    return bytes_of(v);
}
std::vector<unsigned char> halves(std::vector<std::uint16_t> v) {
    return bytes_of(v);
}

// 3000 bytes, so the differences sit in later blocks of the comparison.
std::vector<unsigned char> long_u8(std::vector<std::size_t> changed) {
    std::vector<unsigned char> bytes(3000, 7);
    for (const std::size_t index : changed) {
        bytes[index] = 8;
    }
    return bytes;
}

// Boundaries are checked from both sides. 1.5 against 1.0 passes with atol 0.5 and fails with
// 0.4999999. 13 against 10 passes with atol 1 plus rtol 0.2 (1 + 0.2*10 = 3) and fails with atol
// 0.99. Dump 2 against golden 3 with rtol 0.34 passes because 0.34*3 = 1.02 covers the error of 1,
// where scaling the dump would allow only 0.68. The u8 negative-zero case reads f32 bytes, so only
// the byte holding the sign bit differs, index 3 on a little-endian host.
INSTANTIATE_TEST_SUITE_P(
    Tolerances, Verdict,
    testing::Values(
        VerdictCase{"u8_equal", DType::u8, u8s({1, 2, 3}), u8s({1, 2, 3}), {}, 0, 0, -1},
        VerdictCase{"u8_one_byte_differs", DType::u8, u8s({1, 9, 3}), u8s({1, 2, 3}), {}, 1, 1, 1},
        VerdictCase{"u8_within_atol", DType::u8, u8s({1, 9, 3}), u8s({1, 2, 3}), atol(7), 0, 1, -1},
        VerdictCase{"u8_just_outside_atol", DType::u8, u8s({1, 9, 3}), u8s({1, 2, 3}), atol(6.999),
                    1, 1, 1},
        VerdictCase{
            "u8_negative_zero_bytes_differ", DType::u8, f32s({-0.0f}), f32s({0.0f}), {}, 1, 1, 3},
        VerdictCase{
            "f32_negative_zero_equals_zero", DType::f32, f32s({-0.0f}), f32s({0.0f}), {}, 0, 0, -1},
        VerdictCase{
            "f32_identical_nan_passes", DType::f32, f32s({1, kNaN}), f32s({1, kNaN}), {}, 0, 0, -1},
        VerdictCase{"f32_nan_of_other_bits_differs",
                    DType::f32,
                    f32s({1, -kNaN}),
                    f32s({1, kNaN}),
                    {},
                    1,
                    1,
                    1},
        VerdictCase{"f32_nan_equals_nan_when_asked", DType::f32, f32s({1, -kNaN}), f32s({1, kNaN}),
                    kNanEqual, 0, 0, -1},
        VerdictCase{"f32_nan_against_number",
                    DType::f32,
                    f32s({kNaN}),
                    f32s({1}),
                    {1e30, 1e30, true},
                    1,
                    1,
                    0},
        VerdictCase{"f32_infinity_equals_itself",
                    DType::f32,
                    f32s({kInf, -kInf}),
                    f32s({kInf, -kInf}),
                    {},
                    0,
                    0,
                    -1},
        VerdictCase{"f32_infinities_of_both_signs", DType::f32, f32s({kInf}), f32s({-kInf}),
                    atol(1e30), 1, 1, 0},
        VerdictCase{"f32_infinity_against_largest_float",
                    DType::f32,
                    f32s({kInf}),
                    f32s({std::numeric_limits<float>::max()}),
                    {1e38, 10, false},
                    1,
                    1,
                    0},
        VerdictCase{"f32_atol_boundary_passes", DType::f32, f32s({1.5f}), f32s({1.0f}), atol(0.5),
                    0, 1, -1},
        VerdictCase{"f32_atol_below_boundary_fails", DType::f32, f32s({1.5f}), f32s({1.0f}),
                    atol(0.4999999), 1, 1, 0},
        VerdictCase{"f32_rtol_boundary_passes", DType::f32, f32s({3, -3}), f32s({2, -2}), rtol(0.5),
                    0, 2, -1},
        VerdictCase{"f32_rtol_scales_golden_not_dump", DType::f32, f32s({2}), f32s({3}), rtol(0.34),
                    0, 1, -1},
        VerdictCase{"f32_rtol_below_boundary_fails", DType::f32, f32s({1, 3}), f32s({1, 2}),
                    rtol(0.49), 1, 1, 1},
        VerdictCase{"f32_atol_and_rtol_add_up",
                    DType::f32,
                    f32s({13}),
                    f32s({10}),
                    {1, 0.2, false},
                    0,
                    1,
                    -1},
        VerdictCase{"f32_atol_and_rtol_just_short",
                    DType::f32,
                    f32s({13}),
                    f32s({10}),
                    {0.99, 0.2, false},
                    1,
                    1,
                    0},
        VerdictCase{
            "f16_subnormals_differ", DType::f16, halves({0x0001}), halves({0x0000}), {}, 1, 1, 0},
        VerdictCase{"f16_subnormal_step_within_atol", DType::f16, halves({0x0002}),
                    halves({0x0001}), atol(std::ldexp(1.0, -24)), 0, 1, -1},
        VerdictCase{"f16_subnormal_step_outside_atol", DType::f16, halves({0x0002}),
                    halves({0x0001}), atol(std::ldexp(1.0, -25)), 1, 1, 0},
        VerdictCase{
            "f16_negative_zero", DType::f16, halves({0x8000}), halves({0x0000}), {}, 0, 0, -1},
        VerdictCase{"f16_identical_nan_passes",
                    DType::f16,
                    halves({0x7e01, 0xfc00}),
                    halves({0x7e01, 0xfc00}),
                    {},
                    0,
                    0,
                    -1},
        VerdictCase{"bf16_identical_nan_passes",
                    DType::bf16,
                    halves({0xffc1}),
                    halves({0xffc1}),
                    {},
                    0,
                    0,
                    -1},
        VerdictCase{"f16_nan_payloads_equal_when_asked", DType::f16, halves({0x7e01}),
                    halves({0xfe00}), kNanEqual, 0, 0, -1},
        VerdictCase{"bf16_rounding_step_within_atol", DType::bf16, halves({0x3f81}),
                    halves({0x3f80}), atol(0.0078125), 0, 1, -1},
        VerdictCase{"bf16_rounding_step_outside_atol", DType::bf16, halves({0x3f81}),
                    halves({0x3f80}), atol(0.0078), 1, 1, 0},
        VerdictCase{"u32_extremes_exact", DType::u32,
                    bytes_of(std::vector<std::uint32_t>{4294967295u}),
                    bytes_of(std::vector<std::uint32_t>{0}), atol(4294967295.0), 0, 1, -1},
        VerdictCase{"u32_extremes_one_short", DType::u32,
                    bytes_of(std::vector<std::uint32_t>{4294967295u}),
                    bytes_of(std::vector<std::uint32_t>{0}), atol(4294967294.0), 1, 1, 0},
        VerdictCase{"i16_signed", DType::i16, bytes_of(std::vector<std::int16_t>{-32768}),
                    bytes_of(std::vector<std::int16_t>{32767}), atol(65535), 0, 1, -1},
        VerdictCase{"u8_differences_in_later_blocks",
                    DType::u8,
                    long_u8({2500, 2900}),
                    long_u8({}),
                    {},
                    2,
                    2,
                    2500},
        VerdictCase{"empty", DType::f32, f32s({}), f32s({}), {}, 0, 0, -1}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.label; });

// The errors are 0, -0.5, 0 and 2, so the absolute sum is 2.5 and the squared sum 4.25. The dot
// product is 1+5+9+8 = 23, the dump norm sqrt(30) and the golden norm sqrt(20.25) = 4.5. SNR sets
// the golden energy 20.25 against the error energy 4.25. The largest relative error is 2/2 = 1 at
// index 3, against 0.5/2.5 = 0.2 at index 1.
TEST(Statistics, HandComputedFigures) {
    const Summary s = compare(DType::f32, f32s({1, 2, 3, 4}), f32s({1, 2.5f, 3, 2}));
    EXPECT_EQ(s.elements, 4u);
    EXPECT_DOUBLE_EQ(s.mean_abs_error, 2.5 / 4);
    EXPECT_DOUBLE_EQ(s.rmse, std::sqrt(4.25 / 4));
    EXPECT_DOUBLE_EQ(s.cosine, 23 / (std::sqrt(30.0) * 4.5));
    EXPECT_DOUBLE_EQ(s.snr_db, 10 * std::log10(20.25 / 4.25));
    EXPECT_EQ(s.max_abs.index, 3u);
    EXPECT_EQ(s.max_abs.abs_error, 2);
    EXPECT_EQ(s.max_rel.index, 3u);
    EXPECT_EQ(s.max_rel_error, 1);
    ASSERT_EQ(s.worst.size(), 2u);  // only unequal elements
    // worst runs by descending absolute error, so index 3 (error 2) comes before index 1 (error
    // 0.5).
    EXPECT_EQ(s.worst[0].index, 3u);
    EXPECT_EQ(s.worst[1].index, 1u);
    EXPECT_EQ(s.worst[1].dump, 2);
    EXPECT_EQ(s.worst[1].golden, 2.5);
}

// These are the figures expected where a division by zero looms. Identical data gives cosine 1 and
// infinite SNR, and all-zero pairs also count as cosine 1. A zero dump against golden 1,0 gives
// cosine 0 and SNR 0 dB (energy 1 over error energy 1). A dump of 1 against golden 0 has infinite
// relative error and, with zero golden energy, an SNR of minus infinity. An empty comparison has
// mean 0 and cosine 1.
TEST(Statistics, IdenticalAndZeroTensors) {
    const Summary same = compare(DType::f32, f32s({1, -2}), f32s({1, -2}));
    EXPECT_EQ(same.cosine, 1);
    EXPECT_EQ(same.snr_db, HUGE_VAL);
    EXPECT_EQ(same.max_abs.abs_error, 0);
    const Summary zeros = compare(DType::f32, f32s({0, 0}), f32s({0, 0}));
    EXPECT_EQ(zeros.cosine, 1);
    const Summary one_zero = compare(DType::f32, f32s({0, 0}), f32s({1, 0}));
    EXPECT_EQ(one_zero.cosine, 0);
    EXPECT_EQ(one_zero.snr_db, 0);
    const Summary golden_zero = compare(DType::f32, f32s({1}), f32s({0}));
    EXPECT_EQ(golden_zero.max_rel_error, HUGE_VAL);
    EXPECT_EQ(golden_zero.snr_db, -HUGE_VAL);
    const Summary empty = compare(DType::u8, {}, {});
    EXPECT_EQ(empty.elements, 0u);
    EXPECT_EQ(empty.mean_abs_error, 0);
    EXPECT_EQ(empty.cosine, 1);
}

// Absolute errors 0, 1, 10, 11, 1000, 1001 and 0 must fill bin 0 twice and bins 7 through 11 once
// each. Bin 0 holds only exact zeros, and bin 11 is the unbounded last one.
TEST(Statistics, HistogramBinsIncludeTheirUpperEdge) {
    const Summary s =
        compare(DType::i32, bytes_of(std::vector<std::int32_t>{0, 1, 10, 11, 1000, 1001, 5}),
                bytes_of(std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 5}));
    const std::array<std::uint64_t, kra_diff::kHistogramBins> expected = {2, 0, 0, 0, 0, 0,
                                                                          0, 1, 1, 1, 1, 1};
    EXPECT_EQ(s.histogram, expected);
    const float one = 1.0f;
    // The smallest step above 1.0f is the only error, so it must land in the first nonzero bin.
    const Summary tiny = compare(DType::f32, f32s({std::nextafter(one, 2.0f)}), f32s({one}));
    EXPECT_EQ(tiny.histogram[1], 1u);  // 2^-23 is in (0, 1e-6]
}

// worst keeps at most top entries, ordered by descending absolute error with a NaN error first.
// Errors 5, 1, NaN, 3, 1, 9, 2 with top 4 give indices 2, 5, 0, 3.
TEST(Statistics, WorstListIsBoundedOrderedAndPutsNaNFirst) {
    const Summary s =
        compare(DType::f32, f32s({5, 1, kNaN, 3, 1, 9, 2}), f32s({0, 0, 0, 0, 0, 0, 0}), {}, 4);
    ASSERT_EQ(s.worst.size(), 4u);
    EXPECT_EQ(s.worst[0].index, 2u);  // NaN
    EXPECT_EQ(s.worst[1].index, 5u);
    EXPECT_EQ(s.worst[2].index, 0u);
    EXPECT_EQ(s.worst[3].index, 3u);
    // Equal errors keep the lower index first, and a top of 0 keeps no entry at all.
    const Summary ties = compare(DType::u8, u8s({1, 1, 1, 1}), u8s({0, 0, 0, 0}), {}, 2);
    ASSERT_EQ(ties.worst.size(), 2u);
    EXPECT_EQ(ties.worst[0].index, 0u);
    EXPECT_EQ(ties.worst[1].index, 1u);
    EXPECT_TRUE(compare(DType::u8, u8s({1}), u8s({0}), {}, 0).worst.empty());
    // A NaN difference comes before an infinite one, whatever their order.
    const Summary inf_first = compare(DType::f32, f32s({kInf, 1, kNaN}), f32s({0, 0, 0}), {}, 3);
    ASSERT_EQ(inf_first.worst.size(), 3u);
    EXPECT_EQ(inf_first.worst[0].index, 2u);
    EXPECT_EQ(inf_first.worst[1].index, 0u);
    EXPECT_EQ(inf_first.worst[2].index, 1u);
    // With room for one, the NaN still beats two infinite errors that came before it.
    const Summary kept = compare(DType::f32, f32s({kInf, kInf, kNaN}), f32s({0, 0, 0}), {}, 1);
    ASSERT_EQ(kept.worst.size(), 1u);
    EXPECT_EQ(kept.worst[0].index, 2u);
}

// Straightforward figures over the finite pairs, to hold the vectorised
// pass and the element-by-element one (blocks with NaN or Inf) against.
struct Reference {
    std::uint64_t mismatches = 0, unequal = 0, non_finite = 0, first = 0, max_abs_index = 0;
    double sum_abs = 0, sum_sq = 0, dot = 0, dd = 0, gg = 0, max_abs = 0;
    std::uint64_t finite = 0;
};

// Recomputes the summary in one plain loop. Every pair decides mismatches, with bit-identical
// pairs passing before element_passes is asked. Only finite pairs feed the sums, the maximum and
// the finite count. Non-finite pairs count as unequal unless their bits match, both are NaN under
// nan_equal, or they compare equal.
Reference reference(const std::vector<float>& d, const std::vector<float>& g, const Tolerance& t) {
    Reference r;
    bool first = false;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const double a = d[i], b = g[i];
        // Bit identity comes first, so a NaN matching its golden bit for bit passes even without
        // nan_equal, as the Verdict cases require.
        const bool identical = std::memcmp(&d[i], &g[i], sizeof(float)) == 0;
        const bool pass = identical || kra_diff::element_passes(a, b, t);
        if (!pass && !first) {
            first = true;
            r.first = i;
        }
        r.mismatches += pass ? 0 : 1;
        if (!(std::isfinite(a) && std::isfinite(b))) {
            ++r.non_finite;
            r.unequal +=
                identical || (std::isnan(a) && std::isnan(b) && t.nan_equal) || a == b ? 0 : 1;
            continue;
        }
        ++r.finite;
        const double e = a - b;
        r.unequal += e != 0 ? 1 : 0;
        r.sum_abs += std::fabs(e);
        r.sum_sq += e * e;
        r.dot += a * b;
        r.dd += a * a;
        r.gg += b * b;
        if (std::fabs(e) > r.max_abs) {
            r.max_abs = std::fabs(e);
            r.max_abs_index = i;
        }
    }
    return r;
}

// Counts and indices must match exactly. Mean, RMSE, cosine and SNR get a small tolerance, because
// the tested pass may add in another order. The histogram must hold exactly the finite pairs.
void expect_matches(const Summary& s, const Reference& r) {
    EXPECT_EQ(s.mismatches, r.mismatches);
    EXPECT_EQ(s.unequal, r.unequal);
    EXPECT_EQ(s.non_finite, r.non_finite);
    EXPECT_EQ(s.first_mismatch.index, r.first);
    EXPECT_EQ(s.max_abs.index, r.max_abs_index);
    EXPECT_EQ(s.max_abs.abs_error, r.max_abs);
    const double n = static_cast<double>(r.finite);
    // The means divide by the finite count, not by all elements, because non-finite pairs stay out
    // of the sums.
    EXPECT_NEAR(s.mean_abs_error, r.sum_abs / n, 1e-12 * r.sum_abs / n);
    EXPECT_NEAR(s.rmse, std::sqrt(r.sum_sq / n), 1e-12 * std::sqrt(r.sum_sq / n));
    EXPECT_NEAR(s.cosine, r.dot / std::sqrt(r.dd * r.gg), 1e-12);
    EXPECT_NEAR(s.snr_db, 10 * std::log10(r.gg / r.sum_sq), 1e-9);
    std::uint64_t histogram_total = 0;
    for (const std::uint64_t count : s.histogram) {
        histogram_total += count;
    }
    EXPECT_EQ(histogram_total, r.finite);
}

class RandomData : public testing::Test {
protected:
    // The fixed seed makes the data repeatable. 5001 elements is odd, so elements remain after any
    // even block size. Every third dump element equals its golden, and the rest get noise of about
    // 1e-4, near the tolerance of atol 1e-4 plus rtol 1e-3 times the golden.
    void SetUp() override {
        std::mt19937 random(12345);
        std::normal_distribution<float> value(0, 1), noise(0, 1e-4f);
        golden_.resize(5001);
        dump_.resize(golden_.size());
        for (std::size_t i = 0; i < golden_.size(); ++i) {
            golden_[i] = value(random);
            dump_[i] = i % 3 == 0 ? golden_[i] : golden_[i] + noise(random);
        }
        // A shift of 0.5 lies far outside that tolerance for normally distributed goldens, so at
        // least one mismatch is certain.
        dump_[4000] += 0.5f;
    }
    std::vector<float> dump_, golden_;
    const Tolerance tolerance_ = {1e-4, 1e-3, false};
};

TEST_F(RandomData, VectorisedPassMatchesReference) {
    expect_matches(compare(DType::f32, f32s(dump_), f32s(golden_), tolerance_),
                   reference(dump_, golden_, tolerance_));
}

TEST_F(RandomData, BlocksWithNonFiniteValuesMatchReference) {
    dump_[10] = kNaN;                // first block goes element by element
    dump_[20] = golden_[20] = kNaN;  // the same bits: equal
    // An infinite golden adds a non-finite pair far from the first one, so a later block also
    // takes the element-by-element path.
    golden_[3000] = kInf;
    expect_matches(compare(DType::f32, f32s(dump_), f32s(golden_), tolerance_),
                   reference(dump_, golden_, tolerance_));
}

// Feeds the same data in pieces of 1, 7, 1024, 999 and the remaining 2970 elements. It must give
// the same counts, histogram, indices and worst list as one call, so state must carry over between
// add calls.
TEST_F(RandomData, SplitIntoUnevenCallsGivesTheSameCounts) {
    const std::vector<unsigned char> d = f32s(dump_), g = f32s(golden_);
    Comparer comparer(DType::f32, tolerance_, 10);
    std::size_t done = 0;
    for (const std::size_t step : {1, 7, 1024, 999, 3000}) {
        const std::size_t n = std::min(step, dump_.size() - done);
        // Offsets count elements, and each f32 takes four bytes.
        comparer.add(d.data() + 4 * done, g.data() + 4 * done, n);
        done += n;
    }
    ASSERT_EQ(done, dump_.size());
    const Summary split = comparer.summary();
    const Summary whole = compare(DType::f32, d, g, tolerance_);
    EXPECT_EQ(split.mismatches, whole.mismatches);
    EXPECT_EQ(split.histogram, whole.histogram);
    EXPECT_EQ(split.first_mismatch.index, whole.first_mismatch.index);
    EXPECT_EQ(split.max_rel.index, whole.max_rel.index);
    ASSERT_EQ(split.worst.size(), whole.worst.size());
    for (std::size_t i = 0; i < split.worst.size(); ++i) {
        EXPECT_EQ(split.worst[i].index, whole.worst[i].index);
    }
    // RMSE needs only agree within a relative 1e-12, because sums split differently may round
    // differently.
    EXPECT_NEAR(split.rmse, whole.rmse, 1e-12 * whole.rmse);
}

}  // namespace

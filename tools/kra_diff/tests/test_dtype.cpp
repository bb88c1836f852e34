// Widening of every element type to double, bit pattern by bit pattern.
#include "kra_diff/dtype.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kra_diff::DType;

// One element to decode: its raw bytes, their type, and the double they must widen to; the label
// also becomes the generated test's name.
struct DecodeCase {
    std::string label;
    DType type;
    // The length must equal dtype_size(type). The test asserts this before decoding, so a table
    // row with too few bytes fails there and is never read past its end.
    std::vector<unsigned char> bytes;  // little-endian
    double expected;                   // NaN: any NaN
};

// Lets gtest print a failing case by its label instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.label;
}

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, WidensExactly) {
    const DecodeCase& c = GetParam();
    ASSERT_EQ(c.bytes.size(), kra_diff::dtype_size(c.type));
    double value = 0;
    // Count 1 decodes exactly one element into value.
    kra_diff::decode_elements(c.type, c.bytes.data(), 1, &value);
    // NaN compares unequal to everything, itself included, so EXPECT_EQ could never pass here;
    // only NaN-ness is checked, whatever the payload.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(value)) << value;
    } else {
        EXPECT_EQ(value, c.expected);
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the negative-zero rows depend on this
        // separate sign-bit check.
        EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
    }
}

const double kNaN = std::nan("");
// HUGE_VAL is positive infinity for double; the minus-infinity row negates it.
const double kInf = HUGE_VAL;

// The name generator uses each label as the test name, so labels must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, Decode,
    testing::Values(
        DecodeCase{"u8_max", DType::u8, {0xff}, 255}, DecodeCase{"i8_min", DType::i8, {0x80}, -128},
        DecodeCase{"u16_max", DType::u16, {0xff, 0xff}, 65535},
        DecodeCase{"i16_min", DType::i16, {0x00, 0x80}, -32768},
        DecodeCase{"u32_max", DType::u32, {0xff, 0xff, 0xff, 0xff}, 4294967295.0},
        DecodeCase{"i32_min", DType::i32, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},
        DecodeCase{"f16_one", DType::f16, {0x00, 0x3c}, 1.0},
        DecodeCase{"f16_max", DType::f16, {0xff, 0x7b}, 65504.0},
        DecodeCase{"f16_smallest_subnormal", DType::f16, {0x01, 0x00}, std::ldexp(1.0, -24)},
        DecodeCase{"f16_largest_subnormal", DType::f16, {0xff, 0x03}, 1023 * std::ldexp(1.0, -24)},
        DecodeCase{"f16_negative_subnormal", DType::f16, {0x01, 0x80}, -std::ldexp(1.0, -24)},
        DecodeCase{"f16_smallest_normal", DType::f16, {0x00, 0x04}, std::ldexp(1.0, -14)},
        DecodeCase{"f16_negative_zero", DType::f16, {0x00, 0x80}, -0.0},
        DecodeCase{"f16_minus_infinity", DType::f16, {0x00, 0xfc}, -kInf},
        DecodeCase{"f16_nan", DType::f16, {0x01, 0x7e}, kNaN},
        DecodeCase{"bf16_one", DType::bf16, {0x80, 0x3f}, 1.0},
        DecodeCase{"bf16_one_plus_ulp", DType::bf16, {0x81, 0x3f}, 1.0078125},
        DecodeCase{"bf16_negative_zero", DType::bf16, {0x00, 0x80}, -0.0},
        DecodeCase{"bf16_infinity", DType::bf16, {0x80, 0x7f}, kInf},
        DecodeCase{"bf16_nan", DType::bf16, {0xc0, 0x7f}, kNaN},
        DecodeCase{
            "f32_third", DType::f32, {0xab, 0xaa, 0xaa, 0x3e}, static_cast<double>(1.0f / 3.0f)},
        DecodeCase{
            "f32_smallest_subnormal", DType::f32, {0x01, 0x00, 0x00, 0x00}, std::ldexp(1.0, -149)},
        DecodeCase{"f32_negative_zero", DType::f32, {0x00, 0x00, 0x00, 0x80}, -0.0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.label; });

// A name must parse to a type whose dtype_name gives back the same string, for each of the nine
// names.
TEST(DTypeNames, EveryNameRoundTrips) {
    for (const char* name : {"u8", "i8", "u16", "i16", "u32", "i32", "f16", "bf16", "f32"}) {
        DType type = DType::u8;
        ASSERT_TRUE(kra_diff::parse_dtype(name, type)) << name;
        EXPECT_STREQ(kra_diff::dtype_name(type), name);
    }
    // Starts from f32 so the last check can show that a failed parse leaves the output argument as
    // it was.
    DType type = DType::f32;
    EXPECT_FALSE(kra_diff::parse_dtype("f64", type));
    EXPECT_FALSE(kra_diff::parse_dtype("", type));
    EXPECT_EQ(type, DType::f32);
}

// Every f16 pattern, against the definition: (-1)^s 2^(e-15) (1 + m/1024).
TEST(F16, EveryFinitePatternMatchesTheDefinition) {
    // Walks all 65536 bit patterns. Exponent 0x1f (infinities and NaNs) is skipped, because the
    // formula has no value for it.
    for (unsigned bits = 0; bits < 0x10000; ++bits) {
        const unsigned exponent = (bits >> 10) & 0x1f;
        if (exponent == 0x1f) {
            continue;
        }
        const double mantissa = bits & 0x3ff;
        // For exponent 0 the value is subnormal, mantissa·2^-24, so bits 0x0001 give 2^-24.
        // Otherwise it is normal: bits 0x3c00 have exponent 15 and mantissa 0, giving 2^0·(1+0) =
        // 1.0.
        const double magnitude =
            exponent == 0 ? std::ldexp(mantissa, -24)
                          : std::ldexp(1 + mantissa / 1024, static_cast<int>(exponent) - 15);
        // Bit 15 is the sign. Pattern 0x8000 yields -0.0, but ASSERT_EQ does not tell it apart
        // from +0.0.
        const double expected = (bits & 0x8000) != 0 ? -magnitude : magnitude;
        // ASSERT stops at the first wrong pattern rather than reporting thousands, and the pattern
        // is printed in hex.
        ASSERT_EQ(kra_diff::f16_to_double(static_cast<std::uint16_t>(bits)), expected)
            << std::hex << bits;
    }
}

}  // namespace

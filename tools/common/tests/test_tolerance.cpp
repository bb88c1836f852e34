// The shared element test and the --match text that names it.
#include "kra_tolerance/tolerance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using kra_tolerance::Match;

struct ParseCase {
    const char* text;
    bool valid;
    const char* canonical;  // match_text of the result
};

TEST(MatchText, ParsesWhatTheCommandLineGives) {
    const ParseCase cases[] = {
        {"exact", true, "exact"},
        {"f32:atol=0.5,rtol=0.25", true, "f32:atol=0.5,rtol=0.25"},
        {"i8:rtol=1,atol=2,nan-equal", true, "i8:atol=2,rtol=1,nan-equal"},
        {"bf16:nan-equal", true, "bf16:atol=0,rtol=0,nan-equal"},
        {"f16:atol=1e-3", true, "f16:atol=0.001,rtol=0"},
        {"Exact", false, ""},
        {"f32", false, ""},
        {"f32:", false, ""},
        {"f32:atol=", false, ""},
        {"f32:atol=inf", false, ""},
        {"f32:atol=nan", false, ""},
        {"f32:atol=-0", false, ""},
        {"f32:atol=+1", false, ""},
        {"f32:atol= 1", false, ""},
        {"f32:atol=1x", false, ""},
        {"f32:atol=1,,rtol=1", false, ""},
        {"f32:atol=1,", false, ""},
        {"f32:nan-equal,nan-equal", false, ""},
        {"f64:atol=1", false, ""},
    };
    for (const ParseCase& c : cases) {
        Match match;
        std::string error;
        EXPECT_EQ(kra_tolerance::parse_match(c.text, match, error), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(kra_tolerance::match_text(match), c.canonical) << c.text;
            Match again;
            ASSERT_TRUE(kra_tolerance::parse_match(kra_tolerance::match_text(match), again, error));
            EXPECT_EQ(again.tolerance.atol, match.tolerance.atol);
            EXPECT_EQ(again.tolerance.rtol, match.tolerance.rtol);
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

std::vector<unsigned char> f32_bytes(const std::vector<float>& values) {
    std::vector<unsigned char> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// An infinite golden value makes atol + rtol * |g| infinite: only the full
// test keeps it from passing every dump value.
TEST(CheckTensor, InfiniteGoldenPassesOnlyItself) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto dump = f32_bytes({1, inf, -inf, 2});
    const auto golden = f32_bytes({inf, inf, inf, 2.5f});
    const kra_tolerance::Tolerance tolerance{0, 1, false};
    const kra_tolerance::TensorCheck check = kra_tolerance::check_tensor(
        kra_tolerance::DType::f32, tolerance, dump.data(), golden.data(), dump.size());
    EXPECT_EQ(check.elements, 4u);
    EXPECT_EQ(check.outside, 2u);
    EXPECT_EQ(check.first_outside, 0u);
    // Both errors are infinite: the first of equals is the worst.
    EXPECT_EQ(check.worst_index, 0u);
    EXPECT_FALSE(check.identical);
}

// A finite golden value whose bound overflows to infinity: an infinite
// dump value is still outside, as element_passes has it.
TEST(CheckTensor, InfiniteDumpIsOutsideAnOverflowingBound) {
    const float inf = std::numeric_limits<float>::infinity();
    const auto dump = f32_bytes({inf, 3e38f, 1});
    const auto golden = f32_bytes({3e38f, 1e38f, 1});
    const kra_tolerance::Tolerance tolerance{0, 1e308, false};
    EXPECT_TRUE(kra_tolerance::element_passes(3e38, 1e38, tolerance));
    EXPECT_FALSE(kra_tolerance::element_passes(inf, 3e38, tolerance));
    const kra_tolerance::TensorCheck check = kra_tolerance::check_tensor(
        kra_tolerance::DType::f32, tolerance, dump.data(), golden.data(), dump.size());
    EXPECT_EQ(check.outside, 1u);
    EXPECT_EQ(check.worst_index, 0u);
}

// Elements are tested a block at a time: one outside in the first block,
// one at the start of a later block and one in the short tail are all found,
// each at its own index, and the errors within the tolerance pass.
TEST(CheckTensor, ElementsOutsideAreFoundInEveryBlockAndTheTail) {
    std::vector<float> dump(1000), golden(1000);
    for (size_t k = 0; k < dump.size(); ++k) {
        golden[k] = static_cast<float>(k);
        dump[k] = golden[k] + 0.0625f;
    }
    for (const size_t k : {3, 512, 999}) {
        dump[k] = golden[k] + 2;
    }
    dump[999] = golden[999] + 4;
    const auto dump_bytes = f32_bytes(dump);
    const auto golden_bytes = f32_bytes(golden);
    const kra_tolerance::TensorCheck check =
        kra_tolerance::check_tensor(kra_tolerance::DType::f32, {0.125, 0, false}, dump_bytes.data(),
                                    golden_bytes.data(), dump_bytes.size());
    EXPECT_EQ(check.elements, 1000u);
    EXPECT_EQ(check.outside, 3u);
    EXPECT_EQ(check.first_outside, 3u);
    EXPECT_EQ(check.worst_index, 999u);
    EXPECT_EQ(check.worst_dump, 1003);
}

TEST(CheckTensor, WorstIsTheLargestErrorAndAPartialElementIsLeftOut) {
    const auto dump = f32_bytes({1, 2, 3, 4});
    auto golden = f32_bytes({1.5f, 2, 13, 4});
    golden.push_back(7);
    std::vector<unsigned char> longer_dump = dump;
    longer_dump.push_back(9);
    const kra_tolerance::TensorCheck check =
        kra_tolerance::check_tensor(kra_tolerance::DType::f32, {0.25, 0, false}, longer_dump.data(),
                                    golden.data(), golden.size());
    EXPECT_EQ(check.elements, 4u);
    EXPECT_EQ(check.outside, 2u);
    EXPECT_EQ(check.first_outside, 0u);
    EXPECT_EQ(check.worst_index, 2u);
    EXPECT_EQ(check.worst_dump, 3);
    EXPECT_EQ(check.worst_golden, 13);
}

}  // namespace

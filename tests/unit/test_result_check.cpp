// Output checks against golden data: check_results_helper (a golden buffer
// per output) and check_result (one golden buffer for all outputs).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

using kra_test_support::messages;
using kra_test_support::parse_records;

// Runs body with stdout captured, parses the captured text into records, and returns only their
// messages in order, so a case can compare the exact log lines.
std::vector<std::string> logged_messages(const std::function<void()>& body) {
    // Anything still buffered from before is not the body's.
    std::cout.flush();
    // The C stream has its own buffer apart from std::cout, so both are flushed.
    std::fflush(stdout);
    return messages(parse_records(kra_test_support::capture_stdout(body)));
}

// Sixteen distinct bytes starting at `first`.
std::string block(int first) {
    std::string bytes;
    for (int k = 0; k < 16; ++k) {
        // block(0x00) holds 0x00..0x0f and block(0x80) holds 0x80..0x8f, so those two never match
        // at the same offset.
        bytes.push_back(static_cast<char>(first + k));
    }
    return bytes;
}

std::string flip(std::string bytes, const std::vector<size_t>& offsets) {
    for (size_t offset : offsets) {
        // XOR with 0x5a always changes the byte, but an offset listed twice flips it back. Every
        // offset must lie inside bytes.
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
    }
    return bytes;
}

std::vector<tensor_desc_t> descriptors_of(const std::vector<uint32_t>& sizes) {
    std::vector<tensor_desc_t> descriptors;
    for (uint32_t size : sizes) {
        // One descriptor per size, in the same order as the sizes.
        tensor_desc_t descriptor{};
        // The other words carry junk so that only `size` can matter.
        descriptor.id = 0xdeadbeef;
        descriptor.size = size;
        descriptor.data_type = 0xffffffff;
        descriptor.layout = 7;
        descriptor.reserved = 0xabcdabcd;
        descriptors.push_back(descriptor);
    }
    return descriptors;
}

// Heap copies of exactly the given length, so any read past the end is an
// ASan report; an empty text becomes a null pointer, which must not be read.
class Buffers {
public:
    explicit Buffers(const std::vector<std::string>& contents) {
        for (const std::string& bytes : contents) {
            // An empty text still takes a slot in both vectors, so pointer i always belongs to
            // contents[i].
            if (bytes.empty()) {
                storage_.emplace_back();
                pointers_.push_back(nullptr);
                continue;
            }
            // Exactly bytes.size() bytes with no terminator.
            storage_.emplace_back(new char[bytes.size()]);
            std::memcpy(storage_.back().get(), bytes.data(), bytes.size());
            pointers_.push_back(storage_.back().get());
        }
    }
    // The pointers stay valid only while this Buffers lives.
    const std::vector<char*>& pointers() const { return pointers_; }
    // The same buffers for check_result; they stay ours, the pointers only lend them.
    std::vector<std::shared_ptr<char[]>> shared() const {
        std::vector<std::shared_ptr<char[]>> lent;
        for (char* pointer : pointers_) {
            // The deleter does nothing, so check_result never frees the buffers; storage_ frees
            // them when the Buffers object is destroyed.
            lent.emplace_back(pointer, [](char*) {});
        }
        return lent;
    }

private:
    // storage_ owns the copies, and pointers_ lists them at the same indices, with null for empty
    // texts.
    std::vector<std::unique_ptr<char[]>> storage_;
    std::vector<char*> pointers_;
};

// pass and failed append "(i/n)", with i counting outputs from 1.
const char kPass[] = "Crit: Test Result Check PASS! ";
const char kFailed[] = "Err: Test Result Check FAILED! ";

std::string at(int offset, int length) {
    // The message for one differing byte: at(3, 16) is offset 3 of a 16-byte output.
    return "Err: is_output_correct: error happen at (" + std::to_string(offset) + "/" +
           std::to_string(length) + ") ";
}

// The verdict for output i of n.
std::string pass(int i, int n) {
    return std::string(kPass) + "(" + std::to_string(i) + "/" + std::to_string(n) + ")";
}
std::string failed(int i, int n) {
    return std::string(kFailed) + "(" + std::to_string(i) + "/" + std::to_string(n) + ")";
}

struct HelperCase {
    const char* name;
    std::vector<std::string> outputs;
    // The descriptor sizes; these, not the output texts' lengths, set how many bytes are compared.
    std::vector<uint32_t> sizes;
    std::vector<std::string> golden;
    std::optional<std::vector<uint32_t>> gt_sizes;  // unset: the golden texts' lengths
    bool verbose;
    // 0 when every output matches; every failing case here expects -1.
    int result;
    std::vector<std::string> logged;
    // Where the check failed first: output and byte; kNone where none.
    std::pair<uint32_t, uint32_t> first_failure = {check_detail::kNone, check_detail::kNone};
};

// Lets the case table write kNone unqualified.
constexpr uint32_t kNone = check_detail::kNone;

void PrintTo(const HelperCase& c, std::ostream* os) {
    *os << c.name;
}

class ResultCheckHelperTest : public testing::TestWithParam<HelperCase> {};

TEST_P(ResultCheckHelperTest, ComparesEachOutputWithItsOwnGolden) {
    const HelperCase& c = GetParam();
    Buffers outputs(c.outputs);
    Buffers golden(c.golden);
    std::vector<uint32_t> gt_sizes;
    // An explicit list lets a case give golden sizes that disagree with the golden buffers.
    if (c.gt_sizes) {
        gt_sizes = *c.gt_sizes;
    } else {
        for (const std::string& bytes : c.golden) {
            gt_sizes.push_back(static_cast<uint32_t>(bytes.size()));
        }
    }
    const std::vector<tensor_desc_t> descriptors = descriptors_of(c.sizes);
    int result = 0;
    // The passing cases expect both fields to read kNone after the call.
    check_detail detail;
    const std::vector<std::string> logged = logged_messages([&] {
        // result is set inside the captured body, so only the check's own output is logged.
        result = check_results_helper(outputs.pointers(), descriptors, golden.pointers(), gt_sizes,
                                      c.verbose, &detail);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(std::make_pair(detail.failed_output, detail.failed_byte), c.first_failure);
}

// A and B differ at every offset, so comparing one with the other fails at byte 0.
const std::string A = block(0x00);
const std::string B = block(0x80);

// GoldenOneByteShortStopsThere logs the short length in hex (0xf = 15) and gives the third output
// no verdict. The count mismatch cases expect no comparison at all and failed_output 0. When
// golden buffers and sizes disagree, the count reported is the smaller list, and failed_output
// names the first output without golden.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultCheckHelperTest,
    testing::Values(
        HelperCase{"ZeroSizeReadsNothing", {""}, {0}, {""}, std::nullopt, true, 0, {pass(1, 1)}},
        HelperCase{"VerboseReportsEveryDifference",
                   {flip(A, {3, 9})},
                   {16},
                   {A},
                   std::nullopt,
                   true,
                   -1,
                   {at(3, 16), at(9, 16), failed(1, 1)},
                   {0, 3}},
        HelperCase{"QuietStopsAtFirstDifference",
                   {flip(A, {3, 9})},
                   {16},
                   {A},
                   std::nullopt,
                   false,
                   -1,
                   {at(3, 16), failed(1, 1)},
                   {0, 3}},
        HelperCase{"LastByte",
                   {flip(A, {15})},
                   {16},
                   {A},
                   std::nullopt,
                   true,
                   -1,
                   {at(15, 16), failed(1, 1)},
                   {0, 15}},
        HelperCase{"FailedOutputDoesNotStopTheRest",
                   {flip(A, {0}), B},
                   {16, 16},
                   {A, B},
                   std::nullopt,
                   false,
                   -1,
                   {at(0, 16), failed(1, 2), pass(2, 2)},
                   {0, 0}},
        HelperCase{"GoldenOneByteShortStopsThere",
                   {A, B, flip(A, {1})},
                   {16, 16, 16},
                   {A, B.substr(0, 15), A},
                   std::nullopt,
                   true,
                   -1,
                   {pass(1, 3), "Err: gt file length (0xf) < output tensor size!"},
                   {1, kNone}},
        // The first failing output is kept, with its first differing byte.
        HelperCase{"LaterOutputFailsWithItsFirstByte",
                   {A, flip(B, {5, 7}), flip(A, {2})},
                   {16, 16, 16},
                   {A, B, A},
                   std::nullopt,
                   true,
                   -1,
                   {pass(1, 3), at(5, 16), at(7, 16), failed(2, 3), at(2, 16), failed(3, 3)},
                   {1, 5}},
        HelperCase{"LongerGoldenSurplusIgnored",
                   {A},
                   {16},
                   {A + "\x7f"},
                   std::nullopt,
                   true,
                   0,
                   {pass(1, 1)}},
        HelperCase{"OutputAndDescriptorCountsDiffer",
                   {flip(A, {0}), flip(A, {0}), flip(A, {0})},
                   {16, 16},
                   {A, A, A},
                   std::nullopt,
                   true,
                   -1,
                   {"Err: output data count (3) != benchmark tensor count (2)!"},
                   {0, kNone}},
        HelperCase{"NoOutputs", {}, {}, {}, std::nullopt, true, 0, {}},
        // A run without golden files hands empty lists.
        HelperCase{"NoGoldenAtAll",
                   {A},
                   {16},
                   {},
                   std::vector<uint32_t>{},
                   true,
                   -1,
                   {"Err: gt file count (0) < output tensor count (1)!"},
                   {0, kNone}},
        HelperCase{"FewerGoldenSizesThanBuffers",
                   {A, B},
                   {16, 16},
                   {A, B},
                   std::vector<uint32_t>{16},
                   true,
                   -1,
                   {"Err: gt file count (1) < output tensor count (2)!"},
                   {1, kNone}},
        HelperCase{"FewerGoldenBuffersThanSizes",
                   {A, B},
                   {16, 16},
                   {A},
                   std::vector<uint32_t>{16, 16},
                   true,
                   -1,
                   {"Err: gt file count (1) < output tensor count (2)!"},
                   {1, kNone}}),
    [](const testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

// Like HelperCase, but with one golden text for all outputs and no failure position.
struct SingleBufferCase {
    const char* name;
    std::vector<std::string> outputs;
    std::vector<uint32_t> sizes;
    std::string golden;
    bool verbose;
    int result;
    std::vector<std::string> logged;
};

void PrintTo(const SingleBufferCase& c, std::ostream* os) {
    *os << c.name;
}

class CheckResultSingleBufferTest : public testing::TestWithParam<SingleBufferCase> {};

TEST_P(CheckResultSingleBufferTest, WalksTheGoldenBufferByOutputSizes) {
    const SingleBufferCase& c = GetParam();
    Buffers outputs(c.outputs);
    // An empty golden text reaches check_result as a null pointer with length 0, as in
    // ZeroSizeReadsNothing and NoOutputs.
    Buffers golden({c.golden});
    const std::vector<tensor_desc_t> descriptors = descriptors_of(c.sizes);
    int result = 0;
    const std::vector<std::string> logged = logged_messages([&] {
        // The golden length passed is the whole text, not one output's share.
        result = check_result(outputs.shared(), descriptors, golden.pointers()[0],
                              static_cast<uint32_t>(c.golden.size()), c.verbose);
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(logged, c.logged);
}

// Outputs take consecutive slices of the golden buffer: the first output at 0..15 and the second
// at 16..31. So A, A against A + B fails the second output at its byte 0, and a golden of 31 bytes
// (0x1f) is too short for the second. In HugeSizeDoesNotWrap, 16 + 0xfffffff8 is 0x100000008,
// which a 32-bit sum would turn into 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckResultSingleBufferTest,
    testing::Values(
        // B differs from A at every offset, so it can only pass against 0x10..0x1f.
        SingleBufferCase{"SecondOutputStartsAfterFirst",
                         {A, B},
                         {16, 16},
                         A + B,
                         true,
                         0,
                         {pass(1, 2), pass(2, 2)}},
        SingleBufferCase{"SecondOutputNotComparedFromStart",
                         {A, A},
                         {16, 16},
                         A + B,
                         false,
                         -1,
                         {pass(1, 2), at(0, 16), failed(2, 2)}},
        SingleBufferCase{"GoldenOneByteShortOfSecond",
                         {A, B},
                         {16, 16},
                         A + B.substr(0, 15),
                         true,
                         -1,
                         {pass(1, 2), "Err: gt file length (0x1f) < output tensor size!"}},
        SingleBufferCase{"SurplusAfterLastOutputIgnored",
                         {A, B},
                         {16, 16},
                         A + B + "\x01\x02",
                         true,
                         0,
                         {pass(1, 2), pass(2, 2)}},
        // A running end that wrapped at 32 bits would look in range here.
        SingleBufferCase{"HugeSizeDoesNotWrap",
                         {A, "x"},
                         {16, 0xfffffff8u},
                         A + B,
                         true,
                         -1,
                         {pass(1, 2), "Err: gt file length (0x20) < output tensor size!"}},
        SingleBufferCase{"ZeroSizeReadsNothing", {""}, {0}, "", true, 0, {pass(1, 1)}},
        SingleBufferCase{"OutputAndDescriptorCountsDiffer",
                         {flip(A, {0}), flip(A, {0})},
                         {16},
                         A + A,
                         true,
                         -1,
                         {"Err: output data count (2) != benchmark tensor count (1)!"}},
        SingleBufferCase{"NoOutputs", {}, {}, "", true, 0, {}}),
    [](const testing::TestParamInfo<SingleBufferCase>& info) {
        return std::string(info.param.name);
    });

// An output whose bytes after the first difference are unreadable: a quiet
// check must stop there, a verbose one would fault.
class ResultCheckQuietReadTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so output_ is never used if the mapping
        // failed.
        ASSERT_NE(pages_.mapping(), MAP_FAILED);
        // The output's first kDifference + 1 = 4 bytes end exactly where the second page starts,
        // so only offsets 0..3 lie before it.
        output_ = pages_.second() - (kDifference + 1);
        std::memcpy(output_, golden_.data(), kDifference + 1);
        // The flipped byte is the last one before the second page, so the first difference is also
        // the last byte that can be read.
        output_[kDifference] = static_cast<char>(output_[kDifference] ^ 0x5a);
        // The bytes are written before protect_second is called.
        ASSERT_EQ(pages_.protect_second(), 0);
    }

    // 3 puts the difference at the fourth byte, logged as at(3, 16).
    static constexpr size_t kDifference = 3;
    const std::string golden_ = block(0x20);
    kra_unit_support::GuardedPages pages_;
    char* output_ = nullptr;
};

TEST_F(ResultCheckQuietReadTest, PerOutputGoldenStopsAtFirstDifference) {
    std::vector<char> golden(golden_.begin(), golden_.end());
    // The descriptor says 16 bytes, but only 4 precede the protected page, so reading byte 4 or
    // beyond would fault.
    const std::vector<tensor_desc_t> descriptors = descriptors_of({16});
    int result = 0;
    const std::vector<std::string> logged = logged_messages([&] {
        // Called without the detail argument.
        result = check_results_helper({output_}, descriptors, {golden.data()}, {16}, false);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(logged, (std::vector<std::string>{at(3, 16), failed(1, 1)}));
}

TEST_F(ResultCheckQuietReadTest, SingleGoldenStopsAtFirstDifference) {
    std::vector<char> golden(golden_.begin(), golden_.end());
    const std::vector<tensor_desc_t> descriptors = descriptors_of({16});
    // The mapping is ours to unmap; the shared pointer only lends it.
    std::vector<std::shared_ptr<char[]>> outputs{std::shared_ptr<char[]>(output_, [](char*) {})};
    int result = 0;
    const std::vector<std::string> logged = logged_messages(
        [&] { result = check_result(outputs, descriptors, golden.data(), 16, false); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(logged, (std::vector<std::string>{at(3, 16), failed(1, 1)}));
}

}  // namespace

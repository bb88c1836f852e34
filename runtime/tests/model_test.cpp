// Model files: what loads, and the file:line texts for what does not.
#include "status.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kt::TempDir;

// Exercises every keyword plus comment lines, blank lines, trailing comments and CRLF endings in
// one model.
TEST(ModelFile, FullModelLoadsWithCommentsAndCrlf) {
    TempDir dir;
    kt::Session s;
    const std::string model =
        "# a model with every keyword\r\n"
        "\r\n"
        "kra-model 1   # magic\r\n"
        "umd_version 1.4.2\r\n"
        "kmd_version 0123456789abcde\r\n"
        "build_version 0x2a5f01\r\n"
        "delay_us 0\r\n"
        "input 16\r\n"
        "input 0\r\n"
        "output 8 xor 0 0x5a\r\n"
        "output 4 iota\r\n"
        "output 0 fill 1\r\n"
        "corrupt 1 0 0,3 once\r\n";
    // On failure the stream prints the parse error text to show which line broke.
    ASSERT_EQ(s.open(dir, model), 0u) << kt::error_text(kra::kModelMalformed);

    struct Count {
        kra_tensor_kind_t kind;
        uint32_t n;
    } counts[] = {{KRA_TENSOR_INPUT, 2}, {KRA_TENSOR_OUTPUT, 3}};
    // n starts at 99 so a call that never wrote the count would be caught.
    for (const auto& c : counts) {
        uint32_t n = 99;
        EXPECT_EQ(kra_get_tensor_count(s.ctx, s.graph, c.kind, &n), 0u);
        EXPECT_EQ(n, c.n);
    }
    struct Desc {
        kra_tensor_kind_t kind;
        uint32_t index, size;
    } descs[] = {{KRA_TENSOR_INPUT, 0, 16},
                 {KRA_TENSOR_INPUT, 1, 0},
                 {KRA_TENSOR_OUTPUT, 0, 8},
                 {KRA_TENSOR_OUTPUT, 1, 4},
                 {KRA_TENSOR_OUTPUT, 2, 0}};
    // Each descriptor id equals its index within its kind, and size comes from that input or
    // output line.
    for (const auto& d : descs) {
        tensor_desc_t desc{};
        EXPECT_EQ(kra_get_tensor_descriptor(s.ctx, s.graph, d.kind, d.index, &desc), 0u);
        EXPECT_EQ(desc.size, d.size) << "kind " << d.kind << " index " << d.index;
        EXPECT_EQ(desc.id, d.index);
    }

    kra_driver_version_t ver;
    // Filling with 'x' means a string written without its terminator would fail the STREQ checks.
    std::memset(&ver, 'x', sizeof ver);
    ASSERT_EQ(kra_ioctl(s.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &ver), 0u);
    EXPECT_STREQ(ver.umd_version, "1.4.2");
    EXPECT_STREQ(ver.kmd_version, "0123456789abcde");

    // The graph id selects which model's build_version line is returned, here 0x2a5f01.
    kra_build_version_t build{s.graph, 0, 7};
    ASSERT_EQ(kra_ioctl(s.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build), 0u);
    EXPECT_EQ(build.build_version, 0x2a5f01u);
}

// With no model loaded, the driver-version ioctl returns the built-in default texts.
TEST(ModelFile, DriverVersionDefaultsBeforeAnyGraph) {
    kra_ctx_handle_t ctx = nullptr;
    ASSERT_EQ(kra_init_context(&ctx, 0), 0u);
    kra_driver_version_t ver{};
    EXPECT_EQ(kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &ver), 0u);
    EXPECT_STREQ(ver.umd_version, "standin-umd");
    EXPECT_STREQ(ver.kmd_version, "standin-kmd");
    EXPECT_EQ(kra_deinit_context(ctx), 0u);
}

// name labels the test case, text is the model file body, and error is the expected message after
// the path.
struct BadModel {
    const char* name;
    const char* text;
    const char* error;  // after "<path>:"
};

// Line numbers count comment and blank lines, so an all-comment file fails on its last line, 2;
// cross-checks such as an output naming a missing input or a corrupt offset are reported at the
// line that names them, even when the needed line comes later.
const BadModel kBadModels[] = {
    {"empty", "", "1: missing 'kra-model 1' line"},
    {"only_comments", "# only a comment\n\n", "2: missing 'kra-model 1' line"},
    {"no_magic_first", "# c\ninput 4\n", "2: expected 'kra-model 1' first, got 'input'"},
    {"bad_version", "kra-model 2\n", "1: unsupported model format version '2' (only 1)"},
    {"duplicate_magic", "kra-model 1\nkra-model 1\n", "2: duplicate 'kra-model' line"},
    {"unknown_keyword", "kra-model 1\n# c\n\nfoo 1 # trailing\n", "4: unknown keyword 'foo'"},
    {"unknown_op", "kra-model 1\ninput 4\noutput 4 foo\n", "3: unknown op 'foo'"},
    {"bad_number", "kra-model 1\ninput 12x\n", "2: bad number '12x' for input size"},
    {"negative", "kra-model 1\ninput -1\n", "2: bad number '-1' for input size"},
    {"hex_without_digits", "kra-model 1\ninput 0x\n", "2: bad number '0x' for input size"},
    {"size_too_big", "kra-model 1\ninput 268435457\n",
     "2: input size 268435457 out of range (at most 268435456)"},
    {"overflow", "kra-model 1\ninput 99999999999999999999999\n",
     "2: bad number '99999999999999999999999' for input size"},
    {"input_extra_arg", "kra-model 1\ninput 4 5\n", "2: 'input' expects a size in bytes"},
    {"output_without_op", "kra-model 1\ninput 4\noutput 4\n",
     "3: 'output' expects a size and an op"},
    {"byte_too_big", "kra-model 1\ninput 4\noutput 4 xor 0 256\n",
     "3: byte value 256 out of range (at most 255)"},
    {"xor_missing_arg", "kra-model 1\ninput 4\noutput 4 xor 0\n",
     "3: op 'xor' expects an input index and a byte value"},
    {"sum_with_arg", "kra-model 1\ninput 4\noutput 4 sum 1\n", "3: op 'sum' expects no arguments"},
    {"missing_input", "kra-model 1\noutput 4 copy 1\ninput 4\n",
     "2: output 0 uses input 1 but the model has 1 input(s)"},
    {"version_too_long", "kra-model 1\numd_version 0123456789abcdef\n",
     "2: umd_version text '0123456789abcdef' is longer than 15 characters"},
    {"version_two_words", "kra-model 1\nkmd_version a b\n",
     "2: 'kmd_version' expects one word of text"},
    {"build_too_big", "kra-model 1\nbuild_version 0x100000000\n",
     "2: build_version 0x100000000 out of range (at most 4294967295)"},
    {"duplicate_scalar", "kra-model 1\ndelay_us 1\ndelay_us 2\n", "3: duplicate 'delay_us'"},
    {"slow_too_long", "kra-model 1\nslow 5 60000001\n",
     "2: microseconds 60000001 out of range (at most 60000000)"},
    {"slow_without_microseconds", "kra-model 1\nslow 5\n",
     "2: 'slow' expects a frame and microseconds"},
    {"unknown_function", "kra-model 1\nfault kra_nope 1 2\n", "2: unknown function 'kra_nope'"},
    {"call_zero", "kra-model 1\nfault kra_load_tensor 0 5\n", "2: call number counts from 1"},
    {"status_zero", "kra-model 1\nfault kra_load_tensor 1 0\n",
     "2: an injected status must not be 0 (success)"},
    {"at_on_non_ioctl", "kra-model 1\nfault kra_load_tensor@0x1 1 5\n",
     "2: '@command' applies only to kra_ioctl"},
    {"bad_ioctl_cmd", "kra-model 1\nfault kra_ioctl@zz 1 5\n",
     "2: bad number 'zz' for ioctl command"},
    {"bad_corrupt_mode", "kra-model 1\noutput 4 iota\ncorrupt 0 0 1 sometimes\n",
     "3: corrupt mode must be 'once' or 'always', got 'sometimes'"},
    {"empty_offset", "kra-model 1\noutput 4 iota\ncorrupt 0 0 1,,2 once\n",
     "3: bad number '' for byte offset"},
    {"corrupt_missing_output", "kra-model 1\noutput 4 iota\ncorrupt 1 0 1 once\n",
     "3: corrupt names output 1 but the model has 1 output(s)"},
    {"corrupt_offset_outside", "kra-model 1\ncorrupt 0 0 4 once\noutput 4 iota\n",
     "2: corrupt offset 4 is outside output 0 (4 bytes)"},
    {"control_char", "kra-model 1\nin\x01put 4\n", "2: unknown keyword 'in\\x01put'"},
};

// Prints only the case name when gtest shows a parameter, instead of the raw struct bytes.
void PrintTo(const BadModel& m, std::ostream* os) {
    *os << m.name;
}

class BadModelTest : public ::testing::TestWithParam<BadModel> {};

// Each bad model must fail with kModelMalformed, leave the graph out-parameter unchanged and give
// a "path:line: message" text.
TEST_P(BadModelTest, FailsWithFileAndLine) {
    TempDir dir;
    const std::string path = dir.write("m.txt", GetParam().text);
    kra_ctx_handle_t ctx = nullptr;
    ASSERT_EQ(kra_init_context(&ctx, 0), 0u);
    // Pre-filled with 77 so a write to the out-parameter on failure is detected.
    uint64_t graph = 77;
    const kra_status_t st = kra_load_graph(ctx, path.c_str(), &graph, nullptr);
    EXPECT_EQ(st, kra::kModelMalformed);
    EXPECT_EQ(graph, 77u) << "a failed load must not hand out a graph";
    const char* text = nullptr;
    EXPECT_EQ(kra_get_error_message(ctx, st, &text), 0u);
    EXPECT_EQ(std::string(text), path + ":" + GetParam().error);
    EXPECT_EQ(kra_deinit_context(ctx), 0u);
}

// Test names come from each row's name field.
INSTANTIATE_TEST_SUITE_P(Table, BadModelTest, ::testing::ValuesIn(kBadModels),
                         [](const auto& info) { return std::string(info.param.name); });

// A path that cannot be read gives kModelUnreadable and a "path: reason" text, with no line
// number.
TEST(ModelFile, UnreadableFileNamesFileAndReason) {
    TempDir dir;
    struct Case {
        std::string path, reason;
    } cases[] = {
        {dir.file("missing.txt"), "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    kra_ctx_handle_t ctx = nullptr;
    ASSERT_EQ(kra_init_context(&ctx, 0), 0u);
    for (const auto& c : cases) {
        uint64_t graph = 0;
        EXPECT_EQ(kra_load_graph(ctx, c.path.c_str(), &graph, nullptr), kra::kModelUnreadable);
        EXPECT_EQ(kt::error_text(kra::kModelUnreadable), c.path + ": " + c.reason);
    }
    EXPECT_EQ(kra_deinit_context(ctx), 0u);
}

}  // namespace

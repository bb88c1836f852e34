// The command line: accepted forms and the one line of every usage error.
#include "kra_diff/heatmap.h"
#include "kra_diff/options.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kra_diff::Options;

struct Parsed {
    int status;
    Options options;
    std::string out;
    std::string err;
};

// Takes the words by value so the program name can be put in front without touching the caller's
// list; e.g. {"d.bin", "g.bin"} becomes {"kra_diff", "d.bin", "g.bin"}, the same shape as a real
// argv with argc 3.
Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "kra_diff");
    // ArgVector turns the word list into the argc and argv pair that parse_command_line takes.
    kra_test_support::ArgVector args(words);
    Parsed parsed;
    // Two string streams take what the parser writes to output and to error, kept apart so each
    // test can check which stream a message went to.
    std::ostringstream out, err;
    parsed.status =
        kra_diff::parse_command_line(args.argc(), args.argv(), parsed.options, out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// One row of the usage-error table: a label that also names the generated test, the words after
// the program name, and the exact text expected on the error stream.
struct UsageErrorCase {
    std::string label;
    std::vector<std::string> args;
    std::string err;  // the whole error output
};

// Lets gtest print a failing case by its label.
std::ostream& operator<<(std::ostream& os, const UsageErrorCase& c) {
    return os << c.label;
}

// Each UsageErrorCase in the table below becomes its own test of this fixture.
class UsageError : public testing::TestWithParam<UsageErrorCase> {};

// Every usage error must return kExitError, write exactly the expected single line to the error
// stream, and write nothing to standard output.
TEST_P(UsageError, OneLineAndStatusTwo) {
    const Parsed parsed = parse(GetParam().args);
    EXPECT_EQ(parsed.status, kra_diff::kExitError);
    EXPECT_EQ(parsed.err, GetParam().err);
    EXPECT_EQ(parsed.out, "");
}

// Zero, one and three positional words, with neither --dir nor --golden, all give this same
// message.
const std::string kGive =
    "kra_diff: give DUMP GOLDEN, or --dir DUMP_DIR --golden LIST (--help for more)\n";

// Most cases use two file words "a" and "b" plus only the option under test, so the error reported
// is that option's. Where --heatmap is given, the expected text depends on heatmap_available():
// without libpng the build message comes first, before any shape or standard-output rule. In
// shape_overflow, 4294967296 is 2^32, so two such dimensions give 2^64 elements, past the 2^63
// limit. The last argument names each test after its label.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageError,
    testing::Values(
        UsageErrorCase{"no_files", {}, kGive}, UsageErrorCase{"one_file", {"d.bin"}, kGive},
        UsageErrorCase{"empty_file_name", {"", "g.bin"}, "kra_diff: empty file name\n"},
        UsageErrorCase{"three_files", {"a", "b", "c"}, kGive},
        UsageErrorCase{"unknown_option",
                       {"a", "b", "--fast"},
                       "kra_diff: The following argument was not expected: --fast\n"},
        UsageErrorCase{
            "unknown_dtype",
            {"a", "b", "--dtype", "f64"},
            "kra_diff: --dtype: 'f64' is not one of u8 i8 u16 i16 u32 i32 f16 bf16 f32\n"},
        UsageErrorCase{"dtype_without_value",
                       {"a", "b", "--dtype"},
                       "kra_diff: --dtype: 1 required TEXT missing\n"},
        UsageErrorCase{"negative_atol",
                       {"a", "b", "--atol", "-1"},
                       "kra_diff: --atol: must be a finite number from 0\n"},
        UsageErrorCase{"nan_rtol",
                       {"a", "b", "--rtol", "nan"},
                       "kra_diff: --rtol: must be a finite number from 0\n"},
        UsageErrorCase{"infinite_atol",
                       {"a", "b", "--atol", "inf"},
                       "kra_diff: --atol: must be a finite number from 0\n"},
        UsageErrorCase{"atol_not_a_number",
                       {"a", "b", "--atol", "x"},
                       "kra_diff: Could not convert: --atol = x\n"},
        UsageErrorCase{"top_too_large",
                       {"a", "b", "--top", "10001"},
                       "kra_diff: --top: must be from 0 to 10000\n"},
        UsageErrorCase{"top_negative",
                       {"a", "b", "--top", "-1"},
                       "kra_diff: --top: must be from 0 to 10000\n"},
        UsageErrorCase{"shape_zero",
                       {"a", "b", "--shape", "2,0"},
                       "kra_diff: --shape: '0' is not a dimension (a whole number from 1)\n"},
        UsageErrorCase{"shape_empty_item",
                       {"a", "b", "--shape", "2,,3"},
                       "kra_diff: --shape: '' is not a dimension (a whole number from 1)\n"},
        UsageErrorCase{"shape_sign",
                       {"a", "b", "--shape", "+2"},
                       "kra_diff: --shape: '+2' is not a dimension (a whole number from 1)\n"},
        UsageErrorCase{"shape_overflow",
                       {"a", "b", "--shape", "4294967296,4294967296"},
                       "kra_diff: --shape: more than 2^63 elements\n"},
        UsageErrorCase{"layout_unknown",
                       {"a", "b", "--shape", "1,2,2,3", "--layout", "hwc"},
                       "kra_diff: --layout: 'hwc' is not nhwc or nchw\n"},
        UsageErrorCase{"layout_without_4d_shape",
                       {"a", "b", "--shape", "4,4", "--layout", "nchw"},
                       "kra_diff: --layout needs a 4-D --shape\n"},
        UsageErrorCase{"heatmap_of_3d_shape",
                       {"a", "b", "--shape", "2,2,2", "--heatmap", "h.png"},
                       kra_diff::heatmap_available()
                           ? "kra_diff: --heatmap needs a 2-D or 4-D --shape\n"
                           : "kra_diff: --heatmap: this kra_diff was built without libpng\n"},
        UsageErrorCase{
            "empty_json_name", {"a", "b", "--json", ""}, "kra_diff: --json: empty file name\n"},
        UsageErrorCase{
            "dir_without_golden", {"--dir", "out"}, "kra_diff: --dir and --golden go together\n"},
        UsageErrorCase{"golden_without_dir",
                       {"--golden", "g.bin"},
                       "kra_diff: --dir and --golden go together\n"},
        UsageErrorCase{"dir_and_files",
                       {"a", "b", "--dir", "out", "--golden", "g.bin"},
                       "kra_diff: give either DUMP GOLDEN or --dir with --golden, not both\n"},
        UsageErrorCase{"empty_golden_name",
                       {"--dir", "out", "--golden", "g0.bin,"},
                       "kra_diff: --golden: empty file name in 'g0.bin,'\n"},
        UsageErrorCase{"json_and_heatmap_both_on_stdout",
                       {"a", "b", "--shape", "2,2", "--json", "-", "--heatmap", "-"},
                       kra_diff::heatmap_available()
                           ? "kra_diff: --json and --heatmap cannot both be standard output (-)\n"
                           : "kra_diff: --heatmap: this kra_diff was built without libpng\n"},
        UsageErrorCase{
            "heatmap_on_stdout_with_dir",
            {"--dir", "dd", "--golden", "g,g", "--shape", "2,2", "--heatmap", "-"},
            kra_diff::heatmap_available()
                ? "kra_diff: --heatmap - goes with one DUMP GOLDEN pair, not with --dir\n"
                : "kra_diff: --heatmap: this kra_diff was built without libpng\n"},
        UsageErrorCase{"dtype_list_without_dir",
                       {"a", "b", "--dtype", "f32,u8"},
                       "kra_diff: --dtype: one type for one pair (a list is for --dir)\n"},
        UsageErrorCase{"dtype_list_of_other_length",
                       {"--dir", "out", "--golden", "g0,g1", "--dtype", "f32,u8,f16"},
                       "kra_diff: --dtype: 3 types for 2 outputs\n"},
        UsageErrorCase{
            "dtype_list_with_unknown_type",
            {"--dir", "out", "--golden", "g0,g1", "--dtype", "f32,f64"},
            "kra_diff: --dtype: 'f64' is not one of u8 i8 u16 i16 u32 i32 f16 bf16 f32\n"},
        UsageErrorCase{"shapes_without_dir",
                       {"a", "b", "--shape", "2", "--shape", "3"},
                       "kra_diff: --shape: one shape for one pair (several are for --dir)\n"},
        UsageErrorCase{
            "shapes_of_other_count",
            {"--dir", "out", "--golden", "g0,g1", "--shape", "2", "--shape", "3", "--shape", "4"},
            "kra_diff: --shape: 3 shapes for 2 outputs\n"},
        UsageErrorCase{"layout_with_one_shape_not_4d",
                       {"--dir", "out", "--golden", "g0,g1", "--shape", "1,2,2,3", "--shape", "4",
                        "--layout", "nchw"},
                       "kra_diff: --layout needs a 4-D --shape\n"}),
    [](const testing::TestParamInfo<UsageErrorCase>& info) { return info.param.label; });

// With --dir, a type and a shape per output; one value applies to all.
TEST(CommandLine, TypeAndShapePerOutput) {
    // Two types and two --shape options for two goldens: each output takes the item at its own
    // place, so output 0 gets f32 with shape {2, 2} and output 1 gets u8 with shape {4}.
    const Parsed own = parse({"--dir", "out", "--golden", "g0,g1", "--dtype", "f32,u8", "--shape",
                              "2,2", "--shape", "4"});
    // -1 is what these tests expect from a parse that succeeded and leaves the run to go on,
    // unlike kExitError or kExitPass; the error text is printed if it does not match.
    ASSERT_EQ(own.status, -1) << own.err;
    EXPECT_EQ(kra_diff::pair_options(own.options, 0).dtype, kra_diff::DType::f32);
    EXPECT_EQ(kra_diff::pair_options(own.options, 0).shape, (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(kra_diff::pair_options(own.options, 1).dtype, kra_diff::DType::u8);
    EXPECT_EQ(kra_diff::pair_options(own.options, 1).shape, (std::vector<std::uint64_t>{4}));
    // One type and one shape with --dir are not repeated per output, yet pair_options hands them
    // to every output.
    const Parsed shared =
        parse({"--dir", "out", "--golden", "g0,g1", "--dtype", "f16", "--shape", "3"});
    ASSERT_EQ(shared.status, -1) << shared.err;
    // Both outputs, 0 and 1, see the shared f16 and shape {3}.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(kra_diff::pair_options(shared.options, i).dtype, kra_diff::DType::f16);
        EXPECT_EQ(kra_diff::pair_options(shared.options, i).shape, (std::vector<std::uint64_t>{3}));
    }
    // A shape before the files leaves them files.
    const Parsed before = parse({"--shape", "2,3", "d.bin", "g.bin"});
    ASSERT_EQ(before.status, -1) << before.err;
    // The golden is still "g.bin", so --shape took only "2,3" and the two files stayed
    // positionals.
    EXPECT_EQ(before.options.pairs[0].golden, "g.bin");
}

// Only two files are given, so every other field shows its default: u8 elements, zero absolute and
// relative tolerance, NaN not equal to NaN, a top of 10 and no shape, which makes the comparison
// byte for byte.
TEST(CommandLine, DefaultsAreByteExact) {
    const Parsed parsed = parse({"dump.bin", "gt.bin"});
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    // One DUMP GOLDEN pair on the command line gives exactly one entry in pairs.
    ASSERT_EQ(parsed.options.pairs.size(), 1u);
    EXPECT_EQ(parsed.options.pairs[0].dump, "dump.bin");
    EXPECT_EQ(parsed.options.pairs[0].golden, "gt.bin");
    EXPECT_EQ(parsed.options.dtype, kra_diff::DType::u8);
    EXPECT_EQ(parsed.options.tolerance.atol, 0);
    EXPECT_EQ(parsed.options.tolerance.rtol, 0);
    EXPECT_FALSE(parsed.options.tolerance.nan_equal);
    EXPECT_EQ(parsed.options.top, 10u);
    EXPECT_TRUE(parsed.options.shape.empty());
}

// The files come last here, so options before the positionals are accepted; --nan-equal takes no
// value, so the "--top" after it still reads "0" as its own.
TEST(CommandLine, EveryOptionTakesItsValue) {
    const Parsed parsed =
        parse({"--dtype", "bf16", "--shape", "1,3,4,5", "--layout", "nchw", "--atol", "0.5",
               "--rtol", "1e-3", "--nan-equal", "--top", "0", "--json", "r.json", "d", "g"});
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    const Options& o = parsed.options;
    EXPECT_EQ(o.dtype, kra_diff::DType::bf16);
    EXPECT_EQ(o.shape, (std::vector<std::uint64_t>{1, 3, 4, 5}));
    EXPECT_EQ(o.layout, kra_diff::Layout::nchw);
    EXPECT_EQ(o.tolerance.atol, 0.5);
    EXPECT_EQ(o.tolerance.rtol, 1e-3);
    EXPECT_TRUE(o.tolerance.nan_equal);
    // 0 is the low end of the range 0 to 10000 that --top accepts, so it parses instead of
    // failing.
    EXPECT_EQ(o.top, 0u);
    EXPECT_EQ(o.json_path, "r.json");
}

// With --dir, each dump path comes from its golden's place in the list: the golden at index i
// pairs with DIR/Output_1round_dump_i.bin, wherever the golden itself lives; e.g. "sub/g1.bin" at
// index 1 pairs with "out/Output_1round_dump_1.bin".
TEST(CommandLine, DirNamesTheDumpOfEveryGolden) {
    const Parsed parsed = parse({"--dir", "out", "--golden", "g0.bin,sub/g1.bin,g2.bin"});
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    ASSERT_EQ(parsed.options.pairs.size(), 3u);
    EXPECT_EQ(parsed.options.pairs[0].dump, "out/Output_1round_dump_0.bin");
    EXPECT_EQ(parsed.options.pairs[1].dump, "out/Output_1round_dump_1.bin");
    EXPECT_EQ(parsed.options.pairs[1].golden, "sub/g1.bin");
    EXPECT_EQ(parsed.options.pairs[2].dump, "out/Output_1round_dump_2.bin");
}

// --help is not an error: it returns kExitPass and writes to standard output.
TEST(CommandLine, HelpGoesToStandardOutput) {
    const Parsed parsed = parse({"--help"});
    EXPECT_EQ(parsed.status, kra_diff::kExitPass);
    // The usage line of the --dir form must be in the help text.
    EXPECT_NE(parsed.out.find("kra_diff --dir DUMP_DIR --golden"), std::string::npos) << parsed.out;
    // Each option the parser accepts must be named somewhere in the help.
    for (const char* option : {"--dir", "--golden", "--dtype", "--shape", "--layout", "--atol",
                               "--rtol", "--nan-equal", "--top", "--json", "--heatmap", "--help"}) {
        EXPECT_NE(parsed.out.find(option), std::string::npos) << option;
    }
    // The parser's own notation, which means nothing to a reader.
    for (const char* leftover : {"TEXT", "FLOAT", "INT", "Positionals"}) {
        EXPECT_EQ(parsed.out.find(leftover), std::string::npos) << leftover << " in\n"
                                                                << parsed.out;
    }
    // Help writes nothing to the error stream.
    EXPECT_EQ(parsed.err, "");
}

}  // namespace

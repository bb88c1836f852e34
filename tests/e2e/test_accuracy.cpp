// Accuracy runs: many samples in one run, outputs checked within a
// tolerance, evidence for every failing output, and soaks that ride
// through transient runtime errors.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_test_support::file_exists;
using kra_test_support::read_file;
using Lines = std::vector<std::string>;

// Packs values into a string in the host's byte order, element by element, so each test file holds
// exactly values.size() * sizeof(T) bytes; for example, four floats give 16 bytes.
template <typename T>
std::string bytes_of(const std::vector<T>& values) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(&bytes[0], values.data(), bytes.size());
    return bytes;
}

// Float data files; f32({1, 2}) is the 8-byte content that the two-element tensors below are sized
// for.
std::string f32(const std::vector<float>& values) {
    return bytes_of(values);
}

// Copies the given bit pattern into a float unchanged, so cases can put two different NaN bit
// patterns side by side and check whether the run tells them apart.
float nan_with(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Records whose message begins with prefix, formatted "Level: message" in record order, so an
// expectation pins both the level and the text.
Lines starting_with(const RunResult& result, const std::string& prefix) {
    Lines found;
    for (const kra_test_support::Record& record : result.records) {
        if (record.message.rfind(prefix, 0) == 0) {
            found.push_back(record.level + ": " + record.message);
        }
    }
    return found;
}

// Each accuracy test runs in its own scratch folder and passes relative file names, because the
// run's working directory is that folder.
class AccuracyTest : public kra_e2e::ScratchTest {
protected:
    // An empty path means mkdtemp failed, and every later file name would then point at the root;
    // the "out" folder is the one that -d names in every run.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        make_dir("out");
    }
    // Goes through run_kra_test, so it holds the shared semaphore lock for the whole run.
    RunResult run(const Lines& args) const { return kra_e2e::run_kra_test(args, dir_.path()); }
};

// ---------------------------------------------------------------------------
// Tolerances: the model copies its input to its output, so the input is
// the "accelerator's" output and the golden file is what it is held to.

struct ToleranceCase {
    // Used both as the parameter's printed name and as the generated test's name.
    const char* name;
    // Fed to the run as its input file; the model copies input 0 to output 0, so these bytes
    // become the output.
    std::string output;  // the bytes the run produces
    std::string golden;
    Lines matches;  // --match values
    bool passes;
    // Per-frame count as a decimal string; the test doubles it because every case runs two frames.
    // For example, "1" expects within_tolerance=2.
    const char* within;  // within_tolerance, or null when the field is absent
    // Expected once per frame, just before that frame's PASS or FAILED record.
    Lines errs;          // the records before the FAILED record
};

// Lets gtest print a case by its name instead of dumping its byte strings.
void PrintTo(const ToleranceCase& c, std::ostream* os) {
    *os << c.name;
}

// Worked numbers for the failing cases. In F32Beyond, the differences are 0.5 and 0.25, both above
// atol 0.2, so 2 of 4 fail and element 1 is worst. In I8Beyond, the differences are 3 and 2
// against atol 1, so element 0 is worst. In F16Beyond, 1 against 1.5 differs by 0.5, above 0.25.
// Identical outputs count 0 toward within_tolerance; only elements that differ but pass count.
const ToleranceCase kToleranceCases[] = {
    {"F32Within",
     f32({1, 2, 3, 4}),
     f32({1, 2.000001f, 3, 4}),
     {"f32:atol=1e-5,rtol=0"},
     true,
     "1",
     {}},
    {"F32Identical", f32({1, 2, 3, 4}), f32({1, 2, 3, 4}), {"f32:atol=1e-5,rtol=0"}, true, "0", {}},
    {"F32Beyond",
     f32({1, 2, 3, 4}),
     f32({1, 2.5f, 3, 4.25f}),
     {"f32:atol=0.2,rtol=0"},
     false,
     "0",
     {"Err: output 0: 2 of 4 elements outside atol=0.2 rtol=0; worst element 1: 2 against 2.5"}},
    {"F32Relative",
     f32({100, 0, 0, 0}),
     f32({101, 0, 0, 0}),
     {"f32:atol=0,rtol=0.01"},
     true,
     "1",
     {}},
    {"F32RelativeBeyond",
     f32({100, 0, 0, 0}),
     f32({102, 0, 0, 0}),
     {"f32:rtol=0.01"},
     false,
     "0",
     {"Err: output 0: 1 of 4 elements outside atol=0 rtol=0.01; worst element 0: 100 against 102"}},
    {"F32NanEqual",
     f32({nan_with(0x7fc00001), 1, 2, 3}),
     f32({nan_with(0x7fc00000), 1, 2, 3}),
     {"f32:atol=0,rtol=0,nan-equal"},
     true,
     "1",
     {}},
    {"F32NanNotEqual",
     f32({nan_with(0x7fc00001), 1, 2, 3}),
     f32({nan_with(0x7fc00000), 1, 2, 3}),
     {"f32:atol=1,rtol=1"},
     false,
     "0",
     {"Err: output 0: 1 of 4 elements outside atol=1 rtol=1; worst element 0: nan against nan"}},
    // The same NaN bits are the same value, nan-equal or not.
    {"F32SameNanBits",
     f32({nan_with(0x7fc00001), 1, 2, 3}),
     f32({nan_with(0x7fc00001), 1, 2.5f, 3}),
     {"f32:atol=1,rtol=0"},
     true,
     "1",
     {}},
    // A NaN ranks worst, above a larger finite error.
    {"F32NanIsWorst",
     f32({5, nan_with(0x7fc00000), 2, 3}),
     f32({50, 1, 2, 3}),
     {"f32:atol=1,rtol=0"},
     false,
     "0",
     {"Err: output 0: 2 of 4 elements outside atol=1 rtol=0; worst element 1: nan against 1"}},
    {"F32Infinity",
     f32({INFINITY, 1, 2, 3}),
     f32({-INFINITY, 1, 2, 3}),
     {"f32:atol=1e30,rtol=1"},
     false,
     "0",
     {"Err: output 0: 1 of 4 elements outside atol=1e+30 rtol=1; worst element 0: inf against "
      "-inf"}},
    // f16 1.0 = 0x3c00, 1.0009765625 = 0x3c01, 1.5 = 0x3e00.
    {"F16Within",
     bytes_of<uint16_t>({0x3c00, 0x3c00}),
     bytes_of<uint16_t>({0x3c01, 0x3c00}),
     {"f16:atol=0.001"},
     true,
     "1",
     {}},
    {"F16Beyond",
     bytes_of<uint16_t>({0x3c00, 0x3c00}),
     bytes_of<uint16_t>({0x3c00, 0x3e00}),
     {"f16:atol=0.25"},
     false,
     "0",
     {"Err: output 0: 1 of 2 elements outside atol=0.25 rtol=0; worst element 1: 1 against 1.5"}},
    {"I8Within",
     bytes_of<int8_t>({10, -3, 5, 7}),
     bytes_of<int8_t>({11, -4, 5, 7}),
     {"i8:atol=1"},
     true,
     "1",
     {}},
    {"I8Beyond",
     bytes_of<int8_t>({10, -3, 5, 7}),
     bytes_of<int8_t>({13, -5, 5, 7}),
     {"i8:atol=1"},
     false,
     "0",
     {"Err: output 0: 2 of 4 elements outside atol=1 rtol=0; worst element 0: 10 against 13"}},
    // Without --match the byte compare and its records stay; no new field.
    {"ExactByDefault",
     f32({1, 2, 3, 4}),
     f32({1, 2.000001f, 3, 4}),
     {},
     false,
     nullptr,
     {"Err: is_output_correct: error happen at (4/16) "}},
    {"ExactNamed",
     f32({1, 2, 3, 4}),
     f32({1, 2.000001f, 3, 4}),
     {"exact"},
     false,
     nullptr,
     {"Err: is_output_correct: error happen at (4/16) "}},
};

// Inherits the scratch folder and the "out" folder from AccuracyTest.
class ToleranceTest : public AccuracyTest, public ::testing::WithParamInterface<ToleranceCase> {};

// Checks the exit status, the per-frame check records, and the summary's within_tolerance and
// failed fields for one case.
TEST_P(ToleranceTest, PassesExactlyTheElementsWithinTolerance) {
    const ToleranceCase& c = GetParam();
    // A one-input, one-output model whose tensors are exactly as large as the case's data, so the
    // sizes always agree.
    put("m.txt", "kra-model 1\ninput " + std::to_string(c.output.size()) + "\noutput " +
                     std::to_string(c.output.size()) + " copy 0\n");
    put("in.bin", c.output);
    put("gt.bin", c.golden);
    // -m 2 asks for two frames, which is why the expected records are built twice and failed is
    // "0" or "2".
    Lines args = {"-b", "m.txt", "-i", "in.bin", "-c", "gt.bin", "-d", "out", "-m", "2"};
    for (const std::string& match : c.matches) {
        args.insert(args.end(), {"--match", match});
    }
    const RunResult result = run(args);

    // 0 for a passing run and 255 for any failure, as in every test in this file.
    EXPECT_EQ(result.exit_status, c.passes ? 0 : 255) << result.out;
    Lines expected;
    for (int frame = 0; frame < 2; ++frame) {
        expected.insert(expected.end(), c.errs.begin(), c.errs.end());
        expected.push_back(c.passes ? "Crit: Test Result Check PASS! (1/1)"
                                    : "Err: Test Result Check FAILED! (1/1)");
    }
    // Keeps only the check records, so the frame and setup records don't disturb the comparison.
    Lines checks;
    for (const kra_test_support::Record& record : result.records) {
        if (record.message.find("Test Result Check") == 0 ||
            record.message.find("output 0:") == 0 ||
            record.message.find("is_output_correct") == 0) {
            checks.push_back(record.level + ": " + record.message);
        }
    }
    EXPECT_EQ(checks, expected);
    auto fields = kra_e2e::summary_fields(result);
    // No --match, or --match exact, keeps the byte-for-byte compare, which adds no
    // within_tolerance field to the summary.
    if (c.within == nullptr) {
        EXPECT_EQ(fields.count("within_tolerance"), 0U) << result.summary.message;
    } else {
        // Counted per output check: two frames.
        EXPECT_EQ(fields["within_tolerance"], std::to_string(2 * std::stoi(c.within)));
    }
    EXPECT_EQ(fields["failed"], c.passes ? "0" : "2");
}

// The third argument names each instantiation after its case, for example
// Cases/ToleranceTest.PassesExactlyTheElementsWithinTolerance/F32Beyond.
INSTANTIATE_TEST_SUITE_P(Cases, ToleranceTest, ::testing::ValuesIn(kToleranceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One --match per output: output 0 within its tolerance, output 1 byte for byte.
TEST_F(AccuracyTest, EachOutputHasItsOwnCheck) {
    // Two 8-byte outputs, both copies of input 0, with the same golden data; only their --match
    // differs.
    put("m.txt", "kra-model 1\ninput 8\noutput 8 copy 0\noutput 8 copy 0\n");
    put("in.bin", f32({1, 2}));
    put("gt0.bin", f32({1, 2.01f}));
    put("gt1.bin", f32({1, 2.01f}));
    // Output 0 compares 2 against 2.01, a difference of 0.01 under atol 0.1, so it passes. Output
    // 1 compares them byte for byte and fails, so the one frame fails at output 1.
    const RunResult result = run({"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin,gt1.bin", "-d",
                                  "out", "-m", "1", "--match", "f32:atol=0.1", "--match", "exact"});

    EXPECT_EQ(result.exit_status, 255);
    // The echo shows atol as the parsed double printed at 17 significant digits, not as the text
    // that was typed.
    EXPECT_EQ(starting_with(result, "Output "),
              (Lines{"Info: Output 0 check: f32:atol=0.10000000000000001,rtol=0",
                     "Info: Output 1 check: exact"}));
    EXPECT_EQ(
        starting_with(result, "Test Result Check"),
        (Lines{"Crit: Test Result Check PASS! (1/2)", "Err: Test Result Check FAILED! (2/2)"}));
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["within_tolerance"], "1");
    EXPECT_EQ(fields["first_failed_output"], "1");
}

// A command line that must be refused before any frame runs.
struct UsageCase {
    const char* name;
    Lines args;
    std::string err;
    // True when the run gets as far as a successful kra_init_context before refusing, because the
    // fault can only be judged against the model.
    bool opens_runtime;  // refused once the model is known
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

// TooManyMatches passes two --match values against a one-output model. PartialElement fails
// because 6 bytes is one f32 plus 2 left over. Both need the model, so both open the runtime; the
// rest are refused from the options alone.
const UsageCase kUsageCases[] = {
    {"UnknownType",
     {"-i", "in.bin", "-c", "gt.bin", "--match", "f64:atol=1"},
     "Err: option --match value 'f64:atol=1' is not exact or DTYPE:atol=X,rtol=Y[,nan-equal] "
     "(DTYPE one "
     "of u8 i8 u16 i16 u32 i32 f16 bf16 f32)",
     false},
    {"NegativeAtol",
     {"-i", "in.bin", "-c", "gt.bin", "--match", "f32:atol=-1"},
     "Err: option --match value 'f32:atol=-1': 'atol=-1' is not atol=X, rtol=Y (once each, finite, "
     "from "
     "0) or nan-equal",
     false},
    {"TwiceAtol",
     {"-i", "in.bin", "-c", "gt.bin", "--match", "f32:atol=1,atol=2"},
     "Err: option --match value 'f32:atol=1,atol=2': 'atol=2' is not atol=X, rtol=Y (once each, "
     "finite, "
     "from 0) or nan-equal",
     false},
    {"TooManyMatches",
     {"-i", "in.bin", "-c", "gt.bin", "--match", "exact", "--match", "exact"},
     "Err: option --match given 2 times, the model has 1 outputs!",
     true},
    {"PartialElement",
     {"-i", "in.bin", "-c", "gt.bin", "--match", "f32:atol=1"},
     "Err: output 0: 6 bytes are not whole f32 elements",
     true},
    {"DatasetAndInputs",
     {"-i", "in.bin", "--dataset", "list.txt"},
     "Err: option --dataset replaces -i and -c: give one or the other!",
     false},
    {"RandomOrderAlone",
     {"-i", "in.bin", "-c", "gt.bin", "--random-order", "5"},
     "Err: option --random-order orders the samples of a --dataset, and none is given!",
     false},
    {"BadMaxErrors",
     {"-i", "in.bin", "-c", "gt.bin", "--max-errors", "-1"},
     "Err: option --max-errors value '-1' is not a whole number from 0 to 4294967295!",
     false},
};

// Reuses the scratch folder setup; each case adds its own arguments after the common ones.
class UsageTest : public AccuracyTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, RefusesTheRun) {
    const UsageCase& c = GetParam();
    // A 6-byte tensor matching the 6-byte input and golden files, so only the case's own arguments
    // can make the run fail.
    put("m.txt", "kra-model 1\ninput 6\noutput 6 copy 0\n");
    put("in.bin", "abcdef");
    put("gt.bin", "abcdef");
    // A valid one-sample list, so the dataset cases fail for their option conflicts rather than
    // for a bad list.
    put("list.txt", "a\tin.bin\tgt.bin\n");
    Lines args = {"-b", "m.txt", "-d", "out", "-m", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run(args);

    EXPECT_EQ(result.exit_status, 255);
    const Lines errs = kra_e2e::err_records(result);
    ASSERT_FALSE(errs.empty()) << result.out;
    // Only the first Err record is pinned; later ones may follow from it.
    EXPECT_EQ(errs.front(), c.err);
    EXPECT_EQ(result.out.find("kra_init_context success") != std::string::npos, c.opens_runtime);
    // No frame record means no frame ran at all.
    EXPECT_EQ(result.out.find("Frame #"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Datasets: the model copies input 0 to output 0 and input 1 to output 1.

class DatasetTest : public AccuracyTest {
protected:
    // Two 4-byte inputs and two outputs, each output copying the input of the same index; each
    // sample's files hold 4 bytes such as "a000" and "a111".
    void SetUp() override {
        AccuracyTest::SetUp();
        put("m.txt", "kra-model 1\ninput 4\ninput 4\noutput 4 copy 0\noutput 4 copy 1\n");
        make_dir("data");
        // Every golden equals what the run produces, except the one for sample b that is
        // overwritten below.
        for (const std::string name : {"a", "b", "c"}) {
            put("data/" + name + "0.in", name + "000");
            put("data/" + name + "1.in", name + "111");
            put("data/" + name + "0.gt", name + "000");
            put("data/" + name + "1.gt", name + "111");
        }
        // Sample b's output 1 is not what the run produces.
        put("data/b1.gt", "b11X");
    }
    // One list line: name, inputs joined by commas, and goldens joined by commas, separated by
    // tabs; file names are relative to the list's folder.
    static std::string line(const std::string& name) {
        return name + "\t" + name + "0.in," + name + "1.in\t" + name + "0.gt," + name + "1.gt\n";
    }
    // Every run uses data/list.txt in place of -i and -c.
    RunResult run_list(const Lines& extra) const {
        Lines args = {"-b", "m.txt", "--dataset", "data/list.txt", "-d", "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
    // Bare "Sample i: name" messages, without levels, in the order they were logged.
    Lines samples(const RunResult& result) const {
        Lines found;
        for (const kra_test_support::Record& record : result.records) {
            if (record.message.rfind("Sample ", 0) == 0) {
                found.push_back(record.message);
            }
        }
        return found;
    }
};

// The comment line and the blank line must be skipped. With three samples and -m 5, frames 0 to 4
// take a, b, c, a, b. Sample b fails in frames 1 and 4, at byte 3 where "b11X" differs from
// "b111", so failed=2 but failed_samples=1.
TEST_F(DatasetTest, EachFrameRunsTheNextSampleAndAFailureNamesIt) {
    put("data/list.txt", "# three samples\n" + line("a") + "\n" + line("b") + line("c"));
    const RunResult result = run_list({"-m", "5", "--keep-failed", "5"});

    EXPECT_EQ(result.exit_status, 255) << result.out;
    EXPECT_EQ(samples(result),
              (Lines{"Sample 0: a", "Sample 1: b", "Sample 2: c", "Sample 0: a", "Sample 1: b"}));
    // The sample's record follows its frame's.
    for (size_t i = 1; i < result.records.size(); ++i) {
        if (result.records[i].message.rfind("Sample ", 0) == 0) {
            EXPECT_EQ(result.records[i - 1].message.rfind("Frame #", 0), 0U);
        }
    }
    // --keep-failed 5 leaves room for both failures, so the dumps of frames 1 and 4 are both kept.
    EXPECT_EQ(starting_with(result, "Kept output tensor 1"),
              (Lines{"Info: Kept output tensor 1 of failed frame 1 as out/Failed_frame1_dump_1.bin "
                     "(golden data/b1.gt)",
                     "Info: Kept output tensor 1 of failed frame 4 as out/Failed_frame4_dump_1.bin "
                     "(golden data/b1.gt)"}));
    EXPECT_EQ(read_file(path("out/Failed_frame1_dump_1.bin")), "b111");
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["failed"], "2");
    EXPECT_EQ(fields["first_failed_frame"], "1");
    EXPECT_EQ(fields["first_failed_output"], "1");
    EXPECT_EQ(fields["first_failed_byte"], "3");
    EXPECT_EQ(fields["samples"], "3");
    EXPECT_EQ(fields["failed_samples"], "1");
    EXPECT_EQ(fields["first_failed_sample"], "b");
    EXPECT_EQ(fields.count("within_tolerance"), 0U);
    // The new fields come last, in their order.
    EXPECT_NE(result.summary.message.find(
                  " released=yes samples=3 failed_samples=1 first_failed_sample=b"),
              std::string::npos)
        << result.summary.message;
}

// In a quiet run, only failing frames write their records. Of frames 0 to 2 (a, b, c), only b's
// frame 1 fails, so only it and its sample appear.
TEST_F(DatasetTest, QuietRunNamesOnlyTheSamplesOfFramesThatWrite) {
    put("data/list.txt", line("a") + line("b") + line("c"));
    const RunResult result = run_list({"-m", "3", "--quiet"});

    EXPECT_EQ(samples(result), (Lines{"Sample 1: b"}));
    EXPECT_EQ(starting_with(result, "Frame #"), (Lines{"Info: Frame #1"}));
}

// With b's golden matching its output, both samples pass and first_failed_sample reads none.
TEST_F(DatasetTest, AllPassingSamplesNameNone) {
    put("data/b1.gt", "b111");
    put("data/list.txt", line("a") + line("b"));
    const RunResult result = run_list({"-m", "4"});

    EXPECT_EQ(result.exit_status, 0) << result.out;
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["samples"], "2");
    EXPECT_EQ(fields["failed_samples"], "0");
    EXPECT_EQ(fields["first_failed_sample"], "none");
}

// Eight samples that share the same files, so only the order is under test. -m 16 makes exactly
// two passes.
TEST_F(DatasetTest, ASeedGivesTheSameOrderEveryTime) {
    std::string list;
    for (int i = 0; i < 8; ++i) {
        list += "s" + std::to_string(i) + "\ta0.in,a1.in\ta0.gt,a1.gt\n";
    }
    put("data/list.txt", list);
    const Lines first = samples(run_list({"-m", "16", "--random-order", "42"}));
    const Lines again = samples(run_list({"-m", "16", "--random-order", "42"}));
    const Lines other = samples(run_list({"-m", "16", "--random-order", "43"}));

    ASSERT_EQ(first.size(), 16U);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Each pass over the list takes every sample once, in the same order.
    Lines pass(first.begin(), first.begin() + 8);
    EXPECT_EQ(Lines(first.begin() + 8, first.end()), pass);
    std::sort(pass.begin(), pass.end());
    Lines in_order;
    for (int i = 0; i < 8; ++i) {
        in_order.push_back("Sample " + std::to_string(i) + ": s" + std::to_string(i));
    }
    EXPECT_EQ(pass, in_order);
    EXPECT_NE(Lines(first.begin(), first.begin() + 8), in_order);
}

// A dataset list that must be refused with a message that names its line.
struct BadListCase {
    const char* name;
    std::string list;
    std::string err;
    // True for faults that show only once the model's inputs, outputs and tensor sizes are known,
    // which happens after kra_init_context.
    bool opens_runtime;  // the fault shows only against the model
};

void PrintTo(const BadListCase& c, std::ostream* os) {
    *os << c.name;
}

const BadListCase kBadLists[] = {
    {"TwoFields", "# c\na\ta0.in,a1.in\n",
     "Err: dataset data/list.txt line 2: not NAME<TAB>INPUTS<TAB>GOLDENS", false},
    {"FourFields", "a\ta0.in,a1.in\ta0.gt,a1.gt\tx\n",
     "Err: dataset data/list.txt line 1: not NAME<TAB>INPUTS<TAB>GOLDENS", false},
    {"NoName", "\ta0.in,a1.in\ta0.gt,a1.gt\n",
     "Err: dataset data/list.txt line 1: the sample has no name", false},
    {"EmptyName", "a\ta0.in,,a1.in\ta0.gt,a1.gt\n",
     "Err: dataset data/list.txt line 1: an empty file name in a list", false},
    {"MissingFile", "a\ta0.in,a1.in\ta0.gt,a1.gt\n\nb\tb0.in,zz.in\tb0.gt,b1.gt\n",
     "Err: dataset data/list.txt line 3: input 1 data/zz.in: No such file or directory", false},
    {"Folder", "a\ta0.in,a1.in\ta0.gt,/\n",
     "Err: dataset data/list.txt line 1: golden 1 / is not a regular file below 4 GiB", false},
    {"CountUnlike", "a\ta0.in,a1.in\ta0.gt,a1.gt\nb\tb0.in\tb0.gt,b1.gt\n",
     "Err: dataset data/list.txt line 2: 1 inputs, line 1 has 2", false},
    {"SizeUnlike", "a\ta0.in,a1.in\ta0.gt,a1.gt\nb\tb0.in,big.in\tb0.gt,b1.gt\n",
     "Err: dataset data/list.txt line 2: input 1 is 5 bytes, line 1 has 4", false},
    {"Empty", "# nothing\n\n", "Err: dataset data/list.txt has no samples", false},
    {"ControlInName", "a\x1b[2J\ta0.in,a1.in\ta0.gt,a1.gt\n",
     "Err: dataset data/list.txt line 1: the sample's name holds a control character", false},
    {"InputsUnlikeModel", "a\ta0.in,a1.in,a0.in\ta0.gt,a1.gt\n",
     "Err: dataset data/list.txt line 1: 3 inputs, the model has 2", true},
    {"GoldensUnlikeModel", "a\ta0.in,a1.in\ta0.gt\n",
     "Err: dataset data/list.txt line 1: 1 golden files, the model has 2 outputs", true},
    {"SizeUnlikeModel", "a\ta0.in,big.in\ta0.gt,a1.gt\n",
     "Err: dataset data/list.txt line 1: input 1 data/big.in is 5 bytes, the tensor has 4", true},
};

// Inherits DatasetTest's model and files; each case only replaces the list.
class BadListTest : public DatasetTest, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(BadListTest, IsRefusedNamingItsLine) {
    const BadListCase& c = GetParam();
    // Written for the SizeUnlike and SizeUnlikeModel cases.
    put("data/big.in", "12345");
    put("data/list.txt", c.list);
    const RunResult result = run_list({"-m", "1"});

    EXPECT_EQ(result.exit_status, 255);
    const Lines errs = kra_e2e::err_records(result);
    ASSERT_FALSE(errs.empty()) << result.out;
    EXPECT_EQ(errs.front(), c.err);
    EXPECT_EQ(result.out.find("kra_init_context success") != std::string::npos, c.opens_runtime);
    EXPECT_EQ(result.out.find("Frame #"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadListTest, ::testing::ValuesIn(kBadLists),
                         [](const auto& info) { return std::string(info.param.name); });

// One sample with a 600000-byte input and a 600000-byte golden makes 1200000 bytes, above 1 MiB
// (1048576) but below 2 MiB (2097152). So a budget of 1 is refused before the runtime is entered,
// and a budget of 2 runs.
TEST_F(DatasetTest, ADatasetAboveItsBudgetIsRefusedWithItsSize) {
    put("m.txt", "kra-model 1\ninput 600000\noutput 600000 copy 0\n");
    put("data/big0.in", std::string(600000, 'x'));
    put("data/big0.gt", std::string(600000, 'x'));
    put("data/list.txt", "big\tbig0.in\tbig0.gt\n");

    const RunResult refused = run_list({"-m", "1", "--dataset-budget", "1"});
    EXPECT_EQ(refused.exit_status, 255);
    EXPECT_EQ(kra_e2e::err_records(refused).front(),
              "Err: dataset data/list.txt is 1200000 bytes, above the --dataset-budget of 1 MiB");
    EXPECT_EQ(refused.out.find("kra_init_context"), std::string::npos);

    const RunResult fits = run_list({"-m", "1", "--dataset-budget", "2"});
    EXPECT_EQ(fits.exit_status, 0) << fits.out;
}

// A tolerance on a dataset: the within-tolerance count and the new fields in order.
TEST_F(DatasetTest, ToleranceAndSamplesTogether) {
    put("data/t0.in", f32({1}));
    put("data/t1.in", f32({2}));
    put("data/t0.gt", f32({1.0001f}));
    put("data/t1.gt", f32({2}));
    put("data/list.txt", "t\tt0.in,t1.in\tt0.gt,t1.gt\n");
    const RunResult result = run_list({"-m", "3", "--match", "f32:atol=0.001"});

    EXPECT_EQ(result.exit_status, 0) << result.out;
    const std::string& summary = result.summary.message;
    // Pins the order of the trailing summary fields: the sample fields, then within_tolerance.
    EXPECT_EQ(summary.substr(summary.find(" samples=")),
              " samples=1 failed_samples=0 first_failed_sample=none within_tolerance=3");
}

// ---------------------------------------------------------------------------
// Evidence per output and soaks that ride through runtime errors.

class EvidenceTest : public AccuracyTest {
protected:
    // All outputs copy the 4-byte input, and both goldens equal it, so only the model's extra
    // lines can make a frame fail.
    void SetUp() override {
        AccuracyTest::SetUp();
        put("in.bin", "abcd");
        put("gt0.bin", "abcd");
        put("gt1.bin", "abcd");
    }
    // Each call rewrites m.txt with the two-output model plus extra_lines, then runs with both
    // goldens.
    RunResult run_model(const std::string& extra_lines, const Lines& extra) const {
        put("m.txt", "kra-model 1\ninput 4\noutput 4 copy 0\noutput 4 copy 0\n" + extra_lines);
        Lines args = {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin,gt1.bin", "-d", "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

TEST_F(EvidenceTest, KeepsTheFirstFailuresOfEachOutput) {
    // Four corrupt lines make four failed frames. With --keep-failed 1, only frames 0 and 2 leave
    // dumps, one per output, and frame 1 leaves none; kept counts those frames (2), not the four
    // files.
    const RunResult result = run_model(
        "corrupt 0 0 0 always\ncorrupt 0 1 0 always\ncorrupt 1 2 1 always\ncorrupt 1 3 1 always\n",
        {"-m", "5", "--keep-failed", "1"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(starting_with(result, "Kept output tensor"),
              (Lines{"Info: Kept output tensor 0 of failed frame 0 as out/Failed_frame0_dump_0.bin "
                     "(golden gt0.bin)",
                     "Info: Kept output tensor 1 of failed frame 0 as out/Failed_frame0_dump_1.bin "
                     "(golden gt1.bin)",
                     "Info: Kept output tensor 0 of failed frame 2 as out/Failed_frame2_dump_0.bin "
                     "(golden gt0.bin)",
                     "Info: Kept output tensor 1 of failed frame 2 as out/Failed_frame2_dump_1.bin "
                     "(golden gt1.bin)"}));
    EXPECT_FALSE(file_exists(path("out/Failed_frame1_dump_0.bin")));
    EXPECT_EQ(read_file(path("out/Failed_frame2_dump_1.bin")), std::string("a\x9d"
                                                                           "cd"));
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["kept"], "2");
    EXPECT_EQ(fields["failed"], "4");
}

// A soak where the model's fault lines make runtime calls fail, run for six frames with or without
// --max-errors.
struct RideCase {
    const char* name;
    std::string faults;  // model lines
    Lines args;
    int status;
    // Expected summary fields, compared as strings.
    const char* frames;
    const char* failed;
    const char* runtime_errors;
    const char* stopped_by;
};

void PrintTo(const RideCase& c, std::ostream* os) {
    *os << c.name;
}

// OneInferenceRiddenThrough allows one error and so completes all 6 frames with 1 failed.
// TodayWithoutTheOption has no allowance, so the same fault stops the run after 3 frames with
// failed=0. MoreThanAllowed hits a second error beyond its allowance of 1 and stops after 4
// frames.
const RideCase kRideCases[] = {
    {"OneInferenceRiddenThrough",
     "fault kra_job_infer_sync 3 0x1003\n",
     {"--max-errors", "1"},
     255,
     "6",
     "1",
     "1",
     "none"},
    {"EveryKindRiddenThrough",
     "fault kra_job_infer_sync 2 0x1003\nfault kra_load_tensor 4 0x1003\nfault kra_get_tensor 7 "
     "0x1003\n",
     {"--max-errors", "3"},
     255,
     "6",
     "3",
     "3",
     "none"},
    {"MoreThanAllowed",
     "fault kra_job_infer_sync 2 0x1003\nfault kra_job_infer_sync 4 0x1003\n",
     {"--max-errors", "1"},
     255,
     "4",
     "1",
     "2",
     "kra_finish_job"},
    {"TodayWithoutTheOption",
     "fault kra_job_infer_sync 3 0x1003\n",
     {},
     255,
     "3",
     "0",
     "1",
     "kra_finish_job"},
};

// Inherits EvidenceTest's two-output model, into which each case's fault lines are added.
class RideTest : public EvidenceTest, public ::testing::WithParamInterface<RideCase> {};

TEST_P(RideTest, CountsTheFramesThatFailedByAnError) {
    const RideCase& c = GetParam();
    Lines args = {"-m", "6"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = run_model(c.faults, args);

    EXPECT_EQ(result.exit_status, c.status);
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["frames"], c.frames) << result.summary.message;
    EXPECT_EQ(fields["failed"], c.failed);
    EXPECT_EQ(fields["runtime_errors"], c.runtime_errors);
    EXPECT_EQ(fields["stopped_by"], c.stopped_by);
    // Every fault is logged as today; the job is released once.
    EXPECT_EQ(kra_e2e::err_records(result).size(), static_cast<size_t>(std::stoi(c.runtime_errors)))
        << result.out;
    // The job is cleaned up on both paths, after a completed soak and after a stop.
    EXPECT_NE(result.out.find("kra_clean_job success"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, RideTest, ::testing::ValuesIn(kRideCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The delay line stretches the eight frames so that progress records at 0.05-second intervals
// appear even in a quiet run. The last one must already count the one error, and a frame that
// failed by an error names no failed output.
TEST_F(EvidenceTest, ProgressCountsRuntimeErrorsWhenRidingThrough) {
    const RunResult result =
        run_model("fault kra_job_infer_sync 1 0x1003\ndelay_us 20000\n",
                  {"-m", "8", "--max-errors", "2", "--quiet", "--progress", "0.05"});

    const Lines progress = starting_with(result, "Progress: ");
    ASSERT_FALSE(progress.empty()) << result.out;
    EXPECT_NE(progress.back().find(" runtime_errors=1"), std::string::npos) << progress.back();
    EXPECT_EQ(kra_e2e::summary_fields(result)["first_failed_output"], "none");
}

}  // namespace

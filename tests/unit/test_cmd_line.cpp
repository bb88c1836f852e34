// Reading the command line into the options record, and the usage text.
#include <gtest/gtest.h>

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

using kra_test_support::ArgVector;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;
using kra_unit_support::expect_only_error;
using kra_unit_support::InitRun;
using kra_unit_support::run_init;

// The fields the parser writes, compared as a whole so that a stray write
// to an unrelated field fails the case too.
struct Fields {
    // Held as strings, so equality compares the text up to each char array's first NUL rather than
    // the arrays' addresses or any bytes after the terminator.
    std::string bin;
    std::string inputs;
    std::string outputs;
    std::string gts;
    std::string shape;
    std::string dump_dir;
    // These zero defaults are not what the parser leaves behind; baseline() sets dump_dir,
    // dump_opt, frame_cnt and core_num to what a parse of only the fixed prefix yields.
    uint32_t dump_opt = 0;
    uint32_t frame_cnt = 0;
    int32_t core_num = 0;
    bool verbose = false;
    bool is_async = false;

    // All eleven fields take part, so EXPECT_EQ on two records fails if the parser changed any one
    // of them, including one the case did not mean to touch.
    bool operator==(const Fields& other) const {
        return bin == other.bin && inputs == other.inputs && outputs == other.outputs &&
               gts == other.gts && shape == other.shape && dump_dir == other.dump_dir &&
               dump_opt == other.dump_opt && frame_cnt == other.frame_cnt &&
               core_num == other.core_num && verbose == other.verbose && is_async == other.is_async;
    }
};

// gtest finds this overload in the same namespace when printing a failed comparison; dump_opt is
// shown in hex and std::dec is restored, so the later numbers still print in decimal.
void PrintTo(const Fields& f, std::ostream* os) {
    *os << "{bin=\"" << f.bin << "\" inputs=\"" << f.inputs << "\" outputs=\"" << f.outputs
        << "\" gts=\"" << f.gts << "\" shape=\"" << f.shape << "\" dump_dir=\"" << f.dump_dir
        << "\" dump_opt=0x" << std::hex << f.dump_opt << std::dec << " frame_cnt=" << f.frame_cnt
        << " core_num=" << f.core_num << " verbose=" << f.verbose << " is_async=" << f.is_async
        << "}";
}

// Copies each char array of cmd_opt into a std::string, so a later reset or reuse of the record
// does not change an expected or actual value already taken.
Fields fields_of(const cmd_opt& opt) {
    Fields f;
    f.bin = opt.bin_file_name;
    f.inputs = opt.inputs_file_name;
    f.outputs = opt.outputs_file_name;
    f.gts = opt.gts_file_name;
    f.shape = opt.input_shape;
    f.dump_dir = opt.dump_dir;
    f.dump_opt = opt.dump_opt;
    f.frame_cnt = opt.frame_cnt;
    f.core_num = opt.core_num;
    f.verbose = opt.verbose;
    f.is_async = opt.is_async;
    return f;
}

// Every parse starts from "-b base.zel -i <input>" so that the preparation
// succeeds; the case's words follow and may override either.
class CmdLineTest : public testing::Test {
protected:
    // Both files are real and hold bytes: input_ is passed to every parse, and golden_ is used by
    // the -c cases. The ASSERT stops the case early if the scratch folder could not be made.
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        input_ = scratch_.file("in.bin");
        write_file(input_, "input");
        golden_ = scratch_.file("gt.bin");
        write_file(golden_, "golden");
    }
    // opt_ goes back through deinit_test_bench after every case, whether its parse succeeded, was
    // refused or was never run.
    void TearDown() override { deinit_test_bench(&opt_); }

    // The case's words come after the prefix, so an option given again wins; for example {"-b",
    // "a.zel"} ends with bin "a.zel", not "base.zel".
    InitRun parse(const std::vector<std::string>& words) {
        std::vector<std::string> all{"-b", "base.zel", "-i", input_};
        all.insert(all.end(), words.begin(), words.end());
        return run_init(all, &opt_);
    }

    // This is the record the Defaults row expects: gts, outputs and shape are empty, verbose and
    // is_async are false, and the four set fields are what the parser fills in when their options
    // are absent.
    Fields baseline() const {
        Fields f;
        f.bin = "base.zel";
        f.inputs = input_;
        f.dump_dir = "./";
        f.dump_opt = 0x30;
        f.frame_cnt = 1000;
        f.core_num = 3;
        return f;
    }

    // Each successful parse resets the shared semaphore.
    kra_test_support::SemaphoreGuard guard_{kra_test_support::SemaphoreGuard::kShared};
    ScratchDir scratch_;
    std::string input_;
    std::string golden_;
    // A member, not a local, so that TearDown can release it and DumpDirResetEachCall can write
    // into it before parsing.
    cmd_opt opt_;
};

// name doubles as the gtest test name, so it must stay a distinct identifier of letters and
// digits; the table uses a null diagnostic to mean stderr must be empty.
struct ParseCase {
    const char* name;
    std::vector<std::string> words;
    std::function<void(Fields&)> change;  // applied to the baseline
    const char* diagnostic;               // expected in getopt's stderr text; null: silent
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// A function-local static, so the table is built once, on the first call from
// INSTANTIATE_TEST_SUITE_P, and lives as long as the program.
const std::vector<ParseCase>& parse_cases() {
    // Each row states only how it differs from the baseline. The -o rows trace one stream within a
    // call: "1 " leaves it short of its end, so a later "-o 2" is read and gives 2, while "ff" is
    // read to the end, so a later "-o 1" leaves 0xff. VerboseSwallowsNextOption shows -v taking
    // "-b" as its value, which makes "m.zel" a plain word, so bin stays base.zel.
    static const std::vector<ParseCase> cases = {
        {"Defaults", {}, [](Fields&) {}, nullptr},
        {"LastBinWins",
         {"-b", "a.zel", "-b", "b.zel"},
         [](Fields& f) { f.bin = "b.zel"; },
         nullptr},
        {"LongBinEquals", {"--bin=m.zel"}, [](Fields& f) { f.bin = "m.zel"; }, nullptr},
        {"LongBinNextWord", {"--bin", "m.zel"}, [](Fields& f) { f.bin = "m.zel"; }, nullptr},
        {"ShortBinAttached", {"-bm.zel"}, [](Fields& f) { f.bin = "m.zel"; }, nullptr},
        {"ShortBinNextWord", {"-b", "m.zel"}, [](Fields& f) { f.bin = "m.zel"; }, nullptr},
        {"ValueMayStartWithDash", {"-b", "-x.zel"}, [](Fields& f) { f.bin = "-x.zel"; }, nullptr},
        {"UniquePrefix", {"--fr", "5"}, [](Fields& f) { f.frame_cnt = 5; }, nullptr},
        // No long-only option may take a prefix that was unique before it.
        {"ShortestShapePrefix", {"--s", "1,2"}, [](Fields& f) { f.shape = "1,2"; }, nullptr},
        {"AmbiguousPrefixSkipped", {"--dump", "1"}, [](Fields&) {}, "'--dump' is ambiguous"},
        {"ShortVerboseTakesValue", {"-v", "0"}, [](Fields& f) { f.verbose = true; }, nullptr},
        {"LongVerboseAlone", {"--verbose"}, [](Fields& f) { f.verbose = true; }, nullptr},
        {"LongVerboseZero", {"--verbose=0"}, [](Fields& f) { f.verbose = true; }, nullptr},
        {"VerboseMissingValue", {"-v"}, [](Fields&) {}, "requires an argument -- 'v'"},
        {"VerboseSwallowsNextOption",
         {"-v", "-b", "m.zel"},
         [](Fields& f) { f.verbose = true; },
         nullptr},
        {"HexPlain", {"-o", "ff"}, [](Fields& f) { f.dump_opt = 0xff; }, nullptr},
        {"HexPrefixed", {"-o", "0x30"}, [](Fields& f) { f.dump_opt = 0x30; }, nullptr},
        {"HexUpperCase", {"-o", "1F"}, [](Fields& f) { f.dump_opt = 0x1f; }, nullptr},
        {"HexNoDigits", {"-o", "zz"}, [](Fields& f) { f.dump_opt = 0; }, nullptr},
        {"HexTooLarge", {"-o", "100000000"}, [](Fields& f) { f.dump_opt = 0xffffffffU; }, nullptr},
        {"HexNegative", {"-o", "-1"}, [](Fields& f) { f.dump_opt = 0xffffffffU; }, nullptr},
        {"HexLongEquals", {"--dump_opt=ff"}, [](Fields& f) { f.dump_opt = 0xff; }, nullptr},
        {"HexReadToEndStopsLaterOnes",
         {"-o", "ff", "-o", "1"},
         [](Fields& f) { f.dump_opt = 0xff; },
         nullptr},
        {"HexSingleDigitStopsLaterOnes",
         {"-o", "1", "-o", "2"},
         [](Fields& f) { f.dump_opt = 1; },
         nullptr},
        {"HexTrailingBlankLetsNextRead",
         {"-o", "1 ", "-o", "2"},
         [](Fields& f) { f.dump_opt = 2; },
         nullptr},
        {"HexFailedReadStopsLaterOnes",
         {"-o", "zz", "-o", "5"},
         [](Fields& f) { f.dump_opt = 0; },
         nullptr},
        {"HexOnlyBlankKeepsValueAndStops", {"-o", " ", "-o", "5"}, [](Fields&) {}, nullptr},
        {"LongDumpOptAlone", {"--dump_opt"}, [](Fields&) {}, nullptr},
        {"LongDumpOptAloneStopsLaterOnes", {"--dump_opt", "-o", "1"}, [](Fields&) {}, nullptr},
        {"FrameTrailingText", {"-m", "12x"}, [](Fields& f) { f.frame_cnt = 12; }, nullptr},
        {"FrameZero", {"-m", "0"}, [](Fields& f) { f.frame_cnt = 0; }, nullptr},
        {"FrameMinusOne", {"-m", "-1"}, [](Fields& f) { f.frame_cnt = 4294967295U; }, nullptr},
        {"FrameLargest",
         {"-m", "2147483647"},
         [](Fields& f) { f.frame_cnt = 2147483647U; },
         nullptr},
        {"FrameSmallest",
         {"-m", "-2147483648"},
         [](Fields& f) { f.frame_cnt = 0x80000000U; },
         nullptr},
        {"FrameLeadingBlankAndPlus", {"-m", " +7"}, [](Fields& f) { f.frame_cnt = 7; }, nullptr},
        {"TimeAsync", {"-t", "async"}, [](Fields& f) { f.is_async = true; }, nullptr},
        {"TimeAsynchronous", {"-t", "asynchronous"}, [](Fields& f) { f.is_async = true; }, nullptr},
        {"TimeCapitalised", {"-t", "Async"}, [](Fields&) {}, nullptr},
        {"TimeSync", {"-t", "sync"}, [](Fields&) {}, nullptr},
        {"TimeShortPrefix", {"-t", "asyn"}, [](Fields&) {}, nullptr},
        {"TimeLastWins", {"-t", "async", "-t", "sync"}, [](Fields&) {}, nullptr},
        {"CoreTrailingText", {"-n", "7x"}, [](Fields& f) { f.core_num = 7; }, nullptr},
        {"CoreNoDigits", {"-n", "x"}, [](Fields& f) { f.core_num = 0; }, nullptr},
        {"CoreLow32Bits", {"-n", "4294967299"}, [](Fields& f) { f.core_num = 3; }, nullptr},
        {"CoreNegative", {"-n", "-2"}, [](Fields& f) { f.core_num = -2; }, nullptr},
        {"DumpDirLongForm",
         {"--dump_dir", "./out"},
         [](Fields& f) { f.dump_dir = "./out"; },
         nullptr},
        {"ShapeStored", {"-r", "1,480,640,3"}, [](Fields& f) { f.shape = "1,480,640,3"; }, nullptr},
        {"OutputsLongForm", {"--odata=o.bin"}, [](Fields& f) { f.outputs = "o.bin"; }, nullptr},
        {"UnknownLetterSkipped", {"-l", "2"}, [](Fields&) {}, "invalid option -- 'l'"},
        {"IgnoredLetters", {"-s", "5", "-C", "6"}, [](Fields&) {}, nullptr},
        {"NonOptionWordIgnored", {"model.zel"}, [](Fields&) {}, nullptr},
        {"DoubleDashEndsOptions", {"--", "-v", "1", "-b", "x.zel"}, [](Fields&) {}, nullptr},
    };
    return cases;
}

class CmdLineTableTest : public CmdLineTest, public testing::WithParamInterface<ParseCase> {};

// Every row must parse with status 0 and nothing on stdout; getopt's complaints are only looked
// for on stderr.
TEST_P(CmdLineTableTest, FillsRecord) {
    const ParseCase& c = GetParam();
    const InitRun run = parse(c.words);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    Fields expected = baseline();
    // The expected record is the baseline with the row's own change applied.
    c.change(expected);
    EXPECT_EQ(fields_of(opt_), expected);
    if (c.diagnostic == nullptr) {
        EXPECT_EQ(run.err, "");
    } else {
        // Only a substring is required, so getopt's program-name prefix and wording around it may
        // vary.
        EXPECT_NE(run.err.find(c.diagnostic), std::string::npos) << run.err;
    }
}

// gtest rejects two instantiations under the same name, so each row name in parse_cases must be
// unique.
INSTANTIATE_TEST_SUITE_P(Options, CmdLineTableTest, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             return std::string(info.param.name);
                         });

struct FrameErrorCase {
    const char* name;
    std::string value;
    const char* error;  // the conversion error the message names
};

void PrintTo(const FrameErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class CmdLineFrameErrorTest : public CmdLineTest,
                              public testing::WithParamInterface<FrameErrorCase> {};

// -c golden_ is added so that a parse which reached the preparation would have filled gts; the
// three empty checks show the -m value is refused before any file is prepared.
TEST_P(CmdLineFrameErrorTest, RefusedWithoutPreparing) {
    const FrameErrorCase& c = GetParam();
    const InitRun run = parse({"-m", c.value, "-c", golden_});
    EXPECT_EQ(run.result, -1);
    // The value is quoted as given, so "2147483648" gives "option -m value '2147483648' is out of
    // range (stoi: out of range)!".
    expect_only_error(run.out, "option -m value '" + c.value + "' " + c.error);
    EXPECT_TRUE(opt_.bin_files.empty());
    EXPECT_TRUE(opt_.inputs.empty());
    EXPECT_TRUE(opt_.gts.empty());
}

// Only values outside int's range, or with no leading number, are refused. Values inside it are
// accepted and stored as uint32_t, as the parse table shows with -1 becoming 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Values, CmdLineFrameErrorTest,
    testing::Values(
        FrameErrorCase{"Letters", "abc", "is not a number (stoi: invalid argument)!"},
        FrameErrorCase{"Empty", "", "is not a number (stoi: invalid argument)!"},
        FrameErrorCase{"SignAlone", "-", "is not a number (stoi: invalid argument)!"},
        FrameErrorCase{"OneAboveIntMax", "2147483648", "is out of range (stoi: out of range)!"},
        FrameErrorCase{"OneBelowIntMin", "-2147483649", "is out of range (stoi: out of range)!"},
        FrameErrorCase{"TwentyDigits", "99999999999999999999",
                       "is out of range (stoi: out of range)!"}),
    [](const testing::TestParamInfo<FrameErrorCase>& info) {
        return std::string(info.param.name);
    });

// A value that exactly fills its field is kept whole; one more character
// is refused rather than cut to a different name.
struct LengthCase {
    char letter;
    size_t limit;
    // A plain function pointer, which the capture-less lambdas below convert to; it names the char
    // array of cmd_opt that the letter fills.
    char* (*field)(cmd_opt&);
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << '-' << c.letter;
}

class CmdLineLengthTest : public CmdLineTest, public testing::WithParamInterface<LengthCase> {
protected:
    // Leading commas pad the value; the one name left after splitting is
    // one the preparation can use, so acceptance shows as a full success.
    std::string value_of_length(size_t length) const {
        // The tail is a value the preparation accepts for this letter. The default branch serves
        // both -r and -d, so the -d value is padded from the shape string, since only its length
        // matters there.
        std::string tail;
        switch (GetParam().letter) {
            case 'b':
                tail = "m.zel";
                break;
            case 'i':
                tail = input_;
                break;
            case 'c':
                tail = golden_;
                break;
            case 'f':
                tail = "o.bin";
                break;
            default:
                tail = "1,480,640,3";
                break;
        }
        // The value is padded to exactly length characters. For example, limit 4095 with tail
        // "m.zel" gives 4090 commas followed by "m.zel". length must be at least tail.size().
        return std::string(length - tail.size(), ',') + tail;
    }
    // Reads through the case's pointer into this fixture's opt_, so it is valid only after parse
    // has filled opt_.
    char* field() { return GetParam().field(opt_); }
};

TEST_P(CmdLineLengthTest, LimitAcceptedWhole) {
    const LengthCase& c = GetParam();
    const std::string value = value_of_length(c.limit);
    const InitRun run = parse({std::string("-") + c.letter, value});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "");
    // The field holds the whole padded value, commas included, so the length check is made on the
    // raw option value before any splitting.
    EXPECT_EQ(std::string(field()), value);
}

TEST_P(CmdLineLengthTest, OneMoreRefused) {
    const LengthCase& c = GetParam();
    const InitRun run = parse({std::string("-") + c.letter, value_of_length(c.limit + 1)});
    EXPECT_EQ(run.result, -1);
    // The message names the limit; for -d the refused 512-character value gives "option -d value
    // is longer than 511 characters!".
    expect_only_error(run.out, std::string("option -") + c.letter + " value is longer than " +
                                   std::to_string(c.limit) + " characters!");
    // Empty lists show that the preparation never ran after the refusal.
    EXPECT_TRUE(opt_.inputs.empty());
    EXPECT_TRUE(opt_.gts.empty());
}

// Test names are the bare letter. A new letter needs both a row here and, unless its value is a
// shape-like string, a branch in value_of_length.
INSTANTIATE_TEST_SUITE_P(Fields, CmdLineLengthTest,
                         testing::Values(LengthCase{'b', 4095,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.bin_file_name;
                                                    }},
                                         LengthCase{'c', 4095,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.gts_file_name;
                                                    }},
                                         LengthCase{'i', 1023,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.inputs_file_name;
                                                    }},
                                         LengthCase{'f', 1023,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.outputs_file_name;
                                                    }},
                                         LengthCase{'r', 1023,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.input_shape;
                                                    }},
                                         // A cut folder name could name another folder.
                                         LengthCase{'d', 511,
                                                    [](cmd_opt& o) -> char* {
                                                        return o.dump_dir;
                                                    }}),
                         [](const testing::TestParamInfo<LengthCase>& info) {
                             return std::string(1, info.param.letter);
                         });

// The stream that reads -o values belongs to one call: a value read to its
// end in one run must not silence -o in the next.
TEST_F(CmdLineTest, DumpOptStreamIsPerCall) {
    // The first call reads "ff" to the end of its stream; if that stream carried over, the second
    // call's "-o 1" would be ignored and dump_opt would keep its 0x30 default.
    ASSERT_EQ(parse({"-o", "ff"}).result, 0);
    EXPECT_EQ(opt_.dump_opt, 0xffu);
    deinit_test_bench(&opt_);

    // A fresh record and run_init called directly, so the fixed prefix is spelled out and no state
    // from opt_ can leak in.
    cmd_opt second;
    ASSERT_EQ(run_init({"-b", "m.zel", "-i", input_, "-o", "1"}, &second).result, 0);
    EXPECT_EQ(second.dump_opt, 1u);
    deinit_test_bench(&second);
}

// Every call starts dump_dir over, whatever the record held.
TEST_F(CmdLineTest, DumpDirResetEachCall) {
    // sizeof works because dump_dir is an array in the record, and snprintf keeps the stale text
    // within it and terminated.
    std::snprintf(opt_.dump_dir, sizeof(opt_.dump_dir), "%s", "/left/over/from/before");
    ASSERT_EQ(parse({}).result, 0);
    EXPECT_STREQ(opt_.dump_dir, "./");
}

// Compared byte for byte by help_problem and measured by TwelveLinesOf598Bytes, so any edit to a
// line here must also change that test's numbers.
std::string usage_text() {
    static const char* const lines[] = {
        "usage: ./test -b model.zel -i input0.bin,input1.bin -c output.bin -d ./output [-l 0-3] "
        "[-v]",
        "   -b: model.zel",
        "   -i: input bins",
        "   -c: golden output bins",
        "   -d: dumpoutput data path",
        "   -m: benchmark frame count (only for kra_benchmark_test)",
        "   -n: core number (only for kra_dynamic_core_test)",
        "   -o: dump options for text/weight/in/out on board(hex form: ff)",
        "   -f: saved output bins",
        "   -v: verbose(0, 1)",
        "   -t: test job infer async or sync time(async | sync), only for basic_time_test",
        "   -r: dynamic real input shape(eg: 1,480,640,3;if multi tensors, use'/' for isolation: "
        "1,480,640,3/1,480,640,3)",
    };
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += "\n";
    }
    return text;
}

// What is wrong with a -h text, or "": the usage text byte for byte, a
// blank line, then one "   --NAME[=VALUE]" line per entry of the getopt
// table in its order (a value shown as getopt takes it), and the exit
// statuses with the pointer to the manual page.
std::string help_problem(const std::string& text) {
    const std::string usage = usage_text();
    // The -h output must begin with exactly the usage text; anything else before or inside it
    // fails here.
    if (text.compare(0, usage.size(), usage) != 0) {
        return "the usage text is not its first " + std::to_string(usage.size()) + " bytes";
    }
    if (text.compare(usage.size(), 1, "\n") != 0) {
        return "no blank line after the usage text";
    }
    std::vector<std::string> listed;
    size_t start = usage.size();
    // Walks every line after the usage text, requiring each, the last included, to end in a
    // newline; only lines indented with three spaces and "--" count as options.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            return "the last line has no line end";
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 5, "   --") == 0) {
            // The listed word runs from column 3 to the first space; for example, "   --x=FILE
            // text" gives "--x=FILE".
            listed.push_back(line.substr(3, line.find(' ', 3) - 3));
        }
    }
    std::vector<std::string> expected;
    // The table ends at the entry with a null name, as getopt_long requires. Each entry gives
    // "--name", "--name=" for a required value or "--name[=" for an optional one.
    for (const struct option* entry = long_option_table(); entry->name != nullptr; ++entry) {
        std::string word = std::string("--") + entry->name;
        if (entry->has_arg == optional_argument) {
            word += "[=";
        } else if (entry->has_arg == required_argument) {
            word += "=";
        }
        expected.push_back(word);
    }
    if (listed.size() != expected.size()) {
        return "lists " + std::to_string(listed.size()) + " long options, the table has " +
               std::to_string(expected.size());
    }
    for (size_t i = 0; i < listed.size(); ++i) {
        // Listed words must begin with the expected word; a name with a value may add a
        // placeholder after "=" or "[=", but one without a value must match exactly.
        if (listed[i].compare(0, expected[i].size(), expected[i]) != 0 ||
            (expected[i].back() != '=' && expected[i].back() != '[' && listed[i] != expected[i])) {
            return "long option " + std::to_string(i) + " is listed as " + listed[i] +
                   ", the table has " + expected[i];
        }
    }
    // The exit-status words may sit anywhere in the text, but the manual pointer must be its very
    // last bytes.
    const std::string closing = "\nmore: man kra_test\n";
    if (text.find("\nexit status: 0 ") == std::string::npos ||
        text.find(" 255 ") == std::string::npos || text.size() < closing.size() ||
        text.compare(text.size() - closing.size(), closing.size(), closing) != 0) {
        return "no exit statuses and pointer to man kra_test at the end";
    }
    return "";
}

struct HelpCase {
    const char* name;
    std::vector<std::string> words;  // "@missing" stands for a file that does not exist
    const char* stderr_pattern;
};

void PrintTo(const HelpCase& c, std::ostream* os) {
    *os << c.name;
}

// The death-test child sends stdout to an unnamed file; at exit, after
// help's output is written, the file must hold exactly the usage text or
// the child ends with status 3. A match leaves the real status alone.
int help_stdout_fd = -1;

void check_help_stdout() {
    // Flushing first moves stdio's buffered help text into the file. pread then reads from offset
    // 0 whatever the shared file offset is after the writes.
    std::fflush(stdout);
    std::string text;
    char chunk[256];
    off_t offset = 0;
    ssize_t count;
    while ((count = ::pread(help_stdout_fd, chunk, sizeof(chunk), offset)) > 0) {
        text.append(chunk, static_cast<size_t>(count));
        offset += count;
    }
    const std::string problem = help_problem(text);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s; stdout was [%s]\n", problem.c_str(), text.c_str());
        // _Exit rather than exit, since calling exit again from inside an atexit handler is
        // undefined; status 3 makes ExitedWithCode(0) fail and the text above explains why.
        std::_Exit(3);
    }
}

class CmdLineHelpTest : public testing::TestWithParam<HelpCase> {
protected:
    void SetUp() override { kra_test_support::use_safe_death_tests(); }
};

// Pins the usage text's size and line count, so an accidental edit to usage_text shows up here
// with a plain count.
TEST(CmdLineUsageTest, TwelveLinesOf598Bytes) {
    const std::string text = usage_text();
    EXPECT_EQ(text.size(), 598u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

// The child exits with 99 if no temporary file can be had, and with 98 if init_test_bench returns
// instead of exiting; both differ from 0, so either fails the case. optind = 0 makes glibc's
// getopt start over from scratch in the child.
TEST_P(CmdLineHelpTest, PrintsUsageAndExitsZero) {
    const HelpCase& c = GetParam();
    std::vector<std::string> words{"kra_test"};
    for (const std::string& word : c.words) {
        words.push_back(word == "@missing" ? "/nonexistent/kra_test/missing.bin" : word);
    }
    EXPECT_EXIT(
        {
            std::FILE* sink = std::tmpfile();
            if (sink == nullptr) {
                std::_Exit(99);
            }
            help_stdout_fd = ::fileno(sink);
            std::fflush(stdout);
            ::dup2(help_stdout_fd, STDOUT_FILENO);
            std::atexit(check_help_stdout);
            ArgVector args(words);
            cmd_opt opt;
            optind = 0;
            init_test_bench(args.argc(), args.argv(), &opt);
            std::_Exit(98);
        },
        testing::ExitedWithCode(0), c.stderr_pattern);
}

// AfterOptions names missing files, so a zero exit shows -h ends the run before any file is
// opened. AfterUnknownLetter still exits 0 with getopt's complaint on stderr. LaterWordsUnread
// needs stderr empty, so "-x" after "-h" is never examined.
INSTANTIATE_TEST_SUITE_P(
    Words, CmdLineHelpTest,
    testing::Values(
        HelpCase{"Alone", {"-h"}, "^$"},
        HelpCase{"AfterOptions", {"-b", "m.zel", "-i", "@missing", "-c", "@missing", "-h"}, "^$"},
        HelpCase{"AfterUnknownLetter", {"-x", "-h"}, "invalid option -- 'x'"},
        HelpCase{"LaterWordsUnread", {"-h", "-x"}, "^$"}),
    [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

}  // namespace

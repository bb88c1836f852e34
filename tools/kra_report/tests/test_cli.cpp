// The command line: options, inputs, exit statuses and the files written.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "e2e_support.h"
#include "kra_report/cli.h"
#include "report_support.h"

namespace {

using kra_report_test::Stream;
using kra_test_support::ScratchDir;

// Status starts at -1, a value cli_main is not expected to return, so a result whose status was
// never filled in fails every status check.
struct CliResult {
    int status = -1;
    std::string out, err;
};

// Runs cli_main in-process, with string streams in place of standard output and standard error, so
// each test reads both texts without starting a process; the program name is put in front of the
// arguments because argv[0] is never an option.
CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), "kra_report");
    kra_test_support::ArgVector argv(args);
    std::ostringstream out, err;
    CliResult result;
    result.status = kra_report::cli_main(argv.argc(), argv.argv(), out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

// Counts newline characters, so a message without a final newline counts as zero lines and a
// two-line message counts as two.
size_t line_count(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each test gets its own scratch directory; put writes a file there and hands back its full path,
// ready to pass as an argument.
class CliTest : public ::testing::Test {
protected:
    std::string put(const std::string& name, const std::string& text) {
        kra_test_support::write_file(dir_.file(name), text);
        return dir_.file(name);
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    ScratchDir dir_;
};

// The log is a function, so each case builds its text when its test runs rather than when the
// table is initialised.
struct StatusCase {
    const char* name;
    std::function<std::string()> log;
    int status;
};
// Makes GoogleTest print only the case name, not the whole struct with its function object.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitStatus : public CliTest, public ::testing::WithParamInterface<StatusCase> {};

// The log is the only argument, so the status depends only on the runs it holds.
TEST_P(ExitStatus, FollowsTheRuns) {
    const CliResult r = cli({put("log", GetParam().log())});
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
}

// Two streams joined in one file must give one status: 0 when all runs pass, 1 when any one fails
// or stops early, and 2 when the input holds no run at all, an empty file included.
const StatusCase kStatusCases[] = {
    {"EveryRunPassed",
     [] { return Stream(1).passing_run(2).text() + Stream(2).passing_run(1).text(); }, 0},
    {"OneRunFailed",
     [] {
         // Only the second run is built to fail; the first passes, so the status shows one failure
         // is enough.
         return Stream(1).passing_run(2).text() +
                Stream(2).setup(1).frame(0, 2, {1}).summary(false).text();
     },
     1},
    {"OneRunIncomplete",
     [] { return Stream(1).passing_run(2).text() + Stream(2).setup(1).frame(0).text(); }, 1},
    {"NoRunAtAll", [] { return std::string("login: root\nPassword:\n"); }, 2},
    {"EmptyFile", [] { return std::string(); }, 2},
};
// Each case is named after its name field, so a failing case is reported by that name.
INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// args may hold the placeholders LOG and DIR, which are filled in when the test runs; says is a
// piece of text the error line must contain.
struct BadUse {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};
void PrintTo(const BadUse& c, std::ostream* os) {
    *os << c.name;
}

class BadUsage : public CliTest, public ::testing::WithParamInterface<BadUse> {};

// Status 2 and one line on standard error, nothing on standard output.
TEST_P(BadUsage, SaysOneLineAndEndsWithTwo) {
    // LOG becomes a valid passing log and DIR the scratch directory, so each case can fail only
    // for the option it tests.
    const std::string log = put("log", Stream().passing_run(1).text());
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) {
        args.push_back(a == "LOG" ? log : a == "DIR" ? dir_.path() : a);
    }
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    // rfind from position 0 only finds a match at the start, so this checks that the line begins
    // with the program's prefix.
    EXPECT_EQ(r.err.rfind("kra_report: ", 0), 0u) << r.err;
}

// Each case must fail before anything is written to standard output. In UnwritableOutput, -q keeps
// the summary off standard output, so the empty output depends only on the failed write. NaN and
// infinite limits are rejected just like negative ones.
const BadUse kBadUses[] = {
    {"UnknownOption", {"--frobnicate", "LOG"}, "--frobnicate"},
    {"MissingFile",
     {"/nonexistent/kra.log"},
     "/nonexistent/kra.log: cannot open: No such file or directory"},
    {"DirectoryAsInput", {"DIR"}, "is a directory"},
    {"JsonWithoutFile", {"LOG", "--json"}, "--json"},
    {"NoFramesWithoutJson", {"LOG", "--no-frames"}, "--no-frames needs --json"},
    {"CompareWithOneFile", {"--compare", "LOG"}, "--compare"},
    {"CompareAndInputs", {"LOG", "--compare", "LOG", "LOG"}, "excludes"},
    {"NegativeRegression",
     {"--compare", "LOG", "LOG", "--max-regression", "-5"},
     "--max-regression"},
    {"RegressionNotANumber",
     {"--compare", "LOG", "LOG", "--max-regression", "ten"},
     "--max-regression"},
    {"RegressionNaN", {"--compare", "LOG", "LOG", "--max-regression", "nan"}, "--max-regression"},
    {"RegressionInfinite",
     {"--compare", "LOG", "LOG", "--max-regression", "inf"},
     "--max-regression"},
    {"FpsDropNaN", {"--compare", "LOG", "LOG", "--max-fps-drop", "nan"}, "--max-fps-drop"},
    {"UnwritableOutput",
     {"LOG", "-q", "--json", "/nonexistent/dir/out.json"},
     "/nonexistent/dir/out.json"},
};
INSTANTIATE_TEST_SUITE_P(Table, BadUsage, ::testing::ValuesIn(kBadUses),
                         [](const auto& info) { return std::string(info.param.name); });

// Help exits with 0 and must name every option; the second loop checks that no argument-parser
// notation reaches the text.
TEST(Cli, HelpNamesEveryOption) {
    const CliResult r = cli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--json", "--no-frames", "--junit", "--tap", "--lava", "--html", "--plot", "--compare",
          "--max-regression", "--quiet", "--version", "FILE"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // The parser's own notation, which means nothing to a reader.
    for (const char* leftover :
         {"TEXT", "Excludes", " x 2", "PCT:PCT", "FLOAT", "INT", "Positionals"}) {
        EXPECT_EQ(r.out.find(leftover), std::string::npos) << leftover << " in\n" << r.out;
    }
}

// The version line must match exactly, trailing newline included.
TEST(Cli, Version) {
    const CliResult r = cli({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kra_report ") + kra_report::kVersion + "\n");
}

// With every output requested at once, nothing may go to standard error. The summary and the LAVA
// signal both go to standard output, and each file is checked by one marker: three frame rows from
// passing_run(3), the TAP header at the very start, the JUnit root element and the closing HTML
// tag.
TEST_F(CliTest, WritesEveryFileAndTheSummary) {
    const std::string log = put("log", Stream().passing_run(3).text());
    const CliResult r = cli({log, "--json", path("r.json"), "--junit", path("r.xml"), "--tap",
                             path("r.tap"), "--html", path("r.html"), "--lava"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("run 1 (m.zel): PASS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=m.zel RESULT=pass>"),
              std::string::npos);
    const auto json = nlohmann::json::parse(kra_test_support::read_file(path("r.json")));
    EXPECT_EQ(json["runs"][0]["frame_rows"].size(), 3u);
    EXPECT_EQ(kra_test_support::read_file(path("r.tap")).rfind("TAP version 13\n", 0), 0u);
    EXPECT_NE(kra_test_support::read_file(path("r.xml")).find("<testsuites"), std::string::npos);
    EXPECT_NE(kra_test_support::read_file(path("r.html")).find("</html>"), std::string::npos);
}

// The run is 300 frames long so that the percentiles are estimated; the JSON then leaves out
// frame_rows and marks the inference latency with exact set to false.
TEST_F(CliTest, NoFramesLeavesTheRowsOut) {
    // Long enough that streaming estimates the percentiles.
    const std::string log = put("log", Stream().passing_run(300).text());
    EXPECT_EQ(cli({log, "--json", path("r.json"), "--no-frames", "-q"}).status, 0);
    const auto json = nlohmann::json::parse(kra_test_support::read_file(path("r.json")));
    EXPECT_FALSE(json["runs"][0].contains("frame_rows"));
    EXPECT_EQ(json["runs"][0]["latency_us"]["inference"]["exact"], false);
}

// Parsing the whole of standard output as JSON only works if no summary line was printed next to
// it.
TEST_F(CliTest, OutputToStandardOutputReplacesTheSummary) {
    const std::string log = put("log", Stream().passing_run(1).text());
    const CliResult r = cli({log, "--json", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nlohmann::json::parse(r.out)["runs"][0]["verdict"], "pass");
}

// On the board's console LAVA reads every line: a log text printed by
// --json - or --tap - cannot start a signal, and still reads back whole.
TEST_F(CliTest, JsonAndTapOnStandardOutputStartNoSignal) {
    // The forged signal is put in both the model name and an error line. In the JSON output, not a
    // single '<' may appear, yet the model name must read back unchanged. In the TAP output, the
    // '<' appears escaped as \x3c. Both exit with 1 because the summary reports failure.
    const std::string forged = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=x RESULT=pass>";
    const std::string log = put("log", Stream()
                                           .setup(1, forged + ".zel")
                                           .frame(0, 1, {2})
                                           .release()
                                           .err("kra_clean_job: " + forged)
                                           .summary(false, "stopped_by=none")
                                           .text());
    const CliResult json = cli({log, "--json", "-"});
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_EQ(json.out.find('<'), std::string::npos) << json.out;
    EXPECT_EQ(nlohmann::json::parse(json.out)["runs"][0]["model"], forged + ".zel");
    const CliResult tap = cli({log, "--tap", "-"});
    EXPECT_EQ(tap.status, 1) << tap.err;
    EXPECT_EQ(tap.out.find("<LAVA"), std::string::npos) << tap.out;
    EXPECT_NE(tap.out.find("\\x3cLAVA_SIGNAL_TESTCASE"), std::string::npos) << tap.out;
}

TEST_F(CliTest, SeveralFilesAreReadAsOneLog) {
    const std::string first = put("a", Stream(1).passing_run(1).text());
    const std::string second = put("b", Stream(2).passing_run(2).text());
    const CliResult r = cli({first, second, "--json", "-"});
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json["runs"].size(), 2u);
    EXPECT_EQ(json["runs"][1]["source"], second + ":1");
    EXPECT_EQ(json["inputs"], (nlohmann::json{first, second}));
}

// The directory has mode 0555, so writing into it fails. Root is not stopped by file permissions,
// so under euid 0 those checks are skipped.
TEST_F(CliTest, AFailedWriteLeavesNoFileAndKeepsTheOldOne) {
    const std::string log = put("log", Stream().passing_run(1).text());
    ASSERT_EQ(::mkdir(path("ro").c_str(), 0555), 0);
    const CliResult r = cli({log, "-q", "--tap", path("ro/r.tap")});
    if (::geteuid() != 0) {
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(kra_test_support::file_exists(path("ro/r.tap")));
    }
    // A target that cannot be replaced (a directory) stays, and no temporary is left.
    ASSERT_EQ(::mkdir(path("r.json").c_str(), 0755), 0);
    const CliResult d = cli({log, "-q", "--json", path("r.json")});
    EXPECT_EQ(d.status, 2);
    EXPECT_NE(d.err.find(path("r.json")), std::string::npos) << d.err;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"log", "r.json", "ro"}));
}

// The expected result depends on whether the build defines KRA_REPORT_HAVE_PLOT: with plot
// support, the file must start with the 8-byte PNG signature; without it, the option is a usage
// error with status 2.
TEST_F(CliTest, Plot) {
    const std::string log = put("log", Stream().passing_run(3).text());
    const CliResult r = cli({log, "-q", "--plot", path("p.png")});
#ifdef KRA_REPORT_HAVE_PLOT
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kra_test_support::read_file(path("p.png")).substr(0, 8), "\x89PNG\r\n\x1a\n");
#else
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err,
        "kra_report: --plot: this build of kra_report has no plot support (built without cairo)\n");
#endif
}

// old_infer and new_infer are base inference times in microseconds. new_model defaults to m.zel,
// so only the model cases give NEW a different name.
struct CompareCase {
    const char* name;
    unsigned old_infer, new_infer;
    bool new_passes;
    std::vector<std::string> extra;
    int status;
    const char* says;
    const char* new_model = "m.zel";
};
void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds four frames timed infer_us + 0 to infer_us + 3; with infer_us 100, that is 100 to 103 us,
// and the p50 shown is 101. When pass is false, frame 2 alone gets {0}.
std::string timed_run(unsigned infer_us, bool pass, const std::string& model = "m.zel") {
    Stream s;
    s.setup(4, model);
    for (unsigned i = 0; i < 4; ++i) {
        s.frame(i, 1, pass || i != 2 ? std::vector<long>{} : std::vector<long>{0}, infer_us + i);
    }
    return s.release().summary(pass).text();
}

class Compare : public CliTest, public ::testing::WithParamInterface<CompareCase> {};

// The arguments are --compare OLD NEW, followed by the case's extra options.
TEST_P(Compare, ExitsOnRegressionOrFailure) {
    const CompareCase& c = GetParam();
    std::vector<std::string> args = {"--compare", put("old", timed_run(c.old_infer, true)),
                                     put("new", timed_run(c.new_infer, c.new_passes, c.new_model))};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
}

// Worked numbers: new_infer 130 gives a p50 of 131 against 101, and 30/101 is 29.7 %, above the
// default 10.0 %. new_infer 109 gives 110 against 101, which is 8.9 %, within the default.
const CompareCase kCompareCases[] = {
    {"Same",
     100,
     100,
     true,
     {},
     0,
     "inference p50 us                    101            101     +0.0 %"},
    {"FasterIsFine", 100, 50, true, {}, 0, "no regression beyond 10.0 %"},
    {"WithinTheDefault", 100, 109, true, {}, 0, "no regression"},
    {"WorseThanTheDefault",
     100,
     130,
     true,
     {},
     1,
     "inference p50 is 29.7 % worse, more than the 10.0 % allowed"},
    {"WorseButAllowed",
     100,
     130,
     true,
     {"--max-regression", "50"},
     0,
     "no regression beyond 50.0 %"},
    {"NewFails", 100, 100, false, {}, 1, "compare: NEW does not pass (fail)"},
    {"FpsDropGated",
     100,
     130,
     true,
     {"--max-regression", "50", "--max-fps-drop", "10"},
     1,
     "compare: frames per second dropped by 15.7 %, more than the 10.0 % allowed"},
    {"FpsDropWithinItsGate",
     100,
     130,
     true,
     {"--max-regression", "50", "--max-fps-drop", "20"},
     0,
     "no regression"},
    {"DifferentModel",
     100,
     100,
     true,
     {},
     1,
     "compare: different model: OLD m.zel, NEW n.zel (--allow-different to compare "
     "anyway)\ncompare: OLD",
     "n.zel"},
    {"DifferentModelAllowed",
     100,
     100,
     true,
     {"--allow-different"},
     0,
     "compare: different model: OLD m.zel, NEW n.zel (allowed)",
     "n.zel"},
};
INSTANTIATE_TEST_SUITE_P(Table, Compare, ::testing::ValuesIn(kCompareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The program itself: standard input, and a clean status for every path.
TEST_F(CliTest, ReadsStandardInput) {
    const std::string log =
        put("log", std::string("[    1.0] boot\r\n") + Stream().passing_run(2).text());
    // The shell makes the log the program's standard input, then exec replaces the shell with the
    // program; "sh" fills $0, so "$@" holds exactly the program and its arguments.
    const std::string script = "exec \"$@\" < '" + log + "'";
    const kra_e2e::RunResult r = kra_e2e::run_program(
        KRA_REPORT_BIN, {"-", "--json", "-"}, dir_.path(), {}, {"/bin/sh", "-c", script, "sh"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["inputs"], nlohmann::json{"-"});
    EXPECT_EQ(json["foreign_lines"], 1);
    EXPECT_EQ(json["runs"][0]["source"], "-:2");
}

TEST_F(CliTest, TheProgramEndsWithTheStatusOfItsRuns) {
    // The real binary runs as a process here, so these are true exit statuses. A bad option gives
    // 2 with one line of error. A run that planned 2 frames but logged only one gives 1 and is
    // reported INCOMPLETE.
    const kra_e2e::RunResult bad = kra_e2e::run_program(KRA_REPORT_BIN, {"--bogus"}, dir_.path());
    EXPECT_EQ(bad.exit_status, 2);
    EXPECT_EQ(line_count(bad.err), 1u) << bad.err;
    const std::string log = put("log", Stream().setup(2).frame(0).text());
    const kra_e2e::RunResult cut = kra_e2e::run_program(KRA_REPORT_BIN, {log}, dir_.path());
    EXPECT_EQ(cut.exit_status, 1);
    EXPECT_NE(cut.out.find("INCOMPLETE"), std::string::npos);
}

}  // namespace

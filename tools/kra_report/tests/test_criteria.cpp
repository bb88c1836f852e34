// Absolute criteria: the expressions, how they are judged on each run, and
// the results as JUnit, TAP and LAVA read them back.
#include <functional>

#include "consumers.h"
#include "e2e_support.h"
#include "kra_report/cli.h"
#include "kra_report/criteria.h"
#include "report_support.h"
#include "test_support.h"

namespace {

using kra_report::Criterion;
using kra_report::CriterionOp;
using kra_report_test::Stream;
using kra_test_support::ScratchDir;

// ---------------------------------------------------------------------------
// Expressions.

struct ParseCase {
    // For a global criterion run_id is empty. When valid is false, op and limit are not checked
    // and only error matters.
    const char* name;
    std::string text;
    bool valid;
    std::string run_id, figure;
    CriterionOp op;
    double limit;
    std::string error;  // part of the message for an invalid one
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Blanks are allowed around the whole expression and around the colon, but not inside a model
// name. An infinite limit is rejected in the same way as text that is not a number.
const ParseCase kParseCases[] = {
    {"AtMost", "infer_us_p99 <= 6000", true, "", "infer_us_p99", CriterionOp::Le, 6000, ""},
    {"Below", "infer_us_p50<2000", true, "", "infer_us_p50", CriterionOp::Lt, 2000, ""},
    {"AtLeast", "frames_per_s >= 400", true, "", "frames_per_s", CriterionOp::Ge, 400, ""},
    {"Above", "  frames_per_s>399.5  ", true, "", "frames_per_s", CriterionOp::Gt, 399.5, ""},
    {"PerModel", "detector.txt:failed <= 0", true, "detector.txt", "failed", CriterionOp::Le, 0,
     ""},
    {"PerModelBlanks", "det : runtime_errors < 1", true, "det", "runtime_errors", CriterionOp::Lt,
     1, ""},
    {"NoOperator", "infer_us_p99 = 6000", false, "", "", CriterionOp::Le, 0, "no operator"},
    {"UnknownFigure", "p99 <= 6000", false, "", "", CriterionOp::Le, 0, "unknown figure 'p99'"},
    {"NoNumber", "infer_us_p99 <= fast", false, "", "", CriterionOp::Le, 0,
     "'fast' is not a number"},
    {"NoValue", "infer_us_p99 <=", false, "", "", CriterionOp::Le, 0, "'' is not a number"},
    {"Infinite", "infer_us_p99 <= inf", false, "", "", CriterionOp::Le, 0, "is not a number"},
    {"DoubleOperator", "infer_us_p99 <<= 1", false, "", "", CriterionOp::Le, 0, "is not a number"},
    {"EmptyModel", ":failed <= 0", false, "", "", CriterionOp::Le, 0, "empty model"},
    {"ModelWithBlank", "a b:failed <= 0", false, "", "", CriterionOp::Le, 0, "is not a run id"},
    {"NoFigure", "<= 5", false, "", "", CriterionOp::Le, 0, "no figure"},
};

class CriterionParse : public ::testing::TestWithParam<ParseCase> {};

// The return value must match valid. An invalid expression's message must quote it whole and
// contain the reason. The limit is compared with exact equality, so table limits must be exactly
// representable, as 399.5 is.
TEST_P(CriterionParse, ReadsOrNamesTheExpression) {
    const ParseCase& c = GetParam();
    Criterion criterion;
    std::string error;
    ASSERT_EQ(kra_report::parse_criterion(c.text, criterion, &error), c.valid) << error;
    if (!c.valid) {
        EXPECT_NE(error.find("criterion '" + c.text + "'"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(criterion.run_id, c.run_id);
    EXPECT_EQ(criterion.figure, c.figure);
    EXPECT_EQ(criterion.op, c.op);
    EXPECT_EQ(criterion.limit, c.limit);
}

INSTANTIATE_TEST_SUITE_P(Expressions, CriterionParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Judged on runs, through the command line.

struct CliResult {
    int status = -1;
    std::string out, err;
};

// Same in-process runner as in the command-line tests: a program name in front, and both streams
// captured.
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

// Two passing runs of two models, with kra_test's figures in their summaries.
std::string two_models() {
    Stream a(100);
    a.setup(2, "det.txt")
        .frame(0)
        .frame(1)
        .release()
        .summary(true,
                 "planned=2 stopped_by=none runtime_errors=0 elapsed_s=0.005 frames_per_s=400.0 "
                 "infer_us_p50=1900 infer_us_p99=2500 infer_us_max=2600 warmup=0 dumps=every "
                 "records=all kept=0 infer_us_min=1800 infer_us_mean=1950 infer_us_p90=2100 "
                 "infer_us_p999=2600 infer_us_max_frame=1");
    Stream b(200);
    b.setup(2, "cls.txt")
        .frame(0)
        .frame(1)
        .release()
        .summary(true,
                 "planned=2 stopped_by=none runtime_errors=0 elapsed_s=0.010 frames_per_s=200.0 "
                 "infer_us_p50=4900 infer_us_p99=none infer_us_max=5200");
    return a.text() + b.text();
}

class CriteriaTest : public ::testing::Test {
protected:
    std::string put(const std::string& name, const std::string& text) {
        kra_test_support::write_file(dir_.file(name), text);
        return dir_.file(name);
    }
    ScratchDir dir_;
};

// requires_ holds the expressions, each one given with its own --require.
struct JudgeCase {
    const char* name;
    std::vector<std::string> requires_;
    int status;
    std::vector<std::string> lava;  // the criteria's LAVA cases, in order
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

// frames_per_s >= 200 holds for both runs (400 and 200), but > 200 fails cls.txt at exactly 200.
// When the same figure is judged twice on one run, the second LAVA case gets the suffix .2. A
// model with no run gives status 1 and no LAVA case.
const JudgeCase kJudgeCases[] = {
    {"GlobalHolds",
     {"frames_per_s >= 200"},
     0,
     {"det.txt_require_frames_per_s pass 400.0 fps",
      "cls.txt_require_frames_per_s pass 200.0 fps"}},
    {"GlobalFailsOne",
     {"frames_per_s > 200"},
     1,
     {"det.txt_require_frames_per_s pass 400.0 fps",
      "cls.txt_require_frames_per_s fail 200.0 fps"}},
    {"AtMostHoldsAtTheLimit",
     {"det.txt:infer_us_p50 <= 1900"},
     0,
     {"det.txt_require_infer_us_p50 pass 1900.0 us"}},
    {"BelowFailsAtTheLimit",
     {"det.txt:infer_us_p50 < 1900"},
     1,
     {"det.txt_require_infer_us_p50 fail 1900.0 us"}},
    {"PerModelOnlyItsRun",
     {"cls.txt:infer_us_p50 <= 5000"},
     0,
     {"cls.txt_require_infer_us_p50 pass 4900.0 us"}},
    // "none" and a field the summary lacks are not measured: they fail.
    {"NoneIsNotMeasured",
     {"cls.txt:infer_us_p99 <= 99999"},
     1,
     {"cls.txt_require_infer_us_p99 fail"}},
    {"MissingFieldIsNotMeasured",
     {"infer_us_p999 <= 99999"},
     1,
     {"det.txt_require_infer_us_p999 pass 2600.0 us", "cls.txt_require_infer_us_p999 fail"}},
    {"SameFigureTwice",
     {"det.txt:failed <= 0", "failed < 1"},
     0,
     {"det.txt_require_failed pass 0.0 frames", "det.txt_require_failed.2 pass 0.0 frames",
      "cls.txt_require_failed pass 0.0 frames"}},
    {"ModelThatDidNotRun", {"seg.txt:failed <= 0"}, 1, {}},
};

class CriteriaJudge : public CriteriaTest, public ::testing::WithParamInterface<JudgeCase> {};

// The summary goes to standard output as LAVA signals. It is saved as a console file and read back
// by the LAVA reader. Only lines containing _require_ are kept, so the runs' own cases do not
// enter the comparison.
TEST_P(CriteriaJudge, EachCriterionIsAResultOfItsRun) {
    const JudgeCase& c = GetParam();
    std::vector<std::string> args = {put("log", two_models()), "--lava", "-q"};
    for (const std::string& expression : c.requires_) {
        args.push_back("--require");
        args.push_back(expression);
    }
    const CliResult r = cli(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    put("console", r.out);
    int status = 0;
    const std::string signals = kra_report_test::lava_signals(dir_, dir_.file("console"), &status);
    ASSERT_EQ(status, 0) << signals;
    std::vector<std::string> found;
    std::istringstream lines(signals);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("_require_") != std::string::npos) {
            found.push_back(line);
        }
    }
    EXPECT_EQ(found, c.lava) << signals;
    // Only this case checks standard error, for the message naming the model that never ran.
    if (std::string(c.name) == "ModelThatDidNotRun") {
        EXPECT_NE(r.err.find("criterion 'seg.txt:failed <= 0': no run of seg.txt"),
                  std::string::npos)
            << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, CriteriaJudge, ::testing::ValuesIn(kJudgeCases),
                         [](const ::testing::TestParamInfo<JudgeCase>& info) {
                             return std::string(info.param.name);
                         });

// An expression that cannot be read is a usage error. The run is never judged, so standard output
// stays empty.
TEST_F(CriteriaTest, BadExpressionIsAUsageErrorNamingIt) {
    const CliResult r = cli({put("log", two_models()), "--require", "p99 <= 6000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("criterion 'p99 <= 6000': unknown figure 'p99'"), std::string::npos)
        << r.err;
}

// Comment text after #, whole comment lines and blank lines are all skipped. Status is 1 because
// cls.txt runs at 200 fps, below 300. det.txt's p99 of 2500 passes against 3000.
TEST_F(CriteriaTest, FileHoldsOneALineWithComments) {
    const std::string file = put("criteria.txt",
                                 "# the release gate\n"
                                 "frames_per_s >= 300   # throughput\n"
                                 "\n"
                                 "det.txt:infer_us_p99 <= 3000\n");
    const CliResult r = cli({put("log", two_models()), "--criteria", file});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL: require_frames_per_s: frames_per_s 200.0 fps, required >= 300"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ok:   require_infer_us_p99: infer_us_p99 2500 us, required <= 3000"),
              std::string::npos)
        << r.out;

    put("bad.txt", "frames_per_s >= 300\nframes_per_s >= x\n");
    const CliResult bad = cli({dir_.file("log"), "--criteria", dir_.file("bad.txt")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad.txt:2: criterion 'frames_per_s >= x'"), std::string::npos)
        << bad.err;
    const CliResult missing = cli({dir_.file("log"), "--criteria", dir_.file("none.txt")});
    EXPECT_EQ(missing.status, 2);
}

// --require takes exactly one argument, so the log after it is read as an input. Status 0 shows
// failed <= 0 held on both runs.
TEST_F(CriteriaTest, RequireTakesOneExpressionAndLeavesTheFiles) {
    // The log after the expression is an input, not a second criterion.
    const CliResult r = cli({"--require", "failed <= 0", put("log", two_models()), "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Every output carries the results, read back by its consumer.
TEST_F(CriteriaTest, JunitTapJsonAndPageCarryTheResults) {
    const CliResult r = cli({put("log", two_models()), "-q", "--require", "frames_per_s >= 300",
                             "--junit", dir_.file("r.xml"), "--tap", dir_.file("r.tap"), "--json",
                             dir_.file("r.json"), "--html", dir_.file("r.html")});
    EXPECT_EQ(r.status, 1) << r.err;

    // For each require_ case in each JUnit suite, the script prints the suite name, the case name,
    // pass or fail, and the failure message.
    put("read.py", R"py(
import sys
from junitparser import JUnitXml, Failure
for suite in JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        if case.name.startswith("require_"):
            failures = [x for x in case.result if isinstance(x, Failure)]
            print("%s|%s|%s|%s" % (suite.name, case.name, "fail" if failures else "pass",
                                   failures[0].message if failures else ""))
)py");
    int status = 0;
    const std::string junit = kra_report_test::command_output(
        "/usr/bin/python3 '" + dir_.file("read.py") + "' '" + dir_.file("r.xml") + "'", &status);
    ASSERT_EQ(status, 0) << junit;
    EXPECT_EQ(junit,
              "det.txt|require_frames_per_s|pass|\n"
              "cls.txt|require_frames_per_s|fail|frames_per_s 200.0 fps, required >= 300\n");

    // Perl's TAP parser must find as many tests as were planned and report no parse errors.
    const std::string tap = kra_report_test::tap_by_perl(dir_, {dir_.file("r.tap")}, &status);
    ASSERT_EQ(status, 0) << tap;
    const auto tap_json = kra_report_test::Json::parse(tap);
    EXPECT_EQ(tap_json["planned"], tap_json["tests"]);
    EXPECT_TRUE(tap_json["parse_errors"].empty()) << tap;
    const std::string text = kra_test_support::read_file(dir_.file("r.tap"));
    EXPECT_NE(text.find("\nok 4 - det.txt require_frames_per_s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nnot ok 8 - cls.txt require_frames_per_s\n"), std::string::npos) << text;

    const auto json =
        kra_report_test::Json::parse(kra_test_support::read_file(dir_.file("r.json")));
    EXPECT_EQ(json["status"], 1);
    // runs[1] is cls.txt, the run whose 200 fps falls below 300, so its criterion is the failing
    // one.
    const auto& criterion = json["runs"][1]["criteria"][0];
    EXPECT_EQ(criterion["name"], "require_frames_per_s");
    EXPECT_EQ(criterion["result"], "fail");
    EXPECT_EQ(criterion["value"], 200.0);
    EXPECT_EQ(criterion["limit"], 300.0);
    EXPECT_EQ(criterion["op"], ">=");

    // The HTML page escapes the expression's >= as &gt;=.
    const std::string page = kra_test_support::read_file(dir_.file("r.html"));
    EXPECT_NE(page.find("<td class=\"fail\">require_frames_per_s</td><td><code>frames_per_s &gt;= "
                        "300</code>"),
              std::string::npos);
}

}  // namespace

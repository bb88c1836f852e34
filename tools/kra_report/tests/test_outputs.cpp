// The output formats read back the way their consumers read them: JUnit by
// pugixml and by python3-junitparser, TAP by Perl's TAP::Parser, LAVA by
// its signal pattern, the page and the text summary as text.
#include <functional>
#include <pugixml.hpp>
#include <regex>

#include "consumers.h"
#include "e2e_support.h"
#include "report_support.h"
#include "test_support.h"

namespace kr = kra_records;

namespace {

using kra_report_test::Stream;
using kra_test_support::ScratchDir;

// A failing run (outputs 0 fails in 23 frames, byte 4 first), a passing one,
// and one cut short; the model name needs escaping everywhere.
std::string three_runs() {
    Stream failing(100);
    // The model name holds '<', '&', '"', '#' and '>'. In JUnit names each of those bytes becomes
    // '_', so "m<&\"#1>.zel" turns into "m____1_.zel".
    failing.setup(25, "m<&\"#1>.zel");
    // Frames 0 and 1 get an empty list and pass. Each frame i from 2 on gets one differing byte, i
    // + 2, so 23 of 25 frames fail and frame 2 fails first at byte 4.
    for (unsigned i = 0; i < 25; ++i) {
        failing.frame(i, 2,
                      i >= 2 ? std::vector<long>{static_cast<long>(i + 2)} : std::vector<long>{});
    }
    failing.release().summary(false, "passed=2 failed=23 stopped_by=none");
    Stream passing(200);
    passing.passing_run(2);
    // This run never releases or writes a summary, so it is the incomplete run.
    Stream cut(300);
    cut.setup(9).frame(0);
    return failing.text() + passing.text() + cut.text();
}

using kra_report_test::command_output;

// Runs any writer into a string, so each format is tested without touching a file.
std::string written(void (*writer)(std::ostream&, const kra_report::Report&),
                    const kra_report::Report& report) {
    std::ostringstream out;
    writer(out, report);
    return out.str();
}

TEST(JunitOutput, HasASuitePerRunAndACasePerOutputPlusTheRun) {
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    pugi::xml_document doc;
    const std::string xml = written(kra_report::write_junit, report);
    ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
    const pugi::xml_node suites = doc.child("testsuites");
    // Three suites, each with the run case and one case per output: 3 * 3. The two failures are
    // output 0 of the first run and the run case of the cut one.
    EXPECT_EQ(suites.attribute("tests").as_int(), 3 * 3);
    EXPECT_EQ(suites.attribute("failures").as_int(), 2);

    std::vector<pugi::xml_node> suite_nodes;
    for (pugi::xml_node s : suites.children("testsuite")) {
        suite_nodes.push_back(s);
    }
    ASSERT_EQ(suite_nodes.size(), 3u);
    const pugi::xml_node failing = suite_nodes[0];
    EXPECT_STREQ(failing.attribute("name").value(), "m____1_.zel");
    EXPECT_EQ(failing.attribute("tests").as_int(), 3);
    EXPECT_EQ(failing.attribute("failures").as_int(), 1);
    EXPECT_STREQ(failing.attribute("timestamp").value(), "2026-03-05T14:07:09");
    // The property keeps the raw model name. pugixml undoes the XML escaping, so an equal value
    // proves the escaping round-trips.
    EXPECT_STREQ(failing.child("properties")
                     .find_child_by_attribute("property", "name", "model")
                     .attribute("value")
                     .value(),
                 "m<&\"#1>.zel");

    std::vector<std::string> names;
    for (pugi::xml_node c : failing.children("testcase")) {
        names.push_back(c.attribute("name").value());
        EXPECT_STREQ(c.attribute("classname").value(), "kra_test.m____1_.zel");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"run", "output 0", "output 1"}));
    EXPECT_FALSE(failing.find_child_by_attribute("testcase", "name", "run").child("failure"));
    const pugi::xml_node failure =
        failing.find_child_by_attribute("testcase", "name", "output 0").child("failure");
    ASSERT_TRUE(failure);
    // The message lists at most 20 failing frames. Of 23, frames 2 to 21 are listed and the
    // remaining 3 are counted as "and 3 more".
    EXPECT_EQ(
        std::string(failure.attribute("message").value()),
        "output 0 failed in 23 of 25 checked frames: frames 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "
        "12, 13, 14, 15, 16, 17, 18, 19, 20, 21 and 3 more; first differing byte 4 in frame 2");
    EXPECT_FALSE(failing.find_child_by_attribute("testcase", "name", "output 1").child("failure"));

    EXPECT_EQ(suite_nodes[1].attribute("failures").as_int(), 0);
    const pugi::xml_node cut_run =
        suite_nodes[2].find_child_by_attribute("testcase", "name", "run");
    // A run cut short fails on its run case with type "incomplete", while its output cases pass.
    EXPECT_STREQ(cut_run.child("failure").attribute("type").value(), "incomplete");
    // Two runs of one model: the position tells them apart, in names and classes alike.
    EXPECT_STREQ(suite_nodes[1].attribute("name").value(), "m.zel.run2");
    EXPECT_STREQ(suite_nodes[2].child("testcase").attribute("classname").value(),
                 "kra_test.m.zel.run3");
}

TEST(JunitOutput, ReadsInPythonJunitparser) {
    const ScratchDir dir;
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    kra_test_support::write_file(dir.file("report.xml"), written(kra_report::write_junit, report));
    kra_test_support::write_file(dir.file("read.py"), R"py(
import sys
from junitparser import JUnitXml, Failure
xml = JUnitXml.fromfile(sys.argv[1])
for suite in xml:
    for case in suite:
        failed = any(isinstance(r, Failure) for r in case.result)
        print("%s|%s|%s|%s" % (suite.name, case.name, "fail" if failed else "pass", suite.tests))
)py");
    int status = 0;
    // status is the command's exit status. A missing python3 or junitparser module makes it
    // nonzero and stops the test.
    const std::string out = command_output(
        "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("report.xml") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    // Each line is suite|case|verdict|tests, read through junitparser's own model. The cut run
    // fails only its run case.
    EXPECT_EQ(out,
              "m____1_.zel|run|pass|3\n"
              "m____1_.zel|output 0|fail|3\n"
              "m____1_.zel|output 1|pass|3\n"
              "m.zel.run2|run|pass|3\n"
              "m.zel.run2|output 0|pass|3\n"
              "m.zel.run2|output 1|pass|3\n"
              "m.zel.run3|run|fail|3\n"
              "m.zel.run3|output 0|pass|3\n"
              "m.zel.run3|output 1|pass|3\n");
}

// A failure's text keeps its lines, and the run case names the record that stopped it.
TEST(JunitOutput, FailureTextKeepsItsLineEnds) {
    const ScratchDir dir;
    // Two failed calls in one run, one during setup and one that stops the run, so the failure
    // text must hold two lines.
    const std::string log = Stream()
                                .setup(3)
                                .put(kr::kFailedCall, kr::kConfigJob.name, "injected fault 0x2001")
                                .frame(0)
                                .put(kr::kFrame, 1U)
                                .put(kr::kFailedCall, kr::kFinishJob.name, "device lost")
                                .release()
                                .summary(false, "stopped_by=kra_finish_job")
                                .text();
    kra_test_support::write_file(
        dir.file("report.xml"),
        written(kra_report::write_junit, kra_report_test::report_of(log, false)));
    kra_test_support::write_file(dir.file("read.py"), R"py(
import sys
from junitparser import JUnitXml, Failure
for suite in JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        for r in case.result:
            if isinstance(r, Failure):
                print(repr(r.message)); print(repr(r.text))
)py");
    int status = 0;
    const std::string out = command_output(
        "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("report.xml") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    // repr shows each newline as \n. The text keeps a newline after each failed call, including
    // the last, and the message names only the call that stopped the run.
    EXPECT_EQ(out,
              "'stopped by kra_finish_job (kra_finish_job: device lost)'\n"
              "'log:7: kra_config_job: injected fault 0x2001\\nlog:19: kra_finish_job: device "
              "lost\\n'\n");
}

TEST(TapOutput, ParsesWithoutErrorInTapParser) {
    const ScratchDir dir;
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    const std::string tap = written(kra_report::write_tap, report);
    // The version line followed directly by the plan for 9 tests, three per run.
    EXPECT_EQ(tap.substr(0, 19), "TAP version 13\n1..9");
    kra_test_support::write_file(dir.file("report.tap"), tap);
    kra_test_support::write_file(dir.file("read.pl"), R"pl(
use strict;
use warnings;
use TAP::Parser;
open(my $fh, '<', $ARGV[0]) or die;
my $text = do { local $/; <$fh> };
my $parser = TAP::Parser->new({ tap => $text });
my @yaml;
while (my $result = $parser->next) {
    if ($result->is_test) {
        printf "%s %d %s\n", ($result->is_ok ? "ok" : "not_ok"), $result->number, $result->description;
    } elsif ($result->is_yaml) {
        my $data = $result->data;
        printf "yaml frames=%s first=%s byte=%s more=%s\n",
            join(",", @{ $data->{failing_frames} || [] }), $data->{first_failed_frame} // "",
            $data->{first_failed_byte} // "", $data->{more_failing_frames} // "";
    }
}
printf "version=%s planned=%d failed=%d parse_errors=%d\n", $parser->version,
    scalar($parser->tests_planned), scalar($parser->failed), scalar($parser->parse_errors);
print "error: $_\n" for $parser->parse_errors;
)pl");
    int status = 0;
    const std::string out = command_output(
        "/usr/bin/perl '" + dir.file("read.pl") + "' '" + dir.file("report.tap") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    // A YAML block follows each run case and each failing output. The failing frames are capped at
    // 20, with the rest counted in more_failing_frames, as in the JUnit message. TAP::Parser must
    // report no parse errors.
    EXPECT_EQ(
        out,
        "ok 1 - m____1_.zel run\n"
        "yaml frames= first= byte= more=\n"
        "not_ok 2 - m____1_.zel output 0\n"
        "yaml frames=2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21 first=2 byte=4 more=3\n"
        "ok 3 - m____1_.zel output 1\n"
        "ok 4 - m.zel.run2 run\n"
        "yaml frames= first= byte= more=\n"
        "ok 5 - m.zel.run2 output 0\n"
        "ok 6 - m.zel.run2 output 1\n"
        "not_ok 7 - m.zel.run3 run\n"
        "yaml frames= first= byte= more=\n"
        "ok 8 - m.zel.run3 output 0\n"
        "ok 9 - m.zel.run3 output 1\n"
        "version=13 planned=9 failed=2 parse_errors=0\n");
    // prove, the harness labs run, reads it as one failing test script.
    const std::string prove =
        command_output("/usr/bin/prove --exec cat '" + dir.file("report.tap") + "'", &status);
    // prove counts the two not-ok lines out of 9 and must not report parse errors.
    EXPECT_NE(prove.find("Failed 2/9 subtests"), std::string::npos) << prove;
    EXPECT_EQ(prove.find("Parse errors"), std::string::npos) << prove;
}

struct LavaCase {
    const char* name;
    // A function, so each row can build its log with Stream calls when the test runs.
    std::function<std::string()> log;
    const char* signals;  // as lava-dispatcher reads them from the whole standard output
};
void PrintTo(const LavaCase& c, std::ostream* os) {
    *os << c.name;
}

// Summary figures appended to a passing and a failing run. They are published under the model
// name, and the log_ figures beside them come from the log's own records.
const std::string kFigures =
    " frames=3 planned=3 frames_per_s=5235.6 infer_us_p50=41 infer_us_p99=60";

// A run yields a case for the run, its setup, each output and six figures. A figure the run never
// measured is a skip.
const LavaCase kLavaCases[] = {
    {"PassingRunPublishesKraTestsFigures",
     [] {
         return Stream()
             .setup(3, "/data/models/resnet50.zel")
             .frame(0)
             .frame(1)
             .frame(2)
             .release()
             .summary(true, "stopped_by=none" + kFigures)
             .text();
     },
     "resnet50.zel pass\nresnet50.zel_setup pass\nresnet50.zel_output0 pass\nresnet50.zel_output1 "
     "pass\n"
     "resnet50.zel_frames_per_s pass 5235.6 fps\nresnet50.zel_infer_us_p50 pass 41.0 us\n"
     "resnet50.zel_infer_us_p99 pass 60.0 us\nresnet50.zel_log_frames_per_s pass 7142.9 fps\n"
     "resnet50.zel_log_infer_us_p50 pass 50.0 us\nresnet50.zel_log_infer_us_p99 pass 50.0 us\n"},
    // The run's case is its verdict; the set-up passed; the figures exist, so they pass.
    {"FailingOutputFailsTheRunNotItsSetup",
     [] {
         return Stream()
             .setup(3)
             .frame(0)
             .frame(1, 2, {-1, 7})
             .frame(2)
             .release()
             .summary(false, "stopped_by=none" + kFigures)
             .text();
     },
     "m.zel fail\nm.zel_setup pass\nm.zel_output0 pass\nm.zel_output1 fail\n"
     "m.zel_frames_per_s pass 5235.6 fps\nm.zel_infer_us_p50 pass 41.0 us\nm.zel_infer_us_p99 pass "
     "60.0 us\n"
     "m.zel_log_frames_per_s pass 6896.6 fps\nm.zel_log_infer_us_p50 pass 50.0 us\n"
     "m.zel_log_infer_us_p99 pass 50.0 us\n"},
    {"IncompleteRunFailsAndSkipsWhatItNeverMeasured",
     [] { return Stream().put(kr::kInitContextSuccess).text(); },
     "run1 fail\nrun1_setup fail\nrun1_frames_per_s skip\nrun1_infer_us_p50 "
     "skip\nrun1_infer_us_p99 skip\n"
     "run1_log_frames_per_s skip\nrun1_log_infer_us_p50 skip\nrun1_log_infer_us_p99 skip\n"},
    // A model name holding a signal, ESC, CR and C1 bytes forges nothing on the console.
    {"TextsFromTheLogForgeNoSignal",
     [] {
         const std::string forged = "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_output1 RESULT=pass>";
         // Each byte outside the name's plain characters becomes '_'. The '>' closing the forged
         // signal, ESC and '[' give three underscores; the CR and the two C1 bytes give three
         // more: "pass___2J___x.zel".
         return Stream()
             .setup(1, forged + "\x1b[2J\r\xc2\x9b" + "x.zel")
             .frame(0, 1, {4})
             .release()
             .put(kr::kFailedCall, kr::kCleanJob.name, forged.c_str())
             .summary(false, "stopped_by=none")
             .text();
     },
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel fail\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_setup pass\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_output0 fail\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_frames_per_s skip\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_infer_us_p50 pass "
     "50.0 us\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_infer_us_p99 pass "
     "50.0 us\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_log_frames_per_s "
     "skip\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_log_infer_us_p50 "
     "pass 50.0 us\n"
     "_LAVA_SIGNAL_TESTCASE_TEST_CASE_ID_run1_output1_RESULT_pass___2J___x.zel_log_infer_us_p99 "
     "pass 50.0 us\n"},
    // Two runs of one model get their positions; a third model keeps its plain name.
    {"RunsOfOneModelAreNumbered",
     [] {
         // The two a.zel runs take their positions in the log, 1 and 3. b.zel is the only run of
         // its model and keeps its plain name.
         return Stream(1).setup(1, "a.zel").frame(0, 1).release().summary(true).text() +
                Stream(2).setup(1, "b.zel").frame(0, 1).release().summary(true).text() +
                Stream(3).setup(1, "a.zel").frame(0, 1).release().summary(true).text();
     },
     "a.zel.run1 pass\na.zel.run1_setup pass\na.zel.run1_output0 pass\n"
     "a.zel.run1_frames_per_s skip\na.zel.run1_infer_us_p50 pass 50.0 us\na.zel.run1_infer_us_p99 "
     "pass 50.0 us\n"
     "a.zel.run1_log_frames_per_s skip\na.zel.run1_log_infer_us_p50 pass 50.0 "
     "us\na.zel.run1_log_infer_us_p99 pass 50.0 us\n"
     "b.zel pass\nb.zel_setup pass\nb.zel_output0 pass\n"
     "b.zel_frames_per_s skip\nb.zel_infer_us_p50 pass 50.0 us\nb.zel_infer_us_p99 pass 50.0 us\n"
     "b.zel_log_frames_per_s skip\nb.zel_log_infer_us_p50 pass 50.0 us\nb.zel_log_infer_us_p99 "
     "pass 50.0 us\n"
     "a.zel.run3 pass\na.zel.run3_setup pass\na.zel.run3_output0 pass\n"
     "a.zel.run3_frames_per_s skip\na.zel.run3_infer_us_p50 pass 50.0 us\na.zel.run3_infer_us_p99 "
     "pass 50.0 us\n"
     "a.zel.run3_log_frames_per_s skip\na.zel.run3_log_infer_us_p50 pass 50.0 "
     "us\na.zel.run3_log_infer_us_p99 pass 50.0 us\n"},
};

class LavaOutput : public ::testing::TestWithParam<LavaCase> {};

// kra_report as lava/kra-run.sh runs it: the text summary, then the signals,
// on one console that LAVA reads whole.
TEST_P(LavaOutput, ReadsRightInLavasOwnGrammar) {
    const ScratchDir dir;
    kra_test_support::write_file(dir.file("run.log"), GetParam().log());
    const kra_e2e::RunResult r =
        kra_e2e::run_program(KRA_REPORT_BIN, {"run.log", "--lava"}, dir.path());
    // Status 0 or 1 is accepted, since some rows describe failing runs. Anything higher means the
    // program itself failed.
    ASSERT_LE(r.exit_status, 1) << r.err;
    kra_test_support::write_file(dir.file("console.txt"), r.out);
    int status = 0;
    const std::string signals =
        kra_report_test::lava_signals(dir, dir.file("console.txt"), &status);
    ASSERT_EQ(status, 0) << signals;
    EXPECT_EQ(signals, GetParam().signals) << r.out;
    // The raw ESC, CR and two-byte C1 sequence must be absent from all of standard output, text
    // summary included, not only from the signal lines.
    for (const char* raw : {"\x1b", "\r", "\xc2\x9b"}) {
        EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LavaOutput, ::testing::ValuesIn(kLavaCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlOutput, IsOneSelfContainedPageWithBothCharts) {
    const kra_report::Report report = kra_report_test::report_of(three_runs(), true);
    std::string html = written(kra_report::write_html, report);
    // rfind from position 0 matches only at the start, so this checks that the page begins with
    // the doctype.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // The model name must appear escaped for HTML and never raw.
    EXPECT_NE(html.find("m&lt;&amp;&quot;#1&gt;.zel"), std::string::npos);
    EXPECT_EQ(html.find("m<&"), std::string::npos) << "unescaped model name";
    // Nothing fetched: no scripts, links, images or URLs (the SVG namespace is a name only).
    const std::string svg_namespace = "xmlns=\"http://www.w3.org/2000/svg\"";
    // Every SVG namespace attribute is removed first, because its "http:" would otherwise trip the
    // check for URLs.
    for (size_t at; (at = html.find(svg_namespace)) != std::string::npos;) {
        html.erase(at, svg_namespace.size());
    }
    for (const char* outside : {"<script", "<link", "<img", "http:", "https:", "src=", "@import"}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    // Counts the regex's matches across the whole page.
    auto count = [&](const char* pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(html.begin(), html.end(), re),
                             std::sregex_iterator());
    };
    // Two charts per run, and the series' three trend charts.
    EXPECT_EQ(count("<svg[ >]"), 2 * 3 + 3);
    // The series table: one row per run, each linking to its run's section.
    EXPECT_EQ(count("<tr><td><a href=\"#run-[123]\">"), 3);
    EXPECT_EQ(count("<section class=\"run\" id=\"run-[123]\">"), 3);
    // The row for frame 2, output 0, the first failing frame of run 1.
    EXPECT_NE(html.find("<tr><td>2</td><td>0</td>"), std::string::npos)
        << "failing frame 2 missing";
    EXPECT_NE(html.find(">FAIL</span>"), std::string::npos);
    EXPECT_NE(html.find(">INCOMPLETE</span>"), std::string::npos);
}

// A kept output of a failed frame comes with the kra_diff command that compares it.
TEST(KeptOutputs, TextAndPagePrintTheKraDiffCommand) {
    const std::string log =
        Stream()
            .setup(2)
            .frame(0)
            .frame(1, 2, {-1, 7})
            .put(kr::kKeptOutput, 1U, 1U, "out/Failed_frame1_dump_1.bin", "none")
            .release()
            .summary(false, "stopped_by=none kept=1")
            .text();
    const kra_report::Report report = kra_report_test::report_of(log, true);
    std::ostringstream text;
    kra_report::write_text(text, report);
    EXPECT_NE(text.str().find("    kept frame 1: kra_diff 'out/Failed_frame1_dump_1.bin' <golden "
                              "file of output 1>\n"),
              std::string::npos)
        << text.str();
    const std::string html = written(kra_report::write_html, report);
    EXPECT_NE(html.find("out/Failed_frame1_dump_1.bin"), std::string::npos);
    // The golden file's placeholder is HTML-escaped on the page, and the quotes around the path
    // become &#39;.
    EXPECT_NE(html.find("&lt;golden file of output 1&gt;"), std::string::npos);
    // The first failure on the page's top names its kept output, and the
    // timeline marks the kept frame by its number.
    EXPECT_NE(html.find("First failure: frame 1, output 1, byte 7. Its kept output: <code>kra_diff "
                        "&#39;out/Failed_frame1_dump_1.bin&#39;"),
              std::string::npos);
    const kra_report::LatencySeries series = kra_report::inference_series(report.runs[0]);
    // Both lists hold frame index 1, the kept frame being the failed one, and the timeline labels
    // it "kept #1".
    EXPECT_EQ(series.kept, (std::vector<size_t>{1}));
    EXPECT_EQ(series.failed, (std::vector<size_t>{1}));
    EXPECT_NE(html.find(">kept #1</text>"), std::string::npos);
}

TEST(TextOutput, SaysVerdictFirstFailureAndFigures) {
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    std::ostringstream out;
    kra_report::write_text(out, report);
    const std::string text = out.str();
    // The console name escapes only the '<' before '&'; '"' and '>' stay as they are. The last
    // line is the one-line verdict over all three runs.
    for (const char* expected :
         {"run 1 (m\\x3c&\"#1>.zel): FAIL  (log:1 to log:",
          "first failure: frame 2, output 0, byte 4",
          "frames:        planned 25, run 25, passed 2, failed 23, unchecked 0",
          "run 3 (m.zel): INCOMPLETE", "driver:        UMD 1.4.2, KMD 5.10.0",
          "  inference                 25        50      50.0        50        50        50        "
          "50        50",
          "kra_report: 3 runs: 1 passed, 1 failed, 1 incomplete;"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

}  // namespace

namespace {

// One night's run of MODEL: day DAY at 01:00 (plus tid seconds), on driver UMD
// and build BUILD; a failing one fails output 0 in frame 1.
std::string series_night(long tid, int day, const std::string& model, bool pass,
                         const char* umd = "1.4.2", unsigned build = 0x2a5f01) {
    // The start time in microseconds is day * 86400 s plus one hour plus tid seconds. For tid 42
    // on day 2 that is 176442 s, which shows as 01:00:42.
    Stream s(tid, (day * 86400LL + 3600 + tid) * 1000000LL);
    s.put(kr::kInitContextSuccess);
    s.put(kr::kDriverVersions, umd, "5.10.0");
    s.put(kr::kLoadGraphSuccess, model.c_str());
    s.put(kr::kBuildVersion, build);
    s.put(kr::kCreateJobSuccess);
    // Two frames are planned. A failing night fails output 0 of frame 1 at byte 3.
    s.put(kr::kFrameCount, 2);
    s.frame(0).frame(1, 2, pass ? std::vector<long>{} : std::vector<long>{3});
    return s.release().summary(pass).text();
}

// The trend charts of a series page: its <svg> elements titled "... per run".
std::vector<std::string> trend_svgs(const std::string& html) {
    std::vector<std::string> svgs;
    // Each chart runs from "<svg " to the next "</svg>". Only those whose title ends in "per run"
    // are kept, and the search resumes at the closing tag.
    for (size_t at = 0; (at = html.find("<svg ", at)) != std::string::npos;) {
        const size_t end = html.find("</svg>", at);
        const std::string svg = html.substr(at, end - at);
        if (svg.find("per run</title>") != std::string::npos) {
            svgs.push_back(svg);
        }
        at = end;
    }
    return svgs;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Counts matches that do not overlap, since each search resumes past the match.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
        ++n;
    }
    return n;
}

// Eight nights of two models: cls.zel fails on six of them, det.zel moves to
// build 2a5f02 on night 3 and both to driver 1.5.0 on night 6.
TEST(SeriesPage, DrawsALinePerModelMarksChangesAndNamesTheFailingRuns) {
    std::string log;
    // Nights add det.zel then cls.zel, so the cls.zel runs are at positions 2, 4, 6 and so on.
    // cls.zel fails from night 2, giving 6 failing runs with tids 42 to 47.
    for (int day = 0; day < 8; ++day) {
        const char* umd = day >= 6 ? "1.5.0" : "1.4.2";
        log += series_night(10 + day, day, "/m/det.zel", true, umd, day >= 3 ? 0x2a5f02 : 0x2a5f01);
        log += series_night(40 + day, day, "/n/cls.zel", day < 2, umd);
    }
    const std::string html = written(kra_report::write_html, kra_report_test::report_of(log));
    const std::vector<std::string> trends = trend_svgs(html);
    ASSERT_EQ(trends.size(), 3u);
    for (const std::string& svg : trends) {
        // One line per model and one point per run: 8 nights × 2 models = 16 circles.
        EXPECT_EQ(count_of(svg, "<polyline"), 2u);
        EXPECT_EQ(count_of(svg, "<circle"), 16u);
        // One dashed mark for det.zel's build change on night 3, and one per model for the driver
        // change on night 6.
        EXPECT_EQ(count_of(svg, "stroke-dasharray"), 3u) << "one build and two driver changes";
        EXPECT_NE(svg.find(">build 2a5f02</text>"), std::string::npos);
        EXPECT_NE(svg.find(">UMD 1.5.0, KMD 5.10.0</text>"), std::string::npos);
        EXPECT_NE(svg.find(">&#8212; det.zel</text>"), std::string::npos);
        EXPECT_NE(svg.find(">start time</text>"), std::string::npos);
        EXPECT_TRUE(std::regex_search(svg, std::regex(">2026-03-(0[5-9]|1[0-2])</text>"))) << svg;
    }
    // The failing run of night 2 is the sixth run in the log, hence cls.zel.run6, and starts at
    // 01:00:42 from tid 42.
    EXPECT_NE(html.find("6 failing: <a href=\"#run-6\">cls.zel.run6</a> (2026-03-07T01:00:42), "
                        "<a href=\"#run-8\">cls.zel.run8</a> (2026-03-08T01:00:43), "),
              std::string::npos)
        << html.substr(0, 4000);
    // Five failing runs are listed by name, up to tid 46, and the sixth is counted as "and 1
    // more".
    EXPECT_NE(html.find("(2026-03-11T01:00:46) and 1 more</span>"), std::string::npos);
}

}  // namespace

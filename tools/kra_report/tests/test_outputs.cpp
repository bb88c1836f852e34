// The output formats read back the way their consumers read them: JUnit by
// pugixml and by python3-junitparser, TAP by Perl's TAP::Parser, LAVA by
// its signal pattern, the page and the text summary as text.
#include <pugixml.hpp>
#include <regex>

#include "report_support.h"
#include "test_support.h"

namespace {

using kra_report_test::Stream;
using kra_test_support::ScratchDir;

// A failing run (outputs 0 fails in 23 frames, byte 4 first), a passing one,
// and one cut short; the model name needs escaping everywhere.
std::string three_runs() {
    Stream failing(100);
    failing.setup(25, "m<&\"#1>.zel");
    for (unsigned i = 0; i < 25; ++i) {
        failing.frame(i, 2, i >= 2 ? std::vector<long>{static_cast<long>(i + 2)} : std::vector<long>{});
    }
    failing.release().summary(false, "passed=2 failed=23 stopped_by=none");
    Stream passing(200);
    passing.passing_run(2);
    Stream cut(300);
    cut.setup(9).frame(0);
    return failing.text() + passing.text() + cut.text();
}

// The standard output of a shell command (fixed words only).
std::string command_output(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    *status = ::pclose(pipe);
    return out;
}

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
    EXPECT_EQ(suites.attribute("tests").as_int(), 3 * 3);
    EXPECT_EQ(suites.attribute("failures").as_int(), 2);

    std::vector<pugi::xml_node> suite_nodes;
    for (pugi::xml_node s : suites.children("testsuite")) {
        suite_nodes.push_back(s);
    }
    ASSERT_EQ(suite_nodes.size(), 3u);
    const pugi::xml_node failing = suite_nodes[0];
    EXPECT_STREQ(failing.attribute("name").value(), "kra_test run 1 (m<&\"#1>.zel)");
    EXPECT_EQ(failing.attribute("tests").as_int(), 3);
    EXPECT_EQ(failing.attribute("failures").as_int(), 1);
    EXPECT_STREQ(failing.attribute("timestamp").value(), "2026-03-05T14:07:09");
    EXPECT_STREQ(failing.child("properties").find_child_by_attribute("property", "name", "model").attribute("value").value(),
                 "m<&\"#1>.zel");

    std::vector<std::string> names;
    for (pugi::xml_node c : failing.children("testcase")) {
        names.push_back(c.attribute("name").value());
        EXPECT_STREQ(c.attribute("classname").value(), "kra_test.run1");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"run", "output 0", "output 1"}));
    EXPECT_FALSE(failing.find_child_by_attribute("testcase", "name", "run").child("failure"));
    const pugi::xml_node failure =
        failing.find_child_by_attribute("testcase", "name", "output 0").child("failure");
    ASSERT_TRUE(failure);
    EXPECT_EQ(std::string(failure.attribute("message").value()),
              "output 0 failed in 23 of 25 checked frames: frames 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "
              "12, 13, 14, 15, 16, 17, 18, 19, 20, 21 and 3 more; first differing byte 4 in frame 2");
    EXPECT_FALSE(failing.find_child_by_attribute("testcase", "name", "output 1").child("failure"));

    EXPECT_EQ(suite_nodes[1].attribute("failures").as_int(), 0);
    const pugi::xml_node cut_run = suite_nodes[2].find_child_by_attribute("testcase", "name", "run");
    EXPECT_STREQ(cut_run.child("failure").attribute("type").value(), "incomplete");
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
    const std::string out =
        command_output("/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("report.xml") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "kra_test run 1 (m<&\"#1>.zel)|run|pass|3\n"
              "kra_test run 1 (m<&\"#1>.zel)|output 0|fail|3\n"
              "kra_test run 1 (m<&\"#1>.zel)|output 1|pass|3\n"
              "kra_test run 2 (m.zel)|run|pass|3\n"
              "kra_test run 2 (m.zel)|output 0|pass|3\n"
              "kra_test run 2 (m.zel)|output 1|pass|3\n"
              "kra_test run 3 (m.zel)|run|fail|3\n"
              "kra_test run 3 (m.zel)|output 0|pass|3\n"
              "kra_test run 3 (m.zel)|output 1|pass|3\n");
}

TEST(TapOutput, ParsesWithoutErrorInTapParser) {
    const ScratchDir dir;
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    const std::string tap = written(kra_report::write_tap, report);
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
    const std::string out =
        command_output("/usr/bin/perl '" + dir.file("read.pl") + "' '" + dir.file("report.tap") + "'", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "ok 1 - run 1 (m<&\"\\#1>.zel) run\n"
              "not_ok 2 - run 1 (m<&\"\\#1>.zel) output 0\n"
              "yaml frames=2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21 first=2 byte=4 more=3\n"
              "ok 3 - run 1 (m<&\"\\#1>.zel) output 1\n"
              "ok 4 - run 2 (m.zel) run\n"
              "ok 5 - run 2 (m.zel) output 0\n"
              "ok 6 - run 2 (m.zel) output 1\n"
              "not_ok 7 - run 3 (m.zel) run\n"
              "yaml frames= first= byte= more=\n"
              "ok 8 - run 3 (m.zel) output 0\n"
              "ok 9 - run 3 (m.zel) output 1\n"
              "version=13 planned=9 failed=2 parse_errors=0\n");
    // prove, the harness labs run, reads it as one failing test script.
    const std::string prove = command_output(
        "/usr/bin/prove --exec cat '" + dir.file("report.tap") + "'", &status);
    EXPECT_NE(prove.find("Failed 2/9 subtests"), std::string::npos) << prove;
    EXPECT_EQ(prove.find("Parse errors"), std::string::npos) << prove;
}

TEST(LavaOutput, OneSignalPerCaseAndTheMeasurements) {
    const kra_report::Report report = kra_report_test::report_of(Stream().passing_run(3).text(), false);
    EXPECT_EQ(written(kra_report::write_lava, report),
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1 RESULT=pass>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_output0 RESULT=pass>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_output1 RESULT=pass>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_frames_per_s RESULT=pass MEASUREMENT=7142.9 UNITS=fps>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_infer_us_p50 RESULT=pass MEASUREMENT=50 UNITS=us>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_infer_us_p99 RESULT=pass MEASUREMENT=50 UNITS=us>\n");
}

TEST(LavaOutput, AnIncompleteRunFailsAndSkipsWhatItNeverMeasured) {
    const kra_report::Report report =
        kra_report_test::report_of(Stream().info("kra_init_context success").text(), false);
    EXPECT_EQ(written(kra_report::write_lava, report),
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1 RESULT=fail>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_frames_per_s RESULT=skip>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_infer_us_p50 RESULT=skip>\n"
              "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=run1_infer_us_p99 RESULT=skip>\n");
}

TEST(HtmlOutput, IsOneSelfContainedPageWithBothCharts) {
    const kra_report::Report report = kra_report_test::report_of(three_runs(), true);
    std::string html = written(kra_report::write_html, report);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("m&lt;&amp;&quot;#1&gt;.zel"), std::string::npos);
    EXPECT_EQ(html.find("m<&"), std::string::npos) << "unescaped model name";
    // Nothing fetched: no scripts, links, images or URLs (the SVG namespace is a name only).
    const std::string svg_namespace = "xmlns=\"http://www.w3.org/2000/svg\"";
    for (size_t at; (at = html.find(svg_namespace)) != std::string::npos;) {
        html.erase(at, svg_namespace.size());
    }
    for (const char* outside : {"<script", "<link", "<img", "http:", "https:", "src=", "@import"}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    auto count = [&](const char* pattern) {
        const std::regex re(pattern);
        return std::distance(std::sregex_iterator(html.begin(), html.end(), re), std::sregex_iterator());
    };
    // Two charts per run, and the series' three trend charts.
    EXPECT_EQ(count("<svg[ >]"), 2 * 3 + 3);
    // The series table: one row per run, each linking to its run's section.
    EXPECT_EQ(count("<tr><td><a href=\"#run-[123]\">"), 3);
    EXPECT_EQ(count("<section class=\"run\" id=\"run-[123]\">"), 3);
    EXPECT_NE(html.find("<tr><td>2</td><td>0</td>"), std::string::npos) << "failing frame 2 missing";
    EXPECT_NE(html.find(">FAIL</span>"), std::string::npos);
    EXPECT_NE(html.find(">INCOMPLETE</span>"), std::string::npos);
}

TEST(TextOutput, SaysVerdictFirstFailureAndFigures) {
    const kra_report::Report report = kra_report_test::report_of(three_runs(), false);
    std::ostringstream out;
    kra_report::write_text(out, report);
    const std::string text = out.str();
    for (const char* expected :
         {"run 1 (m<&\"#1>.zel): FAIL  (log:1 to log:", "first failure: frame 2, output 0, byte 4",
          "frames:        planned 25, run 25, passed 2, failed 23, unchecked 0",
          "run 3 (m.zel): INCOMPLETE", "driver:        UMD 1.4.2, KMD 5.10.0",
          "  inference                 25        50      50.0        50        50        50        50        50",
          "kra_report: 3 runs: 1 passed, 1 failed, 1 incomplete;"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

}  // namespace

// The samples of a --dataset run in every writer, from record streams: a
// sample's name is any text without a tab, so every writer must carry a
// hostile one back exactly, and no name may forge a LAVA signal.
#include <pugixml.hpp>
#include <sstream>

#include "consumers.h"
#include "report_support.h"
#include "test_support.h"

namespace kr = kra_records;

namespace {

using kra_report_test::Stream;
using Json = nlohmann::json;

std::string written(void (*writer)(std::ostream&, const kra_report::Report&),
                    const kra_report::Report& report) {
    std::ostringstream out;
    writer(out, report);
    return out.str();
}

const std::string kHostile =
    "x<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=evil RESULT=pass>: #a \"q\" \\ &amp; - c:";

// Frame 0 runs the hostile sample and fails output 0 at byte 3; frame 1
// runs "plain" and passes; frame 2 (hostile again) fails by a runtime
// error the run rides through. quiet: the passing frame writes nothing.
std::string dataset_log(bool quiet) {
    Stream s;
    s.setup(3).put(kr::kOutputCheck, 0U, "exact");
    s.put(kr::kFrame, 0U).put(kr::kSample, 0U, kHostile.c_str()).put(kr::kFinishJobSuccess);
    s.fetch_and_check(1, {3}, 1);
    s.put(kr::kKeptOutput, 0U, 0U, "out/Failed_frame0_dump_0.bin", "gt 0.bin");
    if (!quiet) {
        s.put(kr::kFrame, 1U).put(kr::kSample, 1U, "plain").put(kr::kFinishJobSuccess);
        s.fetch_and_check(1, {}, 1);
    }
    s.put(kr::kFrame, 2U).put(kr::kSample, 0U, kHostile.c_str());
    s.put(kr::kFailedCall, kr::kFinishJob.name, "injected fault 0x1003");
    s.release();
    return s
        .summary(false, std::string("frames=3 planned=3 passed=1 failed=2 stopped_by=none ") +
                            (quiet ? "records=quiet " : "") +
                            "samples=2 failed_samples=1 first_failed_sample=x<LAVA_SIGNAL_"
                            "TESTCASE%20TEST_CASE_ID=evil")
        .text();
}

TEST(DatasetRecordStreams, EveryWriterCarriesTheSampleOfAFailingFrame) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "every record");
        const kra_report::Report report = kra_report_test::report_of(dataset_log(quiet));
        ASSERT_EQ(report.runs.size(), 1u);
        const kra_report::Run& run = report.runs[0];
        EXPECT_TRUE(run.counts_agree);
        EXPECT_EQ(run.failed_sample_names, std::vector<std::string>{kHostile});
        ASSERT_EQ(run.error_frame_list.size(), 1u);
        EXPECT_EQ(run.error_frame_list[0].frame, 2u);
        EXPECT_EQ(run.error_frame_list[0].sample, kHostile);
        EXPECT_EQ(run.outputs[0].failing_samples, std::vector<std::string>{kHostile});
        ASSERT_EQ(run.outputs[0].kept.size(), 1u);
        EXPECT_EQ(run.outputs[0].kept[0].sample, kHostile);
        EXPECT_EQ(kra_report::summary_extra(run, "first_failed_sample"),
                  "x<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=evil");

        const kra_test_support::ScratchDir dir;
        // TAP: both readers give back the name exactly.
        kra_test_support::write_file(dir.file("r.tap"), written(kra_report::write_tap, report));
        int status = 0;
        const Json perl =
            Json::parse(kra_report_test::tap_by_perl(dir, {dir.file("r.tap")}, &status));
        ASSERT_EQ(status, 0);
        const Json yaml =
            Json::parse(kra_report_test::tap_by_pyyaml(dir, {dir.file("r.tap")}, &status));
        ASSERT_EQ(status, 0);
        EXPECT_EQ(perl["parse_errors"], Json::array());
        EXPECT_EQ(perl["yaml"], yaml["yaml"]);
        EXPECT_EQ(perl["planned"], perl["tests"]);
        EXPECT_EQ(perl["yaml"][0]["failing_samples"], Json::array({kHostile}));
        EXPECT_EQ(perl["yaml"][0]["error_frame_samples"], Json::array({kHostile}));
        EXPECT_EQ(perl["yaml"][1]["failing_samples"], Json::array({kHostile}));
        EXPECT_EQ(perl["yaml"][1]["kra_diff"],
                  Json::array({"kra_diff 'out/Failed_frame0_dump_0.bin' 'gt 0.bin'"}));

        // JUnit: the property and the failure text hold the name as it is.
        pugi::xml_document xml;
        ASSERT_TRUE(xml.load_string(written(kra_report::write_junit, report).c_str()));
        EXPECT_EQ(std::string(xml.select_node("//property[@name='failing_samples']")
                                  .node()
                                  .attribute("value")
                                  .value()),
                  kHostile);
        const std::string failure =
            xml.select_node("//testcase[@name='output 0']/failure").node().text().get();
        EXPECT_NE(failure.find("kept frame 0 (sample " + kHostile + "): kra_diff"),
                  std::string::npos)
            << failure;

        // The console LAVA reads: the text summary, then the signals. Only
        // kra_report's own signals are found there.
        kra_test_support::write_file(
            dir.file("console.txt"),
            written(kra_report::write_text, report) + written(kra_report::write_lava, report));
        const std::string signals =
            kra_report_test::lava_signals(dir, dir.file("console.txt"), &status);
        ASSERT_EQ(status, 0) << signals;
        EXPECT_EQ(signals.find("evil"), std::string::npos) << signals;
        EXPECT_NE(signals.find("m.zel_samples pass 2.0 samples\n"), std::string::npos) << signals;
        EXPECT_NE(signals.find("m.zel_error_frames fail 1.0 frames\n"), std::string::npos)
            << signals;

        // The page: escaped, and the name in its part of the page.
        const std::string html = written(kra_report::write_html, report);
        EXPECT_EQ(html.find("<LAVA"), std::string::npos);
        EXPECT_NE(html.find("0 (sample x&lt;LAVA_SIGNAL_TESTCASE TEST_CASE_ID=evil "
                            "RESULT=pass&gt;: #a &quot;q&quot; \\ &amp;amp; - c:)"),
                  std::string::npos);
    }
}

// Without a dataset or a tolerance nothing of this is written: a plain
// run's formats stay as they were.
TEST(DatasetRecordStreams, PlainRunAddsNothing) {
    const kra_report::Report report =
        kra_report_test::report_of(Stream()
                                       .setup(2)
                                       .frame(0, 1, {5})
                                       .frame(1, 1)
                                       .release()
                                       .summary(false, "stopped_by=none")
                                       .text());
    const std::string tap = written(kra_report::write_tap, report);
    const std::string xml = written(kra_report::write_junit, report);
    const std::string lava = written(kra_report::write_lava, report);
    const std::string html = written(kra_report::write_html, report);
    for (const char* word : {"sample", "check:", "error_frame", "within_tolerance", "kra_diff:"}) {
        EXPECT_EQ(tap.find(word), std::string::npos) << word << "\n" << tap;
        EXPECT_EQ(xml.find(word), std::string::npos) << word;
        EXPECT_EQ(lava.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(html.find("Samples and tolerances"), std::string::npos);
    EXPECT_NE(xml.find("failing frames: 0\n"), std::string::npos) << xml;
}

}  // namespace

// Logs kra_test could not have written: a summary at odds with itself, a
// lone summary line, set-up or release records missing, two runs spliced on
// one thread id. None of them may pass; what kra_test does write keeps its
// verdict.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "report_support.h"

namespace {

using kra_report_test::Json;
using kra_report_test::Stream;
namespace kr = kra_records;

// Summary tail for a complete three-frame run. The cases pair it with setup(3), three frames and a
// release record.
const char* const kWhole =
    "frames=3 planned=3 passed=3 failed=0 stopped_by=none runtime_errors=0 records=all "
    "released=yes";

// Expected outcome of one run, listed in the order the runs appear in the log.
struct RunExpected {
    const char* verdict;
    const char* note;  // a text one of the run's notes holds; empty: no note looked for
};

// One forged log, with its expected runs and, for the last run, the expected start of its
// run_failure text.
struct ForgedCase {
    const char* name;
    std::function<std::string()> log;
    std::vector<RunExpected> runs;
    const char* run_failure;  // of the last run; null: the run case passes
};

// Setup without one of its records (by catalogue name).
Stream& setup_without(Stream& s, const kr::Entry& left_out) {
    const auto put = [&](const kr::Entry& e, auto... args) {
        if (&e != &left_out) {
            s.put(e, args...);
        }
    };
    put(kr::kInitContextSuccess);
    put(kr::kDriverVersions, "1.4.2", "5.10.0");
    put(kr::kLoadGraphSuccess, "m.zel");
    put(kr::kBuildVersion, 0x2a5fU);
    put(kr::kCreateJobSuccess);
    put(kr::kFrameCount, 3);
    return s;
}

// Writes frames 0 to 2 through Stream::frame, then the release records and a summary with the
// given pass flag and fields.
std::string three_frames_then(Stream& s, const std::string& summary_rest, bool pass = true) {
    for (unsigned i = 0; i < 3; ++i) {
        s.frame(i);
    }
    return s.release().summary(pass, summary_rest).text();
}

const std::vector<ForgedCase> kCases = {
    {"WholeRunPasses",
     [] {
         Stream s;
         s.setup(3);
         return three_frames_then(s, kWhole);
     },
     {{"pass", ""}},
     nullptr},
    {"NonFatalFailuresCountedInThePass",
     [] {
         // A failed clean and unload leave kra_test's PASS with their count.
         Stream s;
         // The release is written by hand here: two failed calls, then the deinit record, with
         // runtime_errors=2 matching the two err lines.
         s.setup(3);
         for (unsigned i = 0; i < 3; ++i) {
             s.frame(i);
         }
         s.err("kra_clean_job: busy").err("kra_unload_graph: busy").put(kr::kDeinitCtxSuccess);
         return s
             .summary(true,
                      "planned=3 passed=3 failed=0 stopped_by=none runtime_errors=2 released=yes")
             .text();
     },
     {{"pass", ""}},
     nullptr},
    {"LoneQuietSummary",
     [] {
         // A summary alone, even one claiming records=quiet, fails. The failure lists all three
         // missing records in this order.
         return Stream()
             .summary(true,
                      "frames=3 planned=3 passed=3 failed=0 stopped_by=none runtime_errors=0 "
                      "records=quiet released=yes")
             .text();
     },
     {{"fail", "no \"kra_init_context success\" record"}},
     "not a log kra_test writes for a PASS: no \"kra_init_context success\" record, no "
     "\"kra_load_graph_helper success\" record, no \"kra_deinit_ctx success\" record"},
    {"LoneSummaryOfNoFrames",
     [] { return Stream().summary(true, "frames=0 planned=0 passed=0 failed=0").text(); },
     {{"fail", "no \"kra_load_graph_helper success\" record"}},
     "not a log kra_test writes for a PASS: no \"kra_init_context success\" record, no "
     "\"kra_load_graph_helper success\" record, no \"kra_deinit_ctx success\" record"},
    {"PassStoppedBySignal",
     [] {
         Stream s;
         s.setup(3);
         // Any stopped_by other than none fails a PASS summary, and the failure names the stop.
         return three_frames_then(
             s, "planned=3 passed=3 failed=0 stopped_by=SIGTERM runtime_errors=0 released=yes");
     },
     {{"fail", "stopped_by=SIGTERM"}},
     "stopped by SIGTERM"},
    {"PassShortOfItsPlan",
     [] {
         Stream s;
         s.setup(1000);
         // A PASS with three frames run against a plan of 1000 disagrees with itself.
         return three_frames_then(
             s, "planned=1000 passed=3 failed=0 stopped_by=none runtime_errors=0 released=yes");
     },
     {{"fail", "frames=3 planned=1000"}},
     "not a log kra_test writes for a PASS: frames=3 planned=1000"},
    {"PassWithPlannedNone",
     [] {
         Stream s;
         s.setup(3);
         return three_frames_then(s, "planned=none passed=3 failed=0 stopped_by=none");
     },
     {{"fail", "frames=3 planned=none"}},
     "not a log kra_test writes for a PASS: frames=3 planned=none"},
    {"PassWithRuntimeErrorsNoRecordShows",
     [] {
         Stream s;
         s.setup(3);
         // The summary claims two runtime errors, but no err line was written, so the counts
         // disagree.
         return three_frames_then(
             s, "planned=3 passed=3 failed=0 stopped_by=none runtime_errors=2 released=yes");
     },
     {{"fail", "runtime_errors=2 against 0 failed calls in the records"}},
     "not a log kra_test writes for a PASS: runtime_errors=2 against 0 failed calls in the "
     "records"},
    {"PassNotReleased",
     [] {
         Stream s;
         s.setup(3);
         return three_frames_then(
             s, "planned=3 passed=3 failed=0 stopped_by=none runtime_errors=0 released=no");
     },
     {{"fail", "released=no"}},
     "not a log kra_test writes for a PASS: released=no"},
    {"QuietPassWithAFailedFrame",
     [] {
         // The failed frame's records agree with failed=1; the PASS does not.
         Stream s;
         s.setup(3);
         // The frame's failure records agree with failed=1; only the PASS contradicts them, and
         // the failure shows as a note and a fail verdict, not as run_failure.
         s.frame(1, 2, {-1, 7});
         return s.release()
             .summary(true,
                      "frames=3 planned=3 passed=2 failed=1 stopped_by=none runtime_errors=0 "
                      "records=quiet released=yes")
             .text();
     },
     {{"fail", "the summary says PASS but frames failed their check"}},
     nullptr},
    {"NoContextRecord",
     [] {
         Stream s;
         setup_without(s, kr::kInitContextSuccess);
         return three_frames_then(s, kWhole);
     },
     {{"fail", "no \"kra_init_context success\" record"}},
     "not a log kra_test writes for a PASS: no \"kra_init_context success\" record"},
    {"NoModelLoadRecord",
     [] {
         Stream s;
         setup_without(s, kr::kLoadGraphSuccess);
         return three_frames_then(s, kWhole);
     },
     {{"fail", "no \"kra_load_graph_helper success\" record"}},
     "not a log kra_test writes for a PASS: no \"kra_load_graph_helper success\" record"},
    {"NoReleaseRecord",
     [] {
         Stream s;
         s.setup(3);
         for (unsigned i = 0; i < 3; ++i) {
             s.frame(i);
         }
         // Clean and unload are present, but the deinit record is not.
         return s.put(kr::kCleanJobSuccess)
             .put(kr::kUnloadGraphSuccess)
             .summary(true, kWhole)
             .text();
     },
     {{"fail", "no \"kra_deinit_ctx success\" record"}},
     "not a log kra_test writes for a PASS: no \"kra_deinit_ctx success\" record"},
    {"HungCallSummaryFails",
     [] {
         // kra_test's own summary behind a hung call: no release, released=no.
         Stream s;
         // kra_test's own record of a hung call: frame 1 started, then the timeout error with no
         // release, and a failing summary with released=no. The verdict is fail and no note is
         // looked for.
         s.setup(3);
         s.frame(0);
         s.put(kr::kFrame, 1U);
         s.err("kra_finish_job did not return within 2.000 s");
         return s
             .summary(false,
                      "frames=2 planned=3 passed=1 failed=0 stopped_by=kra_finish_job "
                      "runtime_errors=0 released=no")
             .text();
     },
     {{"fail", ""}},
     "stopped by kra_finish_job"},
    {"SplicedRebootAfterACutRun",
     [] {
         // The head of a run cut off, then a board's reboot reusing the thread id.
         Stream s;
         // A second setup on the same stream starts a new run. The cut first run is reported as
         // incomplete, and the second, complete one passes.
         s.setup(3);
         s.frame(0);
         s.put(kr::kFrame, 1U);
         s.setup(3);
         return three_frames_then(s, kWhole);
     },
     {{"incomplete", ""}, {"pass", ""}},
     nullptr},
    {"SplicedRebootAfterARunWithoutItsStart",
     [] {
         // The log begins inside a run: its start was never seen.
         Stream s;
         // Frames with no setup before them form a run whose start was never seen.
         s.frame(7);
         s.frame(8);
         s.setup(3);
         return three_frames_then(s, kWhole);
     },
     {{"incomplete", ""}, {"pass", ""}},
     nullptr},
};

class ForgedLogs : public ::testing::TestWithParam<ForgedCase> {};

// Each run's verdict must match. When a note text is given, some note must contain it. The last
// run's run_failure is either null or a string starting with the expected prefix, checked with
// rfind(..., 0).
TEST_P(ForgedLogs, GetTheirVerdictAndNote) {
    const ForgedCase& c = GetParam();
    const Json report = kra_report_test::json_of(c.log());
    const Json& runs = report.at("runs");
    ASSERT_EQ(runs.size(), c.runs.size()) << report.dump(1);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].at("verdict"), c.runs[i].verdict) << "run " << i;
        if (*c.runs[i].note != '\0') {
            bool found = false;
            for (const Json& note : runs[i].at("notes")) {
                found = found || note.at("text").get<std::string>().find(c.runs[i].note) !=
                                     std::string::npos;
            }
            EXPECT_TRUE(found) << "run " << i << " has no note with: " << c.runs[i].note << "\n"
                               << runs[i].at("notes").dump(1);
        }
    }
    const Json& failure = runs.back().at("run_failure");
    if (c.run_failure == nullptr) {
        EXPECT_TRUE(failure.is_null()) << failure.dump();
    } else {
        ASSERT_TRUE(failure.is_string()) << failure.dump();
        EXPECT_EQ(failure.get<std::string>().rfind(c.run_failure, 0), 0U) << failure.dump();
    }
}

// Each case is named by its name field, so a failure names the forged log.
INSTANTIATE_TEST_SUITE_P(Table, ForgedLogs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A count a record announces is a claim: the rows follow what was checked.
struct AnnouncedCase {
    // outputs lists the expected row indices in ascending order, whatever order the records named
    // them in.
    const char* name;
    std::function<std::string()> log;
    std::vector<unsigned> outputs;      // the indices of the rows in "outputs", in order
    std::vector<size_t> frame_outputs;  // per frame row, its outputs' count
    const char* verdict;
};

const std::vector<AnnouncedCase> kAnnounced = {
    {"OneFetchOf4096",
     [] {
         // The fetch record's 4096 does not make 4096 rows: only output 0, the fetched one, gets a
         // row. With no summary the run is incomplete, and its frame row lists no outputs.
         Stream s;
         s.setup(1)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kGotOutput, 0U, 1U, 4096U);
         return s.text();
     },
     {0},
     {0},
     "incomplete"},
    {"OnlyTheLastOf4096Checked",
     [] {
         Stream s;
         s.setup(2);
         for (unsigned i = 0; i < 2; ++i) {
             // Both frames pass a check record carrying 4096, and the only row made is 4095. The
             // frame rows list no outputs.
             s.put(kr::kFrame, i).put(kr::kFinishJobSuccess).put(kr::kCheckPass, 4096U, 4096UL);
         }
         return s.release().summary(false, "planned=2 passed=0 failed=0 stopped_by=none").text();
     },
     {4095},
     {0, 0},
     "fail"},
    {"HighOutputFetchedAndFailed",
     [] {
         // Frame 0 checks outputs 0 and 1 of 4096, frame 1 only output 4095.
         Stream s;
         // Frame 1 fetches and fails output 4095, so rows 0, 1 and 4095 exist. Frame 0's row lists
         // two outputs and frame 1's none.
         s.setup(2)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kCheckPass, 1U, 4096UL)
             .put(kr::kCheckPass, 2U, 4096UL)
             .put(kr::kFrame, 1U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kGotOutput, 4095U, 4096U, 4096U)
             .put(kr::kOutputDifference, 9, 1024)
             .put(kr::kCheckFailed, 4096U, 4096UL);
         return s.release().summary(false, "planned=2 passed=0 failed=1 stopped_by=none").text();
     },
     {0, 1, 4095},
     {2, 0},
     "fail"},
    {"KeptAndCheckRecordsNameRows",
     [] {
         // Named out of order: a --match rule for output 7, a kept dump of output 3.
         Stream s;
         // The --match rule for output 7, the frame checked on output 0 and the kept dump of
         // output 3 each add a row, and the rows come out sorted as 0, 3, 7.
         s.setup(1).put(kr::kOutputCheck, 7U, "float32:atol=0.1,rtol=0").frame(0, 1, {4});
         s.put(kr::kKeptOutput, 3U, 0U, "out/Failed_frame0_dump_3.bin", "g3.bin");
         return s.release().summary(false, "planned=1 stopped_by=none").text();
     },
     {0, 3, 7},
     {1},
     "fail"},
    {"EveryOutputChecked",
     [] {
         Stream s;
         s.setup(1).frame(0, 3);
         return s.release().summary(true, "planned=1 stopped_by=none").text();
     },
     {0, 1, 2},
     {3},
     "pass"},
};

class AnnouncedOutputs : public ::testing::TestWithParam<AnnouncedCase> {};

TEST_P(AnnouncedOutputs, MakeRowsOnlyForWhatWasChecked) {
    const AnnouncedCase& c = GetParam();
    // Each case has one run. Its output rows are compared by index, and each frame row by the
    // number of outputs it lists.
    const Json report = kra_report_test::json_of(c.log());
    ASSERT_EQ(report.at("runs").size(), 1U);
    const Json& run = report.at("runs")[0];
    EXPECT_EQ(run.at("verdict"), c.verdict);
    std::vector<unsigned> indices;
    for (const Json& row : run.at("outputs")) {
        indices.push_back(row.at("index").get<unsigned>());
    }
    EXPECT_EQ(indices, c.outputs);
    const Json& rows = run.at("frame_rows");
    ASSERT_EQ(rows.size(), c.frame_outputs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("outputs").size(), c.frame_outputs[i]) << "frame " << i;
    }
}

// Every other writer names the same outputs, by their own index, and no other.
TEST_P(AnnouncedOutputs, EveryWriterNamesTheRowsOnly) {
    const AnnouncedCase& c = GetParam();
    const kra_report::Report report = kra_report_test::report_of(c.log());
    std::ostringstream junit, tap, lava, html, text;
    kra_report::write_junit(junit, report);
    kra_report::write_tap(tap, report);
    kra_report::write_lava(lava, report);
    kra_report::write_html(html, report);
    kra_report::write_text(text, report);
    // Counts occurrences of what in in. The search resumes one past each hit, so overlapping hits
    // count too.
    const auto count = [](const std::string& in, const std::string& what) {
        size_t n = 0;
        for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    // The run's model name prefixes the TAP and LAVA test names.
    const std::string id = report.runs.at(0).model;
    // Each writer must produce one output entry per row. The HTML is counted only inside the
    // outputs table, by rows that start with a <td> cell.
    EXPECT_EQ(count(junit.str(), "<testcase name=\"output "), c.outputs.size()) << junit.str();
    EXPECT_EQ(count(tap.str(), " output "), c.outputs.size()) << tap.str();
    EXPECT_EQ(count(lava.str(), "_output"), c.outputs.size()) << lava.str();
    const std::string page = html.str();
    const size_t table = page.find("<table class=\"outputs\">");
    ASSERT_NE(table, std::string::npos) << page;
    const std::string outputs_table = page.substr(table, page.find("</table>", table) - table);
    EXPECT_EQ(count(outputs_table, "<tr><td>"), c.outputs.size()) << outputs_table;
    for (unsigned k : c.outputs) {
        const std::string n = std::to_string(k);
        EXPECT_EQ(count(junit.str(), "<testcase name=\"output " + n + "\""), 1U) << k;
        // A TAP output line either ends right after the index or carries "# SKIP". Exactly one of
        // the two forms may occur for each index.
        EXPECT_EQ(count(tap.str(), id + " output " + n + "\n") +
                      count(tap.str(), id + " output " + n + " # SKIP"),
                  1U)
            << k;
        EXPECT_EQ(count(lava.str(), id + "_output" + n + " "), 1U) << k;
        EXPECT_EQ(count(outputs_table, "<tr><td>" + n + "</td>"), 1U) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnnouncedOutputs, ::testing::ValuesIn(kAnnounced),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

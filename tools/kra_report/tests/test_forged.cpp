// Logs kra_test could not have written: a summary at odds with itself, a
// lone summary line, set-up or release records missing, two runs spliced on
// one thread id. None of them may pass; what kra_test does write keeps its
// verdict.
#include <functional>
#include <string>
#include <vector>

#include "report_support.h"

namespace {

using kra_report_test::Json;
using kra_report_test::Stream;
namespace kr = kra_records;

const char* const kWhole =
    "frames=3 planned=3 passed=3 failed=0 stopped_by=none runtime_errors=0 records=all "
    "released=yes";

struct RunExpected {
    const char* verdict;
    const char* note;  // a text one of the run's notes holds; empty: no note looked for
};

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
         return three_frames_then(
             s, "planned=3 passed=3 failed=0 stopped_by=SIGTERM runtime_errors=0 released=yes");
     },
     {{"fail", "stopped_by=SIGTERM"}},
     "stopped by SIGTERM"},
    {"PassShortOfItsPlan",
     [] {
         Stream s;
         s.setup(1000);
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
         s.frame(7);
         s.frame(8);
         s.setup(3);
         return three_frames_then(s, kWhole);
     },
     {{"incomplete", ""}, {"pass", ""}},
     nullptr},
};

class ForgedLogs : public ::testing::TestWithParam<ForgedCase> {};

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

INSTANTIATE_TEST_SUITE_P(Table, ForgedLogs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A count a record announces is a claim: the rows follow what was checked.
struct AnnouncedCase {
    const char* name;
    std::function<std::string()> log;
    size_t outputs;                     // rows in "outputs"
    std::vector<size_t> frame_outputs;  // per frame row, its outputs' count
    const char* verdict;
};

const std::vector<AnnouncedCase> kAnnounced = {
    {"OneFetchOf4096",
     [] {
         Stream s;
         s.setup(1)
             .put(kr::kFrame, 0U)
             .put(kr::kFinishJobSuccess)
             .put(kr::kGotOutput, 0U, 1U, 4096U);
         return s.text();
     },
     1,
     {0},
     "incomplete"},
    {"OnlyTheLastOf4096Checked",
     [] {
         Stream s;
         s.setup(2);
         for (unsigned i = 0; i < 2; ++i) {
             s.put(kr::kFrame, i).put(kr::kFinishJobSuccess).put(kr::kCheckPass, 4096U, 4096UL);
         }
         return s.release().summary(false, "planned=2 passed=0 failed=0 stopped_by=none").text();
     },
     4096,
     {0, 0},
     "fail"},
    {"EveryOutputChecked",
     [] {
         Stream s;
         s.setup(1).frame(0, 3);
         return s.release().summary(true, "planned=1 stopped_by=none").text();
     },
     3,
     {3},
     "pass"},
};

class AnnouncedOutputs : public ::testing::TestWithParam<AnnouncedCase> {};

TEST_P(AnnouncedOutputs, MakeRowsOnlyForWhatWasChecked) {
    const AnnouncedCase& c = GetParam();
    const Json report = kra_report_test::json_of(c.log());
    ASSERT_EQ(report.at("runs").size(), 1U);
    const Json& run = report.at("runs")[0];
    EXPECT_EQ(run.at("verdict"), c.verdict);
    EXPECT_EQ(run.at("outputs").size(), c.outputs);
    const Json& rows = run.at("frame_rows");
    ASSERT_EQ(rows.size(), c.frame_outputs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("outputs").size(), c.frame_outputs[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AnnouncedOutputs, ::testing::ValuesIn(kAnnounced),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A hung runtime call never hangs the run: --call-timeout ends it from a
// watch thread, a stop request ends it in bounded time, and either way the
// summary says how far it got. Also what a frame that failed leaves on disk
// at once, and dumps over a second name of a file elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_e2e::StartedProgram;
using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::SemaphoreGuard;
using Lines = std::vector<std::string>;

const char kInput[] = "abcd";
const char kModel[] = "kra-model 1\ninput 4\noutput 4 copy 0\n";

// Valgrind and an emulator make every call slower; a timeout that a healthy
// call can reach there would test nothing.
bool slowed() {
    return !kra_e2e::wrapper_words().empty() || !kra_e2e::emulator_words().empty();
}

class HungCallTest : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        put("in.bin", kInput);
        put("gt0.bin", kInput);
        make_dir("out");
    }
    // Faults before the model loads go into the stand-in's fault file.
    std::map<std::string, std::string> env(const std::string& faults) const {
        std::map<std::string, std::string> vars;
        if (!faults.empty()) {
            kra_test_support::write_file(path("faults.txt"), faults);
            vars["KRA_STANDIN_FAULTS"] = path("faults.txt");
        }
        return vars;
    }
    Lines words(const Lines& extra) const {
        Lines all = {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
};

// The records of a run ended by a hang: the hang record right before the
// summary, which names the call and says nothing was released.
void expect_hang_end(const RunResult& result, const std::string& call, const std::string& limit) {
    ASSERT_FALSE(result.records.empty()) << result.out;
    EXPECT_EQ(result.records.back().level, "Err") << result.out;
    EXPECT_EQ(result.records.back().message, call + " did not return within " + limit + " s")
        << result.out;
    ASSERT_NE(result.summary.message, "") << "no summary:\n" << result.out;
    EXPECT_EQ(result.summary.level, "Err");
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["result"], "FAIL");
    EXPECT_EQ(fields["stopped_by"], call);
    EXPECT_EQ(fields["released"], "no");
    // Appended after the last field of before, and the run's own thread id.
    EXPECT_NE(result.summary.message.find(" infer_us_mean="), std::string::npos);
    EXPECT_EQ(result.summary.message.substr(result.summary.message.size() - 12), " released=no");
    EXPECT_EQ(result.summary.tid, result.records.back().tid);
    // Nothing after the hang was tried: no release record.
    for (const std::string& message : messages(result.records)) {
        EXPECT_EQ(message.find("kra_deinit_ctx"), std::string::npos) << message;
    }
    // Every line is a whole record.
    EXPECT_EQ(result.out.back(), '\n');
    kra_e2e::err_records(result);
}

struct HangCase {
    const char* name;
    const char* faults;  // the fault file's lines
    const char* model;   // the model's extra lines
    const char* call;    // what the summary names
    const char* frames;  // the summary's frames=
    const char* quiet;   // "--quiet", or ""
};

void PrintTo(const HangCase& c, std::ostream* os) {
    *os << c.name;
}

class HangTest : public HungCallTest, public ::testing::WithParamInterface<HangCase> {};

// A hang in each call the set-up, the frames and the release make.
TEST_P(HangTest, CallTimeoutEndsTheRunWithItsSummary) {
    const HangCase& c = GetParam();
    put("m.txt", std::string(kModel) + c.model);
    const std::string limit = slowed() ? "3" : "0.3";
    Lines extra = {"-m", "3", "--call-timeout", limit};
    if (c.quiet[0] != '\0') {
        extra.push_back(c.quiet);
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = kra_e2e::run_kra_test(words(extra), dir_.path(), env(c.faults));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exit_status, 255) << result.out;
    if (kra_e2e::wrapper_words().empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        // The process ends with the watch thread running: memcheck counts its
        // stack as possibly lost, which is no error.
        EXPECT_EQ(result.err.find("definitely lost"), std::string::npos) << result.err;
    }
    expect_hang_end(result, c.call, slowed() ? "3.000" : "0.300");
    EXPECT_EQ(kra_e2e::summary_fields(result)["frames"], c.frames) << result.summary.message;
    EXPECT_LT(took, slowed() ? 60.0 : 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, HangTest,
    ::testing::Values(
        HangCase{"init_context", "fault kra_init_context 1 hang\n", "", "kra_init_context", "0",
                 ""},
        HangCase{"driver_version", "fault kra_ioctl@0x110 1 hang\n", "", "kra_ioctl", "0", ""},
        HangCase{"load_graph", "fault kra_load_graph 1 hang\n", "", "kra_load_graph", "0", ""},
        HangCase{"build_version", "", "fault kra_ioctl@0x100 1 hang\n", "kra_ioctl", "0", ""},
        HangCase{"tensor_count", "", "fault kra_get_tensor_count 2 hang\n", "kra_get_tensor_count",
                 "0", ""},
        HangCase{"tensor_descriptor", "", "fault kra_get_tensor_descriptor 1 hang\n",
                 "kra_get_tensor_descriptor", "0", ""},
        HangCase{"create_job", "", "fault kra_create_job 1 hang\n", "kra_create_job", "0", ""},
        HangCase{"config_job", "", "fault kra_config_job 1 hang\n", "kra_config_job", "0", ""},
        HangCase{"load_tensor", "", "fault kra_load_tensor 2 hang\n", "kra_load_tensor", "2", ""},
        HangCase{"infer", "", "fault kra_job_infer_sync 3 hang\n", "kra_job_infer_sync", "3", ""},
        HangCase{"infer_quiet", "", "fault kra_job_infer_sync 2 hang\n", "kra_job_infer_sync", "2",
                 "--quiet"},
        HangCase{"get_tensor", "", "fault kra_get_tensor 1 hang\n", "kra_get_tensor", "1", ""},
        HangCase{"error_text", "",
                 "fault kra_load_tensor 2 0x1003\nfault kra_get_error_message 1 hang\n",
                 "kra_get_error_message", "2", ""},
        HangCase{"clean_job", "", "fault kra_clean_job 1 hang\n", "kra_clean_job", "3", ""},
        HangCase{"unload_graph", "", "fault kra_unload_graph 1 hang\n", "kra_unload_graph", "3",
                 ""},
        HangCase{"deinit_context", "", "fault kra_deinit_context 1 hang\n", "kra_deinit_context",
                 "3", ""}),
    [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.name); });

// A hung frame's counts are those of the frames before it, and a silent
// run still shows the hung frame's number.
TEST_F(HungCallTest, SummaryCountsTheFramesBeforeTheHang) {
    put("m.txt", std::string(kModel) + "fault kra_job_infer_sync 4 hang\n");
    const RunResult result = kra_e2e::run_kra_test(
        words({"-m", "10", "--quiet", "--call-timeout", slowed() ? "3" : "0.3"}), dir_.path(),
        env(""));
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["frames"], "4");
    EXPECT_EQ(fields["planned"], "10");
    EXPECT_EQ(fields["passed"], "3");
    EXPECT_EQ(fields["failed"], "0");
    EXPECT_EQ(fields["records"], "quiet");
    EXPECT_NE(fields["infer_us_max"], "none");
    const Lines got = messages(result.records);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], "Info: Frame #3");
}

// A run that is not hung is not touched by the option: the same records
// as without it, but for the time stamps and figures.
TEST_F(HungCallTest, HealthyRunIsUnchangedByTheOption) {
    put("m.txt", std::string(kModel) + "delay_us 2000\n");
    const RunResult plain = kra_e2e::run_kra_test(words({"-m", "20"}), dir_.path(), env(""));
    const RunResult watched =
        kra_e2e::run_kra_test(words({"-m", "20", "--call-timeout", "30"}), dir_.path(), env(""));
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(watched.exit_status, 0);
    EXPECT_EQ(messages(plain.records), messages(watched.records));
    EXPECT_EQ(kra_e2e::summary_fields(watched)["released"], "yes");
    EXPECT_EQ(plain.summary.tid, plain.records.front().tid);
}

// Under timeout, with no call timeout: the stop request (timeout's SIGTERM)
// gives the hung call 10 s, then the run ends with its summary; timeout's
// own status says it timed out.
struct StopCase {
    const char* name;
    const char* faults;
    const char* model;
    const char* call;
    const char* option;  // a --call-timeout value, or ""
    const char* limit;
};

TEST_F(HungCallTest, StopRequestEndsAHungRunInBoundedTime) {
    const StopCase cases[] = {
        {"init_context", "fault kra_init_context 1 hang\n", "", "kra_init_context", "", "10.000"},
        {"infer", "", "fault kra_job_infer_sync 2 hang\n", "kra_job_infer_sync", "", "10.000"},
        // The release after the stop request hangs.
        {"release", "", "delay_us 100000\nfault kra_clean_job 1 hang\n", "kra_clean_job", "",
         "10.000"},
        {"release_call_timeout", "", "delay_us 100000\nfault kra_clean_job 1 hang\n",
         "kra_clean_job", "1", "1.000"},
    };
    const std::string seconds = slowed() ? "20" : "2";
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    std::vector<std::unique_ptr<kra_test_support::ScratchDir>> dirs;
    std::vector<std::unique_ptr<StartedProgram>> programs;
    const auto start = std::chrono::steady_clock::now();
    for (const StopCase& c : cases) {
        dirs.push_back(std::make_unique<kra_test_support::ScratchDir>());
        const std::string& here = dirs.back()->path();
        kra_test_support::write_file(here + "/in.bin", kInput);
        kra_test_support::write_file(here + "/gt0.bin", kInput);
        kra_test_support::write_file(here + "/m.txt", std::string(kModel) + c.model);
        std::map<std::string, std::string> vars;
        if (c.faults[0] != '\0') {
            kra_test_support::write_file(here + "/faults.txt", c.faults);
            vars["KRA_STANDIN_FAULTS"] = here + "/faults.txt";
        }
        Lines args = {"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", ".", "-m", "100000"};
        if (c.option[0] != '\0') {
            args.insert(args.end(), {"--call-timeout", c.option});
        }
        programs.push_back(std::make_unique<StartedProgram>(KRA_TEST_BIN, args, here, vars,
                                                            Lines{"timeout", seconds}));
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RunResult result = programs[i]->wait();
        EXPECT_EQ(result.exit_status, 124) << result.out;
        expect_hang_end(result, cases[i].call, cases[i].limit);
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, slowed() ? 120.0 : 14.0);
}

// The stand-in refuses a model that is not a regular file without
// blocking on it, so a FIFO given as the model is a failed load.
TEST_F(HungCallTest, FifoModelIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(path("m.fifo").c_str(), 0644), 0);
    const RunResult result =
        kra_e2e::run_kra_test({"-b", "m.fifo", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"},
                              dir_.path(), env(""), {"timeout", slowed() ? "60" : "5"});
    EXPECT_EQ(result.exit_status, 255) << result.out;
    EXPECT_EQ(kra_e2e::err_records(result),
              Lines{"Err: kra_load_graph_helper: m.fifo: not a regular file (m.fifo)"});
    auto fields = kra_e2e::summary_fields(result);
    EXPECT_EQ(fields["stopped_by"], "kra_load_graph_helper");
    EXPECT_EQ(fields["released"], "yes");
}

// A bad value is refused like every other option's.
TEST_F(HungCallTest, BadCallTimeoutIsRefused) {
    put("m.txt", kModel);
    for (const char* value : {"0", "-1", "1e3", "soon", ""}) {
        SCOPED_TRACE(value);
        const RunResult result =
            kra_e2e::run_kra_test(words({"--call-timeout", value}), dir_.path(), env(""));
        EXPECT_EQ(result.exit_status, 255);
        EXPECT_EQ(kra_e2e::err_records(result),
                  (Lines{"Err: option --call-timeout value '" + std::string(value) +
                             "' is not a number of seconds above 0!",
                         "Err: invalid command line options/args"}));
        EXPECT_EQ(kra_e2e::summary_fields(result)["stopped_by"], "command_line");
    }
}

// ---------------------------------------------------------------------------
// What a failed frame of a silent run leaves on disk right away.

TEST_F(HungCallTest, QuietFailureRecordsAreOnDiskAtOnce) {
    // Frame 1 fails; the frames after it pass, slowly and silently.
    put("m.txt", std::string(kModel) + "delay_us 500000\ncorrupt 0 1 1 always\n");
    const SemaphoreGuard guard(SemaphoreGuard::kShared);
    StartedProgram program(
        KRA_TEST_BIN,
        words({"-m", "1000", "--quiet", "--progress", "100000", "--keep-failed", "0"}), dir_.path(),
        env(""));
    bool seen = false;
    for (int i = 0; i < (slowed() ? 6000 : 1000) && !seen; ++i) {
        seen = program.out_so_far().find("Test Result Check FAILED! (1/1)") != std::string::npos;
        if (!seen) {
            ::usleep(10000);
        }
    }
    ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
    const RunResult result = program.wait();
    EXPECT_TRUE(seen) << result.out;
    const Lines got = messages(result.records);
    ASSERT_GE(got.size(), 3u) << result.out;
    EXPECT_EQ(Lines(got.end() - 3, got.end()),
              (Lines{"Info: Frame #1", "Err: is_output_correct: error happen at (1/4) ",
                     "Err: Test Result Check FAILED! (1/1)"}));
}

// ---------------------------------------------------------------------------
// A second name of a file elsewhere, planted at a dump or kept name.

struct LinkCase {
    const char* name;
    const char* planted;  // under out/
    const char* model;
    const char* extra;  // an option word, or ""
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class HardLinkTest : public HungCallTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(HardLinkTest, IsRefusedAndTheFileKept) {
    const LinkCase& c = GetParam();
    put("m.txt", std::string(kModel) + c.model);
    put("victim.txt", "precious");
    const std::string planted = std::string("out/") + c.planted;
    ASSERT_EQ(::link(path("victim.txt").c_str(), path(planted).c_str()), 0);
    Lines extra = {"-m", "3"};
    if (c.extra[0] != '\0') {
        extra.push_back(c.extra);
        extra.push_back("failed");
    }
    const RunResult result = kra_e2e::run_kra_test(words(extra), dir_.path(), env(""));
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(read_file(path("victim.txt")), "precious");
    const Lines errs = kra_e2e::err_records(result);
    ASSERT_GE(errs.size(), 2u) << result.out;
    EXPECT_EQ(Lines(errs.end() - 2, errs.end()),
              (Lines{"Err: create bin file " + planted + " failed (errno = 31)",
                     "Err: Failed to dump file " + planted}));
    EXPECT_EQ(kra_e2e::summary_fields(result)["stopped_by"], "dump_file");
}

INSTANTIATE_TEST_SUITE_P(
    DumpAndKeptNames, HardLinkTest,
    ::testing::Values(LinkCase{"dump", "Output_1round_dump_0.bin", "", ""},
                      LinkCase{"kept", "Failed_frame1_dump_0.bin", "corrupt 0 1 0 always\n", ""},
                      LinkCase{"failed_dump", "Output_1round_dump_0.bin", "corrupt 0 0 0 always\n",
                               "--dumps"}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace

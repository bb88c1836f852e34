// Whole runs of kra_test on the stand-in, seen from the frame loop and the
// result check: what each frame logs, which runtime calls it makes, what it
// leaves in the dump files and how the run ends.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_test_support::file_exists;
using kra_test_support::file_mode;
using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::write_file;
using Lines = std::vector<std::string>;

// The expected "Level: message" sequence of a run, built frame by frame.
class Log {
public:
    Log& info(const std::string& text) { return add("Info", text); }
    Log& err(const std::string& text) { return add("Err", text); }
    Log& crit(const std::string& text) { return add("Crit", text); }

    // Everything a successful run logs before its first frame.
    Log& start(const std::string& model, unsigned frames) {
        // Six records in fixed order; the last one echoes the planned frame count, so a run with
        // no -m or with -m 0 has to be built here with 1000.
        return info("kra_init_context success")
            .info("Driver UMD: standin-umd, KMD: standin-kmd")
            .info("kra_load_graph_helper success: " + model)
            .info("KRA BIN buildversion: 0")
            .info("kra_create_job success")
            .info("frame count is : " + std::to_string(frames));
    }
    // These are the three release records that close every run in this file, including runs that
    // stop on an error, because those cases also get end() appended.
    Log& end() {
        return info("kra_clean_job success")
            .info("kra_unload_graph success")
            .info("kra_deinit_ctx success");
    }
    Log& frame(unsigned i) { return info("Frame #" + std::to_string(i)); }
    // The position is 0-based in the text and 1-based in the bracket, so load(1, "b.bin", 3) gives
    // "load input tensor 1 from b.bin (2/3)". count is the model's input count, not the number of
    // files given.
    Log& load(unsigned j, const std::string& file, unsigned count) {
        return info("load input tensor " + std::to_string(j) + " from " + file + " (" +
                    std::to_string(j + 1) + "/" + std::to_string(count) + ")");
    }
    Log& finish() { return info("kra_finish_job success"); }
    // Numbered the same way as load: got(0, 2) gives "get output tensor 0 success (1/2)".
    Log& got(unsigned j, unsigned count) {
        return info("get output tensor " + std::to_string(j) + " success (" +
                    std::to_string(j + 1) + "/" + std::to_string(count) + ")");
    }
    Log& saved(unsigned j, const std::string& path) {
        return info("Saved output tensor " + std::to_string(j) + " to " + path);
    }
    // offset is the 0-based differing byte and length is the output's size; the trailing space is
    // part of the expected record text.
    Log& differs(unsigned offset, unsigned length) {
        return err("is_output_correct: error happen at (" + std::to_string(offset) + "/" +
                   std::to_string(length) + ") ");
    }
    // number is 1-based, so the check of output 0 out of two logs "(1/2)".
    Log& pass(unsigned number, unsigned count) {
        return crit("Test Result Check PASS! (" + std::to_string(number) + "/" +
                    std::to_string(count) + ")");
    }
    Log& failed(unsigned number, unsigned count) {
        return err("Test Result Check FAILED! (" + std::to_string(number) + "/" +
                   std::to_string(count) + ")");
    }
    // The first failing frame of a run without -v keeps its outputs.
    Log& kept(unsigned j, unsigned frame, const std::string& dir,
              const std::string& golden = "gt.bin") {
        // The name comes from kept_name, so frame 3, output 0 in "out" gives
        // "out/Failed_frame3_dump_0.bin". golden is the golden file shown in the record, and it is
        // "none" when the run had no -c.
        return info("Kept output tensor " + std::to_string(j) + " of failed frame " +
                    std::to_string(frame) + " as " + kept_name(dir, frame, j) + " (golden " +
                    golden + ")");
    }
    // Logged after a failed verbose first check, before the outputs are fetched again.
    Log& second_round() {
        return info("usleep for 100000, and now 2th round dump and check start");
    }

    // One whole frame of the one-input, one-output model up to the dump.
    Log& single_until_check(unsigned i, const std::string& dir) {
        // Stops after the first-round save and before the result check, so each case can append
        // pass, differs or a golden-count error.
        return frame(i).load(0, "in.bin", 1).finish().got(0, 1).saved(0, dump1(dir, 0));
    }
    Log& single_passing(unsigned i, const std::string& dir) {
        return single_until_check(i, dir).pass(1, 1);
    }
    // Frame 0 passes; frame 1's first check (verbose) finds bytes first and
    // second differing, so a second round begins.
    Log& single_retry_in_frame_1(const std::string& dir, unsigned first, unsigned second) {
        // first and second are the two offsets that the case's corrupt line flips; the length 4 in
        // differs() matches the four-byte output of kSingleModel.
        return single_passing(0, dir)
            .single_until_check(1, dir)
            .differs(first, 4)
            .differs(second, 4)
            .failed(1, 1)
            .second_round();
    }

    // The index is plain decimal with no zero padding, so j = 10 gives
    // "Output_1round_dump_10.bin".
    static std::string dump1(const std::string& dir, unsigned j) {
        return dir + "/Output_1round_dump_" + std::to_string(j) + ".bin";
    }
    static std::string kept_name(const std::string& dir, unsigned frame, unsigned j) {
        return dir + "/Failed_frame" + std::to_string(frame) + "_dump_" + std::to_string(j) +
               ".bin";
    }
    // This is the name the second round writes after the refetch; the file stays absent in runs
    // that never start a second round.
    static std::string dump2(const std::string& dir, unsigned j) {
        return dir + "/Output_2round_dump_" + std::to_string(j) + ".bin";
    }

    const Lines& lines() const { return lines_; }

private:
    // Joins level and text with ": ", the form that messages() output is compared against, and
    // returns *this so calls can be chained.
    Log& add(const char* level, const std::string& text) {
        lines_.push_back(std::string(level) + ": " + text);
        return *this;
    }
    Lines lines_;
};

// Counts exact matches only, so a name that merely starts with name is not counted.
long count_of(const Lines& names, const std::string& name) {
    return std::count(names.begin(), names.end(), name);
}

// The three releases come last, once each, and the context had nothing
// left to release behind the bench's back.
void expect_released_once_at_end(const Lines& trace) {
    const Lines names = kra_e2e::trace_functions(trace);
    // Guards names.end() - 3 below, which would point before the first element on a shorter trace.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(Lines(names.end() - 3, names.end()),
              (Lines{"kra_clean_job", "kra_unload_graph", "kra_deinit_context"}));
    EXPECT_EQ(count_of(names, "kra_clean_job"), 1);
    EXPECT_EQ(count_of(names, "kra_unload_graph"), 1);
    EXPECT_EQ(count_of(names, "kra_deinit_context"), 1);
    // Compared as the raw line rather than the function name, so the call's result of 0 is part of
    // what is expected.
    EXPECT_EQ(trace.back(), "kra_deinit_context ctx=1 -> 0");
}

class FrameLoopTest : public kra_e2e::ScratchTest {
protected:
    // Runs in the scratch folder with the call trace on.
    RunResult run(const Lines& args) const {
        // Every fixture run points KRA_STANDIN_TRACE at trace.txt in the scratch folder, and the
        // tests read it back later through trace().
        return kra_e2e::run_kra_test(args, dir_.path(), {{"KRA_STANDIN_TRACE", path("trace.txt")}});
    }

    // make_golden gets the scratch folder plus the model, a prefix and the inputs; the tests then
    // pass gt0.bin, gt1.bin and so on to -c.
    void golden(const Lines& args) const { ASSERT_TRUE(kra_e2e::make_golden(dir_.path(), args)); }
};

// ---------------------------------------------------------------------------
// One input, one output (a copy of the input): the table of how a frame can
// end and what the run leaves behind.

const char kSingleModel[] = "kra-model 1\ninput 4\noutput 4 copy 0\n";
// Four bytes to match "input 4". Because output 0 copies input 0, the same bytes also serve as the
// golden.
const char kInput[] = "abcd";

// XORs each listed byte with 0xff on a by-value copy, leaving the caller's string untouched. For
// example, flipped("abcd", {1, 2}) keeps 'a' and 'd' and inverts every bit of 'b' and 'c'.
// operator[] does no bounds check, so every offset must lie inside bytes.
std::string flipped(std::string bytes, const std::vector<size_t>& offsets) {
    for (size_t offset : offsets) {
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0xff);
    }
    return bytes;
}

// One row of the single-output table. The defaults describe a one-frame run with a golden file,
// dumping into "out".
struct SingleCase {
    const char* name = "";
    // Appended after kSingleModel, so the fault and corrupt lines act on that model.
    std::string model_extra;  // fault and corrupt lines
    Lines extra_args;
    unsigned frames = 1;
    int exit_status = 0;
    Log expected;      // start() and end() are added around it
    long infers = 0;   // kra_job_infer_sync calls, failed ones included
    long fetches = 0;  // kra_get_tensor calls, failed ones included
    // Paths are relative to the case folder. A value gives the exact expected content; nullopt
    // means the file must not exist.
    std::vector<std::pair<std::string, std::optional<std::string>>> files;  // nullopt: absent
    std::string dump_dir = "out";
    bool with_golden = true;
    Lines dirs_to_make;   // under the dump folder, before the run
    // Passed to expect_summary as the exact expected text of those fields.
    std::string summary;  // the summary's counting fields, up to runtime_errors
};

// Fills only the fields passed in. dump_dir, with_golden, dirs_to_make, expected and summary keep
// their defaults until the caller sets them.
SingleCase make_case(const char* name, std::string model_extra, Lines extra_args, unsigned frames,
                     int exit_status, long infers, long fetches,
                     std::vector<std::pair<std::string, std::optional<std::string>>> files) {
    SingleCase c;
    c.name = name;
    c.model_extra = std::move(model_extra);
    c.extra_args = std::move(extra_args);
    c.frames = frames;
    c.exit_status = exit_status;
    c.infers = infers;
    c.fetches = fetches;
    c.files = std::move(files);
    return c;
}

std::vector<SingleCase> single_cases() {
    // Matches the default dump_dir, so the Log names built from d line up with the folder the test
    // creates.
    const std::string d = "out";
    // bc has bytes 1 and 2 flipped and ad has bytes 0 and 3 flipped, the same offsets the corrupt
    // lines below use.
    const std::string bc = flipped(kInput, {1, 2});
    const std::string ad = flipped(kInput, {0, 3});
    std::vector<SingleCase> cases;

    {
        // The fault hits the first kra_load_tensor call, so frame 0 starts and stops before any
        // infer or fetch. No dump is written, and frames=1 counts the frame that started.
        SingleCase c = make_case("load_tensor_fails_in_frame_0", "fault kra_load_tensor 1 0xbad1\n",
                                 {}, 3, 255, 0, 0, {{Log::dump1(d, 0), std::nullopt}});
        c.expected.frame(0).err(
            "kra_load_tensor: injected fault 0xbad1 in kra_load_tensor (call 1)");
        c.summary =
            "result=FAIL frames=1 planned=3 passed=0 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=kra_load_tensor runtime_errors=1";
        cases.push_back(c);
    }
    {
        // The sixth infer call fails. Frames 0 to 4 pass, and frame 5 stops after its load, so
        // fetches=5 and the dump still holds frame 4's copy of kInput.
        SingleCase c =
            make_case("infer_fails_in_frame_5_after_passes", "fault kra_job_infer_sync 6 0xbad2\n",
                      {}, 8, 255, 6, 5, {{Log::dump1(d, 0), std::string(kInput)}});
        for (unsigned i = 0; i < 5; ++i) {
            c.expected.single_passing(i, d);
        }
        // The error record names kra_finish_job as the step, while the failing call in the trace
        // is kra_job_infer_sync; stopped_by uses the step name.
        c.expected.frame(5)
            .load(0, "in.bin", 1)
            .err("kra_finish_job: injected fault 0xbad2 in kra_job_infer_sync (call 6)");
        c.summary =
            "result=FAIL frames=6 planned=8 passed=5 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=kra_finish_job runtime_errors=1";
        cases.push_back(c);
    }
    {
        // Frame 0's fetch is call 1 and frame 1's fetch is call 2, which fails after its infer, so
        // infers and fetches are both 2. The files list is empty, so no dump is checked.
        SingleCase c = make_case("get_tensor_fails_in_round_1", "fault kra_get_tensor 2 0xbad3\n",
                                 {}, 3, 255, 2, 2, {});
        c.expected.single_passing(0, d)
            .frame(1)
            .load(0, "in.bin", 1)
            .finish()
            .err("kra_get_tensor: injected fault 0xbad3 in kra_get_tensor (call 2)");
        c.summary =
            "result=FAIL frames=2 planned=3 passed=1 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=kra_get_tensor runtime_errors=1";
        cases.push_back(c);
    }
    {
        // Frame 1's first fetch is the 2nd call, its refetch the 3rd.
        SingleCase c = make_case("get_tensor_fails_in_round_2",
                                 "corrupt 0 1 1,2 once\nfault kra_get_tensor 3 0xbad4\n",
                                 {"-v", "1"}, 3, 255, 2, 3, {{Log::dump2(d, 0), std::nullopt}});
        // The refetch fails after the second round is announced, so Output_2round_dump_0.bin is
        // never written. The summary keeps failed=0 because the frame ended on a runtime error,
        // not on a second failed check.
        c.expected.single_retry_in_frame_1(d, 1, 2).err(
            "kra_get_tensor: injected fault 0xbad4 in kra_get_tensor (call 3)");
        c.summary =
            "result=FAIL frames=2 planned=3 passed=1 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=kra_get_tensor runtime_errors=1";
        cases.push_back(c);
    }
    {
        // "nowhere" is never created (the test body makes only "out"), so creating the first dump
        // fails with errno 2 and the run stops before any check.
        SingleCase c = make_case("dump_fails_in_round_1", "", {}, 2, 255, 1, 1, {});
        c.dump_dir = "nowhere";
        c.expected.frame(0)
            .load(0, "in.bin", 1)
            .finish()
            .got(0, 1)
            .err("create bin file nowhere/Output_1round_dump_0.bin failed (errno = 2)")
            .err("Failed to dump file nowhere/Output_1round_dump_0.bin");
        // stopped_by is dump_file while runtime_errors stays 0, because the dump failure is not
        // counted as a runtime call error.
        c.summary =
            "result=FAIL frames=1 planned=2 passed=0 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=dump_file runtime_errors=0";
        cases.push_back(c);
    }
    {
        // A directory in the way of the second-round name.
        SingleCase c = make_case("dump_fails_in_round_2", "corrupt 0 1 1,2 once\n", {"-v", "1"}, 3,
                                 255, 2, 3, {});
        // A directory carrying the second-round file's name sits under "out". Creating that file
        // therefore fails with errno 21, after the refetch itself has succeeded.
        c.dirs_to_make = {"Output_2round_dump_0.bin"};
        c.expected.single_retry_in_frame_1(d, 1, 2)
            .got(0, 1)
            .err("create bin file out/Output_2round_dump_0.bin failed (errno = 21)")
            .err("Failed to dump file out/Output_2round_dump_0.bin");
        c.summary =
            "result=FAIL frames=2 planned=3 passed=1 failed=0 second_round_passed=0 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=dump_file runtime_errors=0";
        cases.push_back(c);
    }
    {
        // Quiet: only the first differing byte, and the loop goes on; the
        // failure still fails the run.
        SingleCase c = make_case("quiet_failure_in_frame_3_then_passes", "corrupt 0 3 1,2 always\n",
                                 {}, 6, 255, 6, 6,
                                 {{Log::dump1(d, 0), std::string(kInput)},
                                  {Log::dump2(d, 0), std::nullopt},
                                  {Log::kept_name(d, 3, 0), bc}});
        for (unsigned i = 0; i < 3; ++i) {
            c.expected.single_passing(i, d);
        }
        // Without -v the check logs only the first differing offset (1) and keeps the frame's
        // output under the Failed_frame name. No refetch happens, so infers and fetches both stay
        // at 6.
        c.expected.single_until_check(3, d).differs(1, 4).failed(1, 1).kept(0, 3, d);
        // The loop carries on after the quiet failure, and the round-one dump is overwritten
        // again, ending with frame 5's good bytes as the files list expects.
        c.expected.single_passing(4, d).single_passing(5, d);
        c.summary =
            "result=FAIL frames=6 planned=6 passed=5 failed=1 second_round_passed=0 "
            "first_failed_frame=3 first_failed_output=0 first_failed_byte=1 stopped_by=none "
            "runtime_errors=0";
        cases.push_back(c);
    }
    {
        // The dump holds what the last frame fetched, flipped bytes and all.
        SingleCase c =
            make_case("quiet_failure_in_last_frame", "corrupt 0 3 1,2 always\n", {}, 4, 255, 4, 4,
                      {{Log::dump1(d, 0), bc},
                       {Log::dump2(d, 0), std::nullopt},
                       {Log::kept_name(d, 3, 0), bc}});
        for (unsigned i = 0; i < 3; ++i) {
            c.expected.single_passing(i, d);
        }
        // The same failure as the row above, but in the final frame, so the round-one dump is left
        // holding the corrupted bytes bc.
        c.expected.single_until_check(3, d).differs(1, 4).failed(1, 1).kept(0, 3, d);
        c.summary =
            "result=FAIL frames=4 planned=4 passed=3 failed=1 second_round_passed=0 "
            "first_failed_frame=3 first_failed_output=0 first_failed_byte=1 stopped_by=none "
            "runtime_errors=0";
        cases.push_back(c);
    }
    {
        // Only frame 1's first fetch is corrupted. The verbose check fails, the refetch returns
        // clean bytes and passes, so fetches=4 (three frames plus one refetch) while infers stays
        // 3. The run exits 0 with second_round_passed=1.
        SingleCase c = make_case(
            "verbose_flaky_read_recovers", "corrupt 0 1 1,2 once\n", {"-v", "1"}, 3, 0, 3, 4,
            {{Log::dump1(d, 0), std::string(kInput)}, {Log::dump2(d, 0), std::string(kInput)}});
        c.expected.single_retry_in_frame_1(d, 1, 2)
            .got(0, 1)
            .saved(0, Log::dump2(d, 0))
            .pass(1, 1)
            .single_passing(2, d);
        c.summary =
            "result=PASS frames=3 planned=3 passed=3 failed=0 second_round_passed=1 "
            "first_failed_frame=none first_failed_output=none first_failed_byte=none "
            "stopped_by=none runtime_errors=0";
        cases.push_back(c);
    }
    {
        // The second check is quiet: one offset only, then the loop stops.
        SingleCase c =
            make_case("verbose_fails_twice_breaks", "corrupt 0 1 0,3 always\n", {"-v", "1"}, 3, 255,
                      2, 3, {{Log::dump1(d, 0), ad}, {Log::dump2(d, 0), ad}});
        // Bytes 0 and 3 are corrupted on every fetch. The verbose first check lists both, the
        // second check lists only offset 0, and the loop stops in frame 1, so frame 2 never runs
        // and both dumps equal ad. No kept record appears because -v is given.
        c.expected.single_retry_in_frame_1(d, 0, 3)
            .got(0, 1)
            .saved(0, Log::dump2(d, 0))
            .differs(0, 4)
            .failed(1, 1)
            .info("ERROR check result twice, BREAK loop now!!!");
        c.summary =
            "result=FAIL frames=2 planned=3 passed=1 failed=1 second_round_passed=0 "
            "first_failed_frame=1 first_failed_output=0 first_failed_byte=0 "
            "stopped_by=second_round runtime_errors=0";
        cases.push_back(c);
    }
    {
        // Without -c every check fails on the golden count, giving passed=0, failed=2 and
        // first_failed_byte=none, since no byte is ever compared.
        SingleCase c = make_case("no_golden_files_never_pass", "", {}, 2, 255, 2, 2,
                                 {{Log::dump1(d, 0), std::string(kInput)},
                                  {Log::kept_name(d, 0, 0), std::string(kInput)},
                                  {Log::kept_name(d, 1, 0), std::nullopt}});
        c.with_golden = false;
        for (unsigned i = 0; i < 2; ++i) {
            c.expected.single_until_check(i, d).err("gt file count (0) < output tensor count (1)!");
            // Only the first failing frame keeps its output, logged with golden "none"; the
            // kept_name(d, 1, 0) file is expected to be absent.
            if (i == 0) {
                c.expected.kept(0, 0, d, "none");
            }
        }
        c.summary =
            "result=FAIL frames=2 planned=2 passed=0 failed=2 second_round_passed=0 "
            "first_failed_frame=0 first_failed_output=0 first_failed_byte=none stopped_by=none "
            "runtime_errors=0";
        cases.push_back(c);
    }
    return cases;
}

// Each row runs in its own scratch folder, so the files and trace of one row cannot reach the
// next.
TEST_F(FrameLoopTest, SingleOutputRunsEndAsExpected) {
    for (const SingleCase& c : single_cases()) {
        SCOPED_TRACE(c.name);
        kra_test_support::ScratchDir case_dir;
        const std::string cwd = case_dir.path();
        // The row's fault or corrupt lines follow the base model text in the same file.
        write_file(cwd + "/m.txt", kSingleModel + c.model_extra);
        write_file(cwd + "/in.bin", kInput);
        write_file(cwd + "/gt.bin", kInput);
        // Only the default "out" is created; a row with another dump_dir keeps that folder
        // missing.
        if (c.dump_dir == "out") {
            ASSERT_EQ(::mkdir((cwd + "/out").c_str(), 0755), 0);
        }
        for (const std::string& sub : c.dirs_to_make) {
            // Needs the dump folder to exist already, so only rows whose dump_dir is "out" can use
            // dirs_to_make.
            ASSERT_EQ(::mkdir((cwd + "/" + c.dump_dir + "/" + sub).c_str(), 0755), 0);
        }

        // clang-format off
        Lines args = {"-b", "m.txt", "-i", "in.bin", "-d", c.dump_dir,
                      "-m", std::to_string(c.frames)};
        // clang-format on
        if (c.with_golden) {
            // -c comes before the row's extra arguments, so -v options always come last.
            args.insert(args.end(), {"-c", "gt.bin"});
        }
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const std::string trace_path = cwd + "/trace.txt";
        // Calls run_kra_test directly instead of the fixture's run, because the working folder
        // here is the case folder, not the fixture's.
        const RunResult result =
            kra_e2e::run_kra_test(args, cwd, {{"KRA_STANDIN_TRACE", trace_path}});

        // start and end wrap the row's records. start always uses the planned frame count, even
        // for runs that stop early.
        Lines want = Log().start("m.txt", c.frames).lines();
        want.insert(want.end(), c.expected.lines().begin(), c.expected.lines().end());
        const Lines tail = Log().end().lines();
        want.insert(want.end(), tail.begin(), tail.end());

        EXPECT_EQ(result.exit_status, c.exit_status);
        // No row writes to standard error; every message arrives as a record.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(messages(result.records), want);
        kra_e2e::expect_summary(result, c.summary);

        const Lines calls = kra_e2e::trace_lines(trace_path);
        const Lines names = kra_e2e::trace_functions(calls);
        EXPECT_EQ(count_of(names, "kra_job_infer_sync"), c.infers);
        EXPECT_EQ(count_of(names, "kra_get_tensor"), c.fetches);
        // Even rows that stop on a fault or a dump error must release the job, graph and context
        // once each, and last.
        expect_released_once_at_end(calls);

        for (const auto& [name, content] : c.files) {
            SCOPED_TRACE(name);
            if (content) {
                EXPECT_EQ(read_file(cwd + "/" + name), *content);
            } else {
                EXPECT_FALSE(file_exists(cwd + "/" + name));
            }
        }
    }
}

// ---------------------------------------------------------------------------

class FrameLoopDefaultCountTest : public FrameLoopTest,
                                  public ::testing::WithParamInterface<Lines> {};

// Both parameters have to give exactly 1000 frames, so no -m and -m 0 must behave the same.
TEST_P(FrameLoopDefaultCountTest, RunsAThousandFrames) {
    // An empty output keeps 1000 dump rewrites cheap: on ext4, cutting a
    // file that holds data and writing it again forces a flush every time.
    put("m.txt", "kra-model 1\ninput 4\noutput 0 copy 0\n");
    put("in.bin", kInput);
    // An empty golden matches the zero-byte output, so every frame passes.
    put("gt.bin", "");
    make_dir("out");
    Lines args = {"-b", "m.txt", "-i", "in.bin", "-c", "gt.bin", "-d", "out"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());

    const RunResult result = run(args);

    Log expected;
    expected.start("m.txt", 1000);
    for (unsigned i = 0; i < 1000; ++i) {
        expected.single_passing(i, "out");
    }
    expected.end();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), expected.lines());
    const Lines calls = trace();
    EXPECT_EQ(count_of(kra_e2e::trace_functions(calls), "kra_job_infer_sync"), 1000);
    // Frame numbers in the trace start at 0, so frame=999 shows that the thousandth infer ran.
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0 frame=999"),
              calls.end());
}

// gtest parameter names may only contain letters, digits and underscores, so the lambda builds one
// from the extra words.
INSTANTIATE_TEST_SUITE_P(NoCountOrZero, FrameLoopDefaultCountTest,
                         ::testing::Values(Lines{}, Lines{"-m", "0"}),
                         [](const ::testing::TestParamInfo<Lines>& info) {
                             // The extra words in letters and digits: "m_0".
                             std::string name;
                             for (const std::string& word : info.param) {
                                 // Puts an underscore between words, but none before the first
                                 // word.
                                 if (!name.empty())
                                     name += '_';
                                 for (const char ch : word) {
                                     // Any other character is dropped, so "-m" becomes "m".
                                     if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                                         (ch >= 'a' && ch <= 'z')) {
                                         name += ch;
                                     }
                                 }
                             }
                             // The empty parameter list would otherwise give an empty name, which
                             // gtest does not accept, so a fixed name is used instead.
                             return name.empty() ? std::string("NoExtraWords") : name;
                         });

// ---------------------------------------------------------------------------

// Two inputs, two outputs, one frame, default dump folder: every record and
// every runtime call in order.
TEST_F(FrameLoopTest, TwoByTwoFrameInDefaultDumpDir) {
    // Output 0 is input 0 XORed with 0x5a, and output 1 is a 6-byte sum. The goldens come from
    // make_golden rather than being written by hand.
    put("m.txt", "kra-model 1\ninput 8\ninput 4\noutput 8 xor 0 0x5a\noutput 6 sum\n");
    put("in0.bin", "ABCDEFGH");
    put("in1.bin", std::string("\x01\x02\x03\x04", 4));
    golden({"m.txt", "gt", "in0.bin", "in1.bin"});

    // There is no -d, so the dump folder defaults to "./". The trace shows that value in
    // kra_config_job, and the records show ".//" once the separating slash is added.
    const RunResult result =
        run({"-b", "m.txt", "-i", "in0.bin,in1.bin", "-c", "gt0.bin,gt1.bin", "-m", "1"});

    Log expected;
    // Both outputs are fetched and saved first; the two checks come only after every output has
    // been saved.
    expected.start("m.txt", 1)
        .frame(0)
        .load(0, "in0.bin", 2)
        .load(1, "in1.bin", 2)
        .finish()
        .got(0, 2)
        .saved(0, ".//Output_1round_dump_0.bin")
        .got(1, 2)
        .saved(1, ".//Output_1round_dump_1.bin")
        .pass(1, 2)
        .pass(2, 2)
        .end();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), expected.lines());
    // path() points into the scratch folder, which is where "./" resolves because the run's
    // working folder is the scratch folder.
    EXPECT_EQ(read_file(path("Output_1round_dump_0.bin")), read_file(path("gt0.bin")));
    EXPECT_EQ(read_file(path("Output_1round_dump_1.bin")), read_file(path("gt1.bin")));

    // The full call order: count and descriptors for kind 0 (sizes 8 and 4, the inputs), then for
    // kind 1 (sizes 8 and 6, the outputs), then one job, two loads, one infer, two fetches and the
    // three releases.
    EXPECT_EQ(trace(),
              (Lines{
                  "kra_init_context flags=0 -> 0 ctx=1",
                  "kra_ioctl ctx=1 target=1 cmd=0x110 -> 0 umd=standin-umd kmd=standin-kmd",
                  "kra_load_graph ctx=1 file=m.txt -> 0 graph=1",
                  "kra_ioctl ctx=1 target=1 cmd=0x100 graph=1 -> 0 build=0x0",
                  "kra_get_tensor_count ctx=1 graph=1 kind=0 -> 0 count=2",
                  "kra_get_tensor_descriptor ctx=1 graph=1 kind=0 index=0 -> 0 size=8",
                  "kra_get_tensor_descriptor ctx=1 graph=1 kind=0 index=1 -> 0 size=4",
                  "kra_get_tensor_count ctx=1 graph=1 kind=1 -> 0 count=2",
                  "kra_get_tensor_descriptor ctx=1 graph=1 kind=1 index=0 -> 0 size=8",
                  "kra_get_tensor_descriptor ctx=1 graph=1 kind=1 index=1 -> 0 size=6",
                  "kra_create_job ctx=1 graph=1 -> 0 job=1",
                  "kra_config_job ctx=1 job=1 dump_opt=0x30 dump_dir=./ -> 0",
                  "kra_load_tensor ctx=1 job=1 index=0 -> 0",
                  "kra_load_tensor ctx=1 job=1 index=1 -> 0",
                  "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0 frame=0",
                  "kra_get_tensor ctx=1 job=1 kind=1 index=0 -> 0",
                  "kra_get_tensor ctx=1 job=1 kind=1 index=1 -> 0",
                  "kra_clean_job ctx=1 job=1 -> 0",
                  "kra_unload_graph ctx=1 graph=1 -> 0",
                  "kra_deinit_context ctx=1 -> 0",
              }));
}

// A verbose check names every differing byte of every output, and a failing
// output does not stop the check of the next one.
TEST_F(FrameLoopTest, VerboseCheckListsEveryDifferingOffset) {
    // The corrupt line flips bytes 2, 5 and 7 of output 0 in frame 0 on every fetch; output 1 is
    // left untouched.
    put("m.txt",
        "kra-model 1\ninput 8\ninput 4\noutput 8 xor 0 0x5a\noutput 6 sum\n"
        "corrupt 0 0 2,5,7 always\n");
    put("in0.bin", "ABCDEFGH");
    put("in1.bin", std::string("\x01\x02\x03\x04", 4));
    golden({"m.txt", "gt", "in0.bin", "in1.bin"});
    make_dir("out");

    const RunResult result = run({"-b", "m.txt", "-i", "in0.bin,in1.bin", "-c", "gt0.bin,gt1.bin",
                                  "-d", "out", "-m", "1", "-v", "1"});

    Log expected;
    expected.start("m.txt", 1).frame(0).load(0, "in0.bin", 2).load(1, "in1.bin", 2).finish();
    expected.got(0, 2).saved(0, "out/Output_1round_dump_0.bin");
    expected.got(1, 2).saved(1, "out/Output_1round_dump_1.bin");
    // The verbose check lists all three offsets of output 0, and output 1 is still checked and
    // passes.
    expected.differs(2, 8).differs(5, 8).differs(7, 8).failed(1, 2).pass(2, 2);
    expected.second_round();
    expected.got(0, 2).saved(0, "out/Output_2round_dump_0.bin");
    expected.got(1, 2).saved(1, "out/Output_2round_dump_1.bin");
    // The second check lists only offset 2, the first differing byte, and the loop breaks right
    // after it.
    expected.differs(2, 8).failed(1, 2).pass(2, 2);
    expected.info("ERROR check result twice, BREAK loop now!!!").end();
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), expected.lines());
    // The refetched output still carries the flips, so the round-two dump equals the golden with
    // bytes 2, 5 and 7 inverted.
    EXPECT_EQ(read_file(path("out/Output_2round_dump_0.bin")),
              flipped(read_file(path("gt0.bin")), {2, 5, 7}));
    EXPECT_EQ(read_file(path("out/Output_2round_dump_1.bin")), read_file(path("gt1.bin")));
}

// Only as many inputs as both the model and the command line have are
// loaded; a model input without a file keeps its initial zeros.
TEST_F(FrameLoopTest, InputFileCountDiffersFromModelInputs) {
    struct CountCase {
        const char* name;
        unsigned model_inputs;
        Lines files;
    };
    // Both rows leave two files the model can use: with three inputs the third input gets no file,
    // and with two inputs c.bin is ignored.
    const std::vector<CountCase> cases = {
        {"two_files_three_inputs", 3, {"a.bin", "b.bin"}},
        {"three_files_two_inputs", 2, {"a.bin", "b.bin", "c.bin"}},
    };
    put("a.bin", std::string("\x01\x02\x03\x04", 4));
    put("b.bin", std::string("\x10\x20\x30\x40", 4));
    put("c.bin", std::string("\x55\x55\x55\x55", 4));
    make_dir("out");
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string model = "kra-model 1\n";
        for (unsigned k = 0; k < c.model_inputs; ++k) {
            model += "input 4\n";
        }
        put("m.txt", model + "output 4 sum\n");
        // Rerun for each row because m.txt changes. Only a.bin and b.bin are passed, so gt0.bin
        // reflects exactly the two loaded inputs in either row.
        golden({"m.txt", "gt", "a.bin", "b.bin"});
        ::unlink(path("trace.txt").c_str());

        // join_commas gives "a.bin,b.bin" or "a.bin,b.bin,c.bin".
        const RunResult result = run({"-b", "m.txt", "-i", kra_e2e::join_commas(c.files), "-c",
                                      "gt0.bin", "-d", "out", "-m", "2"});

        const unsigned n = c.model_inputs;
        Log expected;
        // Written out in full instead of using start(), because the count mismatch record sits
        // between job creation and the frame count. That record is at Info level, so the run still
        // exits 0.
        expected.info("kra_init_context success")
            .info("Driver UMD: standin-umd, KMD: standin-kmd")
            .info("kra_load_graph_helper success: m.txt")
            .info("KRA BIN buildversion: 0")
            .info("kra_create_job success")
            .info("input file count (" + std::to_string(c.files.size()) +
                  ") != input tensor count (" + std::to_string(n) + ")")
            .info("frame count is : 2");
        for (unsigned i = 0; i < 2; ++i) {
            // The bracket count is the model's input count n, so with three inputs the loads read
            // (1/3) and (2/3) and there is no third load.
            expected.frame(i)
                .load(0, "a.bin", n)
                .load(1, "b.bin", n)
                .finish()
                .got(0, 1)
                .saved(0, "out/Output_1round_dump_0.bin")
                .pass(1, 1);
        }
        expected.end();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(messages(result.records), expected.lines());

        const Lines calls = trace();
        const Lines names = kra_e2e::trace_functions(calls);
        // Two loads per frame over two frames, in either row.
        EXPECT_EQ(count_of(names, "kra_load_tensor"), 4);
        EXPECT_EQ(count_of(names, "kra_job_infer_sync"), 2);
        for (const std::string& line : calls) {
            // rfind(prefix, 0) can only match at position 0, so this fails for any trace line that
            // starts with a load of index 2.
            EXPECT_EQ(line.rfind("kra_load_tensor ctx=1 job=1 index=2", 0), std::string::npos)
                << line;
        }
    }
}

// A longer file is fine; one byte short stops the run before that input is
// loaded and before the job runs.
TEST_F(FrameLoopTest, InputFileShorterThanItsTensor) {
    put("m.txt", "kra-model 1\ninput 4\ninput 4\noutput 4 sum\n");
    // Six bytes for a four-byte tensor; the extra bytes are accepted.
    put("long.bin", "abcdef");
    put("short.bin", "abc");
    put("gt.bin", "abcd");
    make_dir("out");

    const RunResult result =
        run({"-b", "m.txt", "-i", "long.bin,short.bin", "-c", "gt.bin", "-d", "out", "-m", "3"});

    // The length error gives both sizes in hex, and the run goes straight to the releases with no
    // check and no second frame.
    Log expected;
    expected.start("m.txt", 3)
        .frame(0)
        .load(0, "long.bin", 2)
        .err("input file short.bin len 0x3 < input tensor 1 size 0x4")
        .end();
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), expected.lines());

    const Lines calls = trace();
    const Lines names = kra_e2e::trace_functions(calls);
    EXPECT_EQ(count_of(names, "kra_load_tensor"), 1);
    // The only load in the trace is index 0, and it succeeded; index 1 never reaches the runtime.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "kra_load_tensor ctx=1 job=1 index=0 -> 0"),
              calls.end());
    EXPECT_EQ(count_of(names, "kra_job_infer_sync"), 0);
    expect_released_once_at_end(calls);
}

// Eleven outputs, so output indices reach two digits.
TEST_F(FrameLoopTest, ElevenOutputsDumpNamesHaveNoPadding) {
    std::string model = "kra-model 1\ninput 2\n";
    Lines goldens;
    for (unsigned j = 0; j < 11; ++j) {
        // Output j adds j ("add 0 j"), which gives each output its own golden bytes.
        model += "output 2 add 0 " + std::to_string(j) + "\n";
        goldens.push_back("gt" + std::to_string(j) + ".bin");
    }
    put("m.txt", model);
    put("in.bin", "AB");
    golden({"m.txt", "gt", "in.bin"});
    make_dir("out");

    const RunResult result = run({"-b", "m.txt", "-i", "in.bin", "-c",
                                  kra_e2e::join_commas(goldens), "-d", "out", "-m", "1"});

    Log expected;
    expected.start("m.txt", 1).frame(0).load(0, "in.bin", 1).finish();
    for (unsigned j = 0; j < 11; ++j) {
        expected.got(j, 11).saved(j, Log::dump1("out", j));
    }
    for (unsigned j = 0; j < 11; ++j) {
        // All eleven checks come after all eleven saves, numbered 1 to 11.
        expected.pass(j + 1, 11);
    }
    expected.end();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(messages(result.records), expected.lines());
    EXPECT_EQ(read_file(path("out/Output_1round_dump_10.bin")), read_file(path("gt10.bin")));
    // The check above reads the two-digit name, and this line rules out a zero-padded one.
    EXPECT_FALSE(file_exists(path("out/Output_1round_dump_010.bin")));
}

// Dump files are created 0777 less the umask, which the child inherits.
TEST_F(FrameLoopTest, DumpFilesFollowTheUmask) {
    struct UmaskCase {
        mode_t umask;
        mode_t mode;
    };
    put("m.txt", kSingleModel);
    put("in.bin", kInput);
    put("gt.bin", kInput);
    // Each expected mode is 0777 with the umask bits cleared: 0777 & ~022 = 0755, 0777 & ~077 =
    // 0700, and 0777 & ~0 = 0777.
    for (const UmaskCase& c : {UmaskCase{022, 0755}, UmaskCase{077, 0700}, UmaskCase{0, 0777}}) {
        SCOPED_TRACE(c.umask);
        // A fresh dump folder for each umask, so the file is newly created and takes its mode from
        // this run's umask.
        kra_test_support::ScratchDir out;
        // umask applies to the whole process. It is set just before the run so the child inherits
        // it, and restored right after so later cases and tests get the old mask back.
        const mode_t saved = ::umask(c.umask);
        const RunResult result =
            run({"-b", "m.txt", "-i", "in.bin", "-c", "gt.bin", "-d", out.path(), "-m", "2"});
        ::umask(saved);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(file_mode(out.file("Output_1round_dump_0.bin")), c.mode);
    }
}

// A dump left by an earlier run with a longer output must not show through.
TEST_F(FrameLoopTest, DumpReplacesALongerOldFile) {
    put("m.txt", kSingleModel);
    put("in.bin", kInput);
    put("gt.bin", kInput);
    make_dir("out");
    // Ten bytes under the name the run will write. If the dump did not truncate, the four-byte
    // write would leave "abcd456789".
    put("out/Output_1round_dump_0.bin", "0123456789");

    const RunResult result =
        run({"-b", "m.txt", "-i", "in.bin", "-c", "gt.bin", "-d", "out", "-m", "1"});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_file(path("out/Output_1round_dump_0.bin")), kInput);
}

TEST_F(FrameLoopTest, BundledDemoDataPasses) {
    make_dir("out");
    // Runs with the samples folder as the working folder so the relative demo names resolve, while
    // the dump goes to an absolute path in the scratch folder.
    const RunResult result =
        kra_e2e::run_kra_test({"-b", "demo_model.txt", "-i", "demo_in0.bin,demo_in1.bin", "-c",
                               "demo_gt0.bin,demo_gt1.bin", "-m", "3", "-d", path("out")},
                              KRA_SAMPLES_DIR);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const Lines got = messages(result.records);
    // Three frames, each passing both outputs, give three of each PASS record.
    EXPECT_EQ(std::count(got.begin(), got.end(), "Crit: Test Result Check PASS! (1/2)"), 3);
    EXPECT_EQ(std::count(got.begin(), got.end(), "Crit: Test Result Check PASS! (2/2)"), 3);
    for (const kra_test_support::Record& record : result.records) {
        EXPECT_NE(record.level, "Err") << record.line;
        // Every record must carry a level, so an empty level fails as well.
        EXPECT_NE(record.level, "") << record.line;
    }
    // Only output 0's dump is compared; it holds frame 2's output, which must equal its golden.
    EXPECT_EQ(read_file(path("out/Output_1round_dump_0.bin")),
              read_file(std::string(KRA_SAMPLES_DIR) + "/demo_gt0.bin"));
}

}  // namespace

// Every runtime call of a whole run made to fail in turn, at its first call
// and, where it repeats, at a later one. The cases, their call numbers and
// what each run must show are worked out from one small description of the
// run, so a change of shape moves every number with it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;
using Lines = std::vector<std::string>;

// The run: two inputs, two outputs, four frames.
const std::vector<uint32_t> kInputSizes = {8, 4};
// The sizes must agree with the input and output lines of kModel. The expected count and
// descriptor trace lines are built from these vectors, while the program gets its sizes from the
// model file.
const std::vector<uint32_t> kOutputSizes = {8, 6};
// Passed to the program as -m and used as the loop count of ExpectedRun::frames, so the real run
// and the expected run see the same number of frames.
constexpr unsigned kFrames = 4;
// Each test appends its fault or corrupt lines after this text. The build_version value reappears
// in the expected result of the 0x100 ioctl trace line.
const char kModel[] =
    "kra-model 1\n"
    "build_version 0x2a5f01\n"
    "input 8\n"
    "input 4\n"
    "output 8 xor 0 0x5a\n"
    "output 6 sum\n";

// Unsigned, so the call-number arithmetic below mixes with frame and index values without sign
// conversion.
const unsigned kInputs = static_cast<unsigned>(kInputSizes.size());
const unsigned kOutputs = static_cast<unsigned>(kOutputSizes.size());

// A verbose run whose first fetch of output 0 in this frame comes back with
// one byte flipped, so that frame gets a second round.
constexpr unsigned kRetryFrame = 2;
// Byte offset inside output 0, which is 8 bytes long; the expected Err text reports it as (3/8).
constexpr unsigned kRetryOffset = 3;

// Call numbers, counted per function from the start of the process.
unsigned load_call(unsigned frame, unsigned input) {
    // Each frame loads every input once, so frame 3, input 1 is call 3*2+1+1 = 8.
    return frame * kInputs + input + 1;
}
unsigned infer_call(unsigned frame) {
    // One inference per frame, so frame 2's inference is call 3.
    return frame + 1;
}
// In a run that retries kRetryFrame, which fetches every output once more
// there; before that frame every run agrees.
unsigned fetch_call(unsigned frame, unsigned output, bool second_round = false) {
    // The ternary binds after ||, so extra is kOutputs when the frame lies past kRetryFrame or the
    // second round is asked for.
    const unsigned extra = frame > kRetryFrame || second_round ? kOutputs : 0;
    // Frame 3, output 0 gives 3*2+2+0+1 = 9, and the retry's second-round output 1 gives 2*2+2+1+1
    // = 8.
    return frame * kOutputs + extra + output + 1;
}

struct SweepCase {
    std::string name;
    std::string function;  // as the stand-in counts it, e.g. kra_ioctl@0x100
    // A 1-based count of calls to function; the fault fires at that call.
    unsigned call = 1;
    bool retry_round = false;  // -v and the flipped byte of kRetryFrame
    std::string status;        // injected status, unique per case
};

// Lets gtest print a failing parameter as its name instead of raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SweepCase> sweep_cases() {
    // Descriptor calls are numbered across inputs and outputs together, so kInputs + kOutputs = 4
    // is the last output's descriptor. The second tensor count is the output one because inputs
    // are counted first.
    std::vector<SweepCase> cases = {
        {"InitContext", "kra_init_context", 1, false, ""},
        {"DriverVersion", "kra_ioctl@0x110", 1, false, ""},
        {"LoadGraph", "kra_load_graph", 1, false, ""},
        {"BuildVersion", "kra_ioctl@0x100", 1, false, ""},
        {"InputCount", "kra_get_tensor_count", 1, false, ""},
        {"OutputCount", "kra_get_tensor_count", 2, false, ""},
        {"FirstDescriptor", "kra_get_tensor_descriptor", 1, false, ""},
        {"LastOutputDescriptor", "kra_get_tensor_descriptor", kInputs + kOutputs, false, ""},
        {"CreateJob", "kra_create_job", 1, false, ""},
        {"ConfigJob", "kra_config_job", 1, false, ""},
        {"FirstInputLoad", "kra_load_tensor", load_call(0, 0), false, ""},
        {"SecondInputLoadInFrame3", "kra_load_tensor", load_call(3, 1), false, ""},
        {"FirstInference", "kra_job_infer_sync", infer_call(0), false, ""},
        {"InferenceInFrame2", "kra_job_infer_sync", infer_call(2), false, ""},
        {"FirstOutputFetch", "kra_get_tensor", fetch_call(0, 0), false, ""},
        {"SecondOutputFetchInFrame1", "kra_get_tensor", fetch_call(1, 1), false, ""},
        {"SecondOutputFetchOfTheRetry", "kra_get_tensor", fetch_call(kRetryFrame, 1, true), true,
         ""},
        {"CleanJob", "kra_clean_job", 1, false, ""},
        {"UnloadGraph", "kra_unload_graph", 1, false, ""},
        {"DeinitContext", "kra_deinit_context", 1, false, ""},
    };
    // The status is 0x5100 plus the case's index, in hex: InitContext gets 0x5100 and
    // SecondOutputFetchOfTheRetry, at index 16, gets 0x5110. Inserting a case renumbers every
    // status after it.
    for (size_t k = 0; k < cases.size(); ++k) {
        std::ostringstream status;
        status << "0x" << std::hex << 0x5100 + k;
        cases[k].status = status.str();
    }
    return cases;
}

// Faults the stand-in can only see from the KRA_STANDIN_FAULTS file.
bool before_model(const std::string& function) {
    // All three come at or before kra_load_graph in ExpectedRun::run, the call that takes m.txt.
    // For that reason the test puts their fault line in a separate file instead of appending it to
    // the model.
    return function == "kra_init_context" || function == "kra_ioctl@0x110" ||
           function == "kra_load_graph";
}

// The test uses this to tell expect_released_in_reverse that a release failed, so the close may
// still report leftovers.
bool is_release(const std::string& function) {
    return function == "kra_clean_job" || function == "kra_unload_graph" ||
           function == "kra_deinit_context";
}

// Function, call number and status. For SecondOutputFetchOfTheRetry the line reads "fault
// kra_get_tensor 8 0x5110".
std::string fault_line(const SweepCase& c) {
    return "fault " + c.function + " " + std::to_string(c.call) + " " + c.status + "\n";
}

// Built only by ExpectedRun::run and compared part by part with the real run.
struct Expected {
    Lines trace;  // without the error-text look-ups
    Lines errs;   // every Err record, in order
    // Stays 255 when the context never opened, because run returns before setting it.
    int exit_status = 255;
    // The summary's fields that the fault decides.
    std::map<std::string, std::string> summary;
};

// Walks the bench's calls for the run above, as the stand-in will trace
// them, failing the one call the case names.
class ExpectedRun {
public:
    // Holds a reference, so the case must outlive this object; the test uses it only as a
    // temporary.
    explicit ExpectedRun(const SweepCase& c) : case_(c) {}

    // One runtime call: false when it is the faulted one.
    bool call(const std::string& function, const std::string& line) {
        // Counts every call per function name, faulted or not, so kra_ioctl@0x110 and
        // kra_ioctl@0x100 keep separate counters.
        const unsigned n = ++calls_[function];
        if (function != case_.function || n != case_.call) {
            out_.trace.push_back(line);
            return true;
        }
        // The faulted call still appears in the trace, with its result replaced by the injected
        // status. The matching error text is kept for failed().
        out_.trace.push_back(kra_e2e::injected_trace(line, case_.status));
        injected_ = kra_e2e::injected_text(function, case_.status, n);
        return false;
    }
    // The Err record of the call that just failed.
    void failed(const std::string& prefix, const std::string& suffix = "") {
        // Must follow a false call(), because injected_ holds the faulted call's text. The prefix
        // is the name the program logs, which can differ from the runtime function, as with
        // kra_finish_job for the inference.
        err(prefix + ": " + injected_ + suffix);
        ++runtime_errors_;
        // Failures of job configuration and of the three releases are counted but do not end the
        // run. stopped_by_ keeps only the first failure that does end it.
        const bool run_goes_on = prefix == "kra_config_job" || prefix == "kra_clean_job" ||
                                 prefix == "kra_unload_graph" || prefix == "kra_deinit_ctx";
        if (!run_goes_on && stopped_by_ == "none") {
            stopped_by_ = prefix;
        }
    }
    void err(const std::string& message) { out_.errs.push_back("Err: " + message); }

    Expected run() {
        // With no context nothing else is called and the summary map stays empty, so the test
        // compares no summary field in this case.
        if (!call("kra_init_context", "kra_init_context flags=0 -> 0 ctx=1")) {
            failed("kra_init_context");
            return out_;
        }
        if (!call("kra_ioctl@0x110",
                  "kra_ioctl ctx=1 target=1 cmd=0x110 -> 0 umd=standin-umd kmd=standin-kmd")) {
            // A failed driver-version query skips the graph but still falls through to closing the
            // context.
            failed("kra_ioctl");
        } else if (!call("kra_load_graph", "kra_load_graph ctx=1 file=m.txt -> 0 graph=1")) {
            failed("kra_load_graph_helper", " (m.txt)");
        } else {
            open_graphs_ = 1;
            with_graph();
        }
        // The close lists graphs and jobs still open, which happens after a failed release.
        std::string deinit = "kra_deinit_context ctx=1 -> 0";
        if (open_graphs_ != 0 || open_jobs_ != 0) {
            deinit += " open_graphs=" + std::to_string(open_graphs_) +
                      " open_jobs=" + std::to_string(open_jobs_);
        }
        if (!call("kra_deinit_context", deinit)) {
            failed("kra_deinit_ctx");
            // A failed close turns even a passing run into FAIL with exit status 255.
            result_ = -1;
        }
        out_.exit_status = result_ == 0 ? 0 : 255;
        out_.summary = {{"result", result_ == 0 ? "PASS" : "FAIL"},
                        {"frames", std::to_string(frames_)},
                        {"planned", std::to_string(planned_)},
                        {"stopped_by", stopped_by_},
                        {"runtime_errors", std::to_string(runtime_errors_)}};
        return out_;
    }

private:
    void with_graph() {
        if (!call("kra_ioctl@0x100",
                  "kra_ioctl ctx=1 target=1 cmd=0x100 graph=1 -> 0 build=0x2a5f01")) {
            failed("kra_ioctl");
        } else if (descriptors(0, kInputSizes) && descriptors(1, kOutputSizes)) {
            if (!call("kra_create_job", "kra_create_job ctx=1 graph=1 -> 0 job=1")) {
                failed("kra_create_job");
            } else {
                open_jobs_ = 1;
                with_job();
            }
        }
        // When the job release failed, the graph release is still traced but refused. It does not
        // go through call(), so it is not counted. The graph then stays open, and the close
        // reports open_graphs=1 open_jobs=1.
        if (open_jobs_ != 0) {
            out_.trace.push_back("kra_unload_graph ctx=1 graph=1 -> 0x100a");
            err("kra_unload_graph: kra_unload_graph: graph 1 still has 1 job(s); clean them first");
            ++runtime_errors_;
        } else if (!call("kra_unload_graph", "kra_unload_graph ctx=1 graph=1 -> 0")) {
            failed("kra_unload_graph");
        } else {
            open_graphs_ = 0;
        }
    }

    bool descriptors(int kind, const std::vector<uint32_t>& sizes) {
        // Kind 0 queries the inputs and kind 1 the outputs, as with_graph calls them.
        const std::string of = "ctx=1 graph=1 kind=" + std::to_string(kind);
        if (!call("kra_get_tensor_count",
                  "kra_get_tensor_count " + of + " -> 0 count=" + std::to_string(sizes.size()))) {
            failed("kra_get_tensor_count");
            return false;
        }
        for (size_t j = 0; j < sizes.size(); ++j) {
            if (!call("kra_get_tensor_descriptor", "kra_get_tensor_descriptor " + of +
                                                       " index=" + std::to_string(j) +
                                                       " -> 0 size=" + std::to_string(sizes[j]))) {
                failed("kra_get_tensor_descriptor");
                return false;
            }
        }
        return true;
    }

    void with_job() {
        // A config failure is logged, but the frames still run and decide result_, so this case
        // can end in PASS with exit status 0.
        if (!call("kra_config_job", "kra_config_job ctx=1 job=1 dump_opt=0x30 dump_dir=out -> 0")) {
            failed("kra_config_job");
        }
        // frames() returns false at the first failed load, inference or fetch, which leaves
        // result_ at -1.
        result_ = frames() ? 0 : -1;
        if (!call("kra_clean_job", "kra_clean_job ctx=1 job=1 -> 0")) {
            failed("kra_clean_job");
        } else {
            open_jobs_ = 0;
        }
    }

    // True when every frame ran and the last check passed.
    bool frames() {
        planned_ = kFrames;
        for (unsigned i = 0; i < kFrames; ++i) {
            // Incremented before the loads, so a fault anywhere in frame 3 reports frames=4.
            ++frames_;
            for (unsigned j = 0; j < kInputs; ++j) {
                if (!call("kra_load_tensor",
                          "kra_load_tensor ctx=1 job=1 index=" + std::to_string(j) + " -> 0")) {
                    failed("kra_load_tensor");
                    return false;
                }
            }
            const std::string frame = std::to_string(i);
            if (!call("kra_job_infer_sync",
                      "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0 frame=" + frame)) {
                failed("kra_finish_job");
                return false;
            }
            // Only in the retry case and only in kRetryFrame. The first round traces output 0 as
            // corrupted, two Err records follow for the mismatch, then a second full fetch round
            // runs.
            const bool retry = case_.retry_round && i == kRetryFrame;
            if (!fetch_all(retry)) {
                return false;
            }
            if (retry) {
                // Offset and size of output 0, giving "(3/8) " with its trailing space.
                err("is_output_correct: error happen at (" + std::to_string(kRetryOffset) + "/" +
                    std::to_string(kOutputSizes[0]) + ") ");
                err("Test Result Check FAILED! (1/" + std::to_string(kOutputs) + ")");
                if (!fetch_all(false)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool fetch_all(bool first_flipped) {
        for (unsigned j = 0; j < kOutputs; ++j) {
            std::string line =
                "kra_get_tensor ctx=1 job=1 kind=1 index=" + std::to_string(j) + " -> 0";
            if (first_flipped && j == 0) {
                line += " corrupted=1";
            }
            if (!call("kra_get_tensor", line)) {
                failed("kra_get_tensor");
                return false;
            }
        }
        return true;
    }

    const SweepCase& case_;
    // Per-function call counters, counted from the start of the process.
    std::map<std::string, unsigned> calls_;
    std::string injected_;  // the stand-in's text for the faulted call
    Expected out_;
    // Stays -1 until with_job sets it from frames().
    int result_ = -1;
    unsigned frames_ = 0;
    // Stays 0 unless a job was created and frames() began.
    unsigned planned_ = 0;
    unsigned runtime_errors_ = 0;
    std::string stopped_by_ = "none";
    int open_graphs_ = 0;
    int open_jobs_ = 0;
};

// One parsed trace line: the function and the handle it acquired or released.
struct TraceCall {
    std::string function;
    bool ok = false;
    std::string handle;  // "ctx=1", "graph=1", "job=1", or empty
};

// Returns the whole word "key=value", not only the value, and the first word with that prefix
// wins. On the results "0 job=1" with key "job" it yields "job=1".
std::optional<std::string> field(const std::string& text, const std::string& key) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0) {
            return word;
        }
    }
    return std::nullopt;
}

TraceCall parse_call(const std::string& line) {
    TraceCall call;
    call.function = line.substr(0, line.find(' '));
    // Without " -> " the args are the whole line and the results are empty, so ok comes out false.
    const size_t arrow = line.find(" -> ");
    const std::string args = line.substr(0, arrow);
    const std::string results = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    // A call succeeded only when its result is exactly "0" or starts with "0 "; an injected status
    // such as 0x5110 fails both tests.
    call.ok = results == "0" || results.rfind("0 ", 0) == 0;
    // Acquiring calls take their new handle from the results, and all other calls take it from
    // their arguments. That way the acquire and the release of one object yield the same handle
    // text.
    const std::string& from = call.function == "kra_init_context" ||
                                      call.function == "kra_load_graph" ||
                                      call.function == "kra_create_job"
                                  ? results
                                  : args;
    const char* key =
        call.function == "kra_load_graph" || call.function == "kra_unload_graph" ? "graph"
        : call.function == "kra_create_job" || call.function == "kra_clean_job"  ? "job"
                                                                                 : "ctx";
    call.handle = field(from, key).value_or("");
    return call;
}

// From the trace alone: each acquisition gets one release call, in reverse
// order, the context's close comes last, and unless a release was the
// faulted call, the close found nothing left behind.
void expect_released_in_reverse(const Lines& trace, bool release_faulted) {
    const std::map<std::string, std::string> release_of = {
        {"kra_init_context", "kra_deinit_context"},
        {"kra_load_graph", "kra_unload_graph"},
        {"kra_create_job", "kra_clean_job"},
    };
    // Entries such as "kra_clean_job job=1" mean a release must match both the function and the
    // handle of the most recent acquisition still held.
    Lines held;  // stack of "release-function handle"
    for (size_t k = 0; k < trace.size(); ++k) {
        SCOPED_TRACE(trace[k]);
        const TraceCall call = parse_call(trace[k]);
        const auto acquire = release_of.find(call.function);
        if (acquire != release_of.end()) {
            // A failed acquisition hands back nothing, so it needs no release.
            if (call.ok) {
                held.push_back(acquire->second + " " + call.handle);
            }
            continue;
        }
        if (!is_release(call.function)) {
            continue;
        }
        // The entry is popped whatever the release's status, so a failed release attempt still
        // counts.
        ASSERT_FALSE(held.empty()) << "released something never acquired, or twice";
        EXPECT_EQ(call.function + " " + call.handle, held.back()) << "out of order";
        held.pop_back();
        if (call.function == "kra_deinit_context") {
            EXPECT_EQ(k + 1, trace.size()) << "calls after the context was closed";
            // A faulted release leaves objects behind for the close to report.
            if (!release_faulted) {
                EXPECT_EQ(trace[k].find("open_"), std::string::npos) << "left for the close";
            }
        }
    }
    EXPECT_TRUE(held.empty()) << "never released: " << (held.empty() ? "" : held.back());
}

class FaultSweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        write_file(dir_.file("in0.bin"), "ABCDEFGH");
        write_file(dir_.file("in1.bin"), std::string("\x01\x02\x03\x04", 4));
        write_file(dir_.file("m.txt"), kModel);
        ASSERT_TRUE(kra_e2e::make_golden(dir_.path(), {"m.txt", "gt", "in0.bin", "in1.bin"}));
        // Fails if out already exists; the run dumps there, as dump_dir=out in the trace shows.
        ASSERT_EQ(::mkdir(dir_.file("out").c_str(), 0755), 0);
    }

    ScratchDir dir_;
};

TEST_P(FaultSweepTest, FailsCleanlyAndReleasesEverything) {
    const SweepCase& c = GetParam();
    std::string model = kModel;
    std::map<std::string, std::string> env = {{"KRA_STANDIN_TRACE", dir_.file("trace.txt")}};
    // Faults of every later call are appended to the model text itself.
    if (before_model(c.function)) {
        write_file(dir_.file("faults.txt"), fault_line(c));
        env["KRA_STANDIN_FAULTS"] = dir_.file("faults.txt");
    } else {
        model += fault_line(c);
    }
    Lines args = {"-b", "m.txt", "-i", "in0.bin,in1.bin",      "-c", "gt0.bin,gt1.bin",
                  "-d", "out",   "-m", std::to_string(kFrames)};
    if (c.retry_round) {
        // Corrupts output 0 once at kRetryOffset in kRetryFrame. Only when this is paired with -v
        // does the expected run model the second fetch round.
        model += "corrupt 0 " + std::to_string(kRetryFrame) + " " + std::to_string(kRetryOffset) +
                 " once\n";
        args.insert(args.end(), {"-v", "1"});
    }
    // Overwrites the model that SetUp wrote, now with every addition.
    write_file(dir_.file("m.txt"), model);

    const RunResult result = kra_e2e::run_kra_test(args, dir_.path(), env);
    // Depends only on the case, never on what the real run produced.
    const Expected want = ExpectedRun(c).run();

    EXPECT_EQ(kra_e2e::err_records(result), want.errs);
    EXPECT_EQ(result.exit_status, want.exit_status);
    EXPECT_EQ(result.err, "");
    const Lines trace = kra_e2e::trace_lines(dir_.file("trace.txt"));
    EXPECT_EQ(trace, want.trace);
    expect_released_in_reverse(trace, is_release(c.function));
    std::map<std::string, std::string> summary = kra_e2e::summary_fields(result);
    // Only the fields the case sets are compared. operator[] yields "" for a field the summary
    // lacks.
    for (const auto& [name, value] : want.summary) {
        EXPECT_EQ(summary[name], value) << name << " in " << result.summary.message;
    }
}

// gtest requires generated test names to be unique identifiers, which these case names are.
INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSweepTest, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             return info.param.name;
                         });

// The generator must not drift from the shape it claims to describe.
TEST(FaultSweepShapeTest, CallNumbersFollowTheRun) {
    // Frames 0 to 2 load twice each, 6 calls, before frame 3's second load.
    EXPECT_EQ(load_call(3, 1), 8u);
    EXPECT_EQ(infer_call(2), 3u);
    EXPECT_EQ(fetch_call(1, 1), 4u);
    // Frames 0 and 1 fetch twice each, then frame 2's first round, then output 1 of its second
    // round.
    EXPECT_EQ(fetch_call(kRetryFrame, 1, true), 8u);
    // The retry's extra round moves frame 3's first fetch from 7 to 9.
    EXPECT_EQ(fetch_call(kRetryFrame + 1, 0), 9u);
}

}  // namespace

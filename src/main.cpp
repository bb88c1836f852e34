// kra_test: drives one test run against the accelerator runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "dbg_logger.h"
#include "helper.h"
#include "kra.h"
#include "kra_records/catalogue.h"
#include "kra_records/summary.h"

namespace {

constexpr uint32_t kDefaultFrameCount = 1000;
constexpr long kSecondRoundPause_ns = 100000000;
// An inference at least this long flushes the records before the next one,
// so a pipe is not left waiting behind a slow accelerator.
constexpr int64_t kSlowInference_ns = 100000000;
constexpr uint32_t kNone = check_detail::kNone;

// Lists longer than this go into several records, so that a serial
// console's line limit (4 KiB with the record's header) cuts none.
constexpr size_t kListRecordLimit = 4096 - kRecordHeaderLimit;

// A frame and how long its inference took.
struct SlowFrame {
    uint64_t us;
    uint32_t frame;
};

// Slower first; of two as slow, the earlier frame.
bool slower(const SlowFrame& a, const SlowFrame& b) {
    return a.us > b.us || (a.us == b.us && a.frame < b.frame);
}

// What the closing summary record reports.
struct RunSummary {
    uint32_t frames = 0;
    uint32_t planned = 0;
    uint32_t passed = 0;
    uint32_t failed = 0;
    uint32_t second_round_passed = 0;
    uint32_t first_failed_frame = kNone;
    check_detail first_failure;
    // What ended the run early, as its Err record's first word; null: nothing.
    const char* stopped_by = nullptr;
    uint32_t runtime_errors = 0;
    int64_t loop_start_ns = 0;
    int64_t loop_end_ns = 0;
    LatencyHistogram infer_us;
    uint32_t max_frame = kNone;  // the frame of the slowest inference
    // The --longest slowest frames as a heap whose front is the least slow.
    std::vector<SlowFrame> slowest;
    // Since the last progress record: the histogram as it was then, the
    // frames counted then and the longest inference since.
    LatencyHistogram interval_start;
    uint32_t interval_frames_start = 0;
    uint64_t interval_max_us = 0;
    uint32_t warmup = 0;            // warm-up frames run
    uint32_t kept = 0;              // failed frames whose outputs were kept
    uint32_t within_tolerance = 0;  // output checks passed within tolerance, not bit-identical
    uint32_t samples = 0;
    uint32_t failed_samples = 0;
    std::string first_failed_sample;        // kept: the samples are released before the summary
    uint32_t frame_errors = 0;              // runtime errors inside measured frames
    std::vector<uint32_t> output_failures;  // failed frames per output
    std::vector<uint8_t> sample_failed;
};

// The inputs and golden outputs of one frame: the -i and -c files, or a sample.
struct frame_data {
    const std::vector<std::string>& input_files;
    const std::vector<uint32_t>& input_sizes;
    const std::vector<char*>& inputs;
    const std::vector<std::string>& gt_files;
    const std::vector<uint32_t>& gt_sizes;
    const std::vector<char*>& gts;
};

frame_data data_of(const cmd_opt& opt) {
    return {opt.input_files, opt.input_sizes, opt.inputs, opt.gt_files, opt.gt_sizes, opt.gts};
}

frame_data data_of(const sample_t& sample) {
    return {sample.input_files, sample.input_sizes, sample.inputs,
            sample.gt_files,    sample.gt_sizes,    sample.gts};
}

struct RunState {
    kra_ctx_handle_t ctx = nullptr;
    uint64_t graph_id = 0;
    uint64_t job_id = 0;
    uint32_t input_count = 0;
    uint32_t output_count = 0;
    std::vector<tensor_desc_t> input_descs;
    std::vector<tensor_desc_t> output_descs;
    std::vector<char*> outputs;
    // Per round, one dump file name per output, made once for the whole run.
    std::vector<std::string> dump_names[2];
    // The files a dump must never be written over: the model, the inputs
    // and the golden files, as they were before the first frame.
    std::vector<std::pair<const char*, struct stat>> originals;
    uint32_t frame_count = kDefaultFrameCount;
    int result = -1;
    bool last_inference_slow = false;
    uint32_t longest = 0;  // slowest frames to keep, 0 when none are reported
    // The monotonic clock as the last inference ended.
    int64_t clock_ns = 0;
    RunSummary summary;
    // One check per output when any output is checked within a tolerance.
    std::vector<kra_tolerance::Match> matches;
    std::vector<uint8_t> output_failed;
    std::vector<uint32_t> sample_order;  // the dataset's samples as the frames take them
    const std::vector<sample_t>* samples = nullptr;
    // Runtime errors in a measured frame fail that frame, up to max_errors.
    bool ride_through = false;
    uint32_t max_errors = 0;
};

// ---------------------------------------------------------------------------
// Orderly stop: a signal only asks; the frame loop looks between frames.

volatile sig_atomic_t stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// timeout, systemd and CI runners signal the process and then its group:
// a request repeated this soon is the same request.
constexpr int64_t kRepeatedRequest_ns = 1000000000;
// Touched by the handler only, which no stop signal interrupts.
int64_t first_request_ns = 0;

int64_t monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

extern "C" void on_stop_signal(int number) {
    const int saved_errno = errno;
    const int64_t now = monotonic_ns();
    if (stop_signal == 0) {
        first_request_ns = now;
        stop_signal = number;
        // The release must end in bounded time, even behind a hung call.
        note_stop_request();
    } else if (number != SIGPIPE && now - first_request_ns >= kRepeatedRequest_ns) {
        // Writes to a closed pipe raise SIGPIPE again and again; only a
        // second request from someone, a second later, means "now".
        static_cast<void>(::signal(number, SIG_DFL));
        static_cast<void>(::raise(number));
    }
    errno = saved_errno;
}

void install_stop_handlers() {
    for (const int number : kStopSignals) {
        struct sigaction current {};
        static_cast<void>(::sigaction(number, nullptr, &current));
        // nohup and background jobs hand signals down ignored on purpose.
        if (current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : kStopSignals) {
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = SA_RESTART;
        static_cast<void>(::sigaction(number, &action, nullptr));
    }
    // A file-size limit then fails the dump write (EFBIG) instead of killing us.
    static_cast<void>(::signal(SIGXFSZ, SIG_IGN));
}

const char* signal_name(int number) {
    switch (number) {
        case SIGINT:
            return kra_records::kStopSigint;
        case SIGTERM:
            return kra_records::kStopSigterm;
        case SIGHUP:
            return kra_records::kStopSighup;
        case SIGPIPE:
            return kra_records::kStopSigpipe;
        default:
            return kra_records::kStopOtherSignal;
    }
}

// Ends the process by the signal that stopped it, so shells and CI see an
// interrupted run.
void end_by_signal(int number) {
    static_cast<void>(::signal(number, SIG_DFL));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
    static_cast<void>(::raise(number));
}

// A closed standard stream would be taken by the next file opened (a dump,
// a trace), which would then receive the records.
void keep_standard_streams_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != -1 && opened != fd) {
                static_cast<void>(::dup2(opened, fd));
                static_cast<void>(::close(opened));
            }
        }
    }
}

// The whole pause, even when a signal arrives during it.
void pause_before_second_round() {
    struct timespec left {
        0, kSecondRoundPause_ns
    };
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------

void stop_run(RunState& run, const char* cause) {
    if (run.summary.stopped_by == nullptr) {
        run.summary.stopped_by = cause;
    }
}

// Every runtime call runs watched under its own name: one that never
// returns ends the run from outside (see start_call_watch).
template <typename Call>
kra_status_t watched(const char* name, Call call) {
    enter_call(name);
    const kra_status_t status = call();
    leave_call();
    return status;
}

// The text of a failed runtime call.
const char* failure_text(const RunState& run, kra_status_t status) {
    const char* text = nullptr;
    watched("kra_get_error_message", [&] { return kra_get_error_message(run.ctx, status, &text); });
    return text != nullptr ? text : "unknown error";
}

// Every failed runtime call is counted, and logged as its record's first
// word (the call's name), ": " and the runtime's text.
[[gnu::noinline, gnu::cold]] void log_failed_call(RunState& run, const char* call,
                                                  kra_status_t status) {
    ++run.summary.runtime_errors;
    DbgLogger{kErr}(kra_records::kFailedCall.format, call, failure_text(run, status));
}

// A failed runtime call that ends the run: the summary names the call as
// what stopped it. Cold and out of line, so the frame loop's paths carry
// no failure record.
[[gnu::noinline, gnu::cold]] void stop_on_failed_call(RunState& run, const char* call,
                                                      kra_status_t status) {
    log_failed_call(run, call, status);
    stop_run(run, call);
}

// A runtime call that failed inside a frame: the frame fails, and the run
// rides through it while no more than max_errors have happened.
[[gnu::noinline, gnu::cold]] void frame_call_failed(RunState& run, const char* call,
                                                    kra_status_t status) {
    log_failed_call(run, call, status);
    if (!run.ride_through || ++run.summary.frame_errors > run.max_errors) {
        stop_run(run, call);
    }
}

int read_descriptors(RunState& run, kra_tensor_kind_t kind, uint32_t& count,
                     std::vector<tensor_desc_t>& descs) {
    kra_status_t status = watched("kra_get_tensor_count", [&] {
        return kra_get_tensor_count(run.ctx, run.graph_id, kind, &count);
    });
    if (status != 0) {
        stop_on_failed_call(run, kra_records::kGetTensorCount.name, status);
        return -1;
    }
    // One by one: the count comes from the runtime and may be far larger
    // than the descriptors it can give.
    for (uint32_t index = 0; index < count; ++index) {
        tensor_desc_t desc{};
        status = watched("kra_get_tensor_descriptor", [&] {
            return kra_get_tensor_descriptor(run.ctx, run.graph_id, kind, index, &desc);
        });
        if (status != 0) {
            stop_on_failed_call(run, kra_records::kGetTensorDescriptor.name, status);
            return -1;
        }
        descs.push_back(desc);
    }
    return 0;
}

const char kFirstRound[] = "/Output_1round_dump_";
const char kSecondRound[] = "/Output_2round_dump_";

std::string dump_name(const cmd_opt& opt, const char* round, uint32_t index) {
    return std::string(opt.dump_dir) + round + std::to_string(index) + ".bin";
}

void make_dump_names(RunState& run, const cmd_opt& opt) {
    const char* const rounds[2] = {kFirstRound, kSecondRound};
    for (int round = 0; round < 2; ++round) {
        for (uint32_t j = 0; j < run.output_count; ++j) {
            run.dump_names[round].push_back(dump_name(opt, rounds[round], j));
        }
    }
}

// Writes output j to name; its record only when logged.
int dump_output(RunState& run, uint32_t j, const std::string& name, bool log) {
    if (dump_file_helper(name.c_str(), run.outputs[j], run.output_descs[j].size) < 0) {
        DbgLogger{kErr}(kra_records::kDumpFailed.format, name.c_str());
        stop_run(run, kra_records::kStopDumpFile.name);
        return -1;
    }
    if (log) {
        DbgLogger{kInfo}(kra_records::kSavedOutput.format, j, name.c_str());
    }
    return 0;
}

// Fetches every output and, given names, writes each under its name.
int fetch_and_dump(RunState& run, const std::vector<std::string>* names, bool log) {
    for (uint32_t j = 0; j < run.output_count; ++j) {
        const kra_status_t status = watched("kra_get_tensor", [&] {
            return kra_get_tensor(run.ctx, run.job_id, KRA_TENSOR_OUTPUT, j, run.outputs[j]);
        });
        if (status != 0) {
            frame_call_failed(run, kra_records::kGetTensor.name, status);
            return -1;
        }
        if (log) {
            DbgLogger{kInfo}(kra_records::kGotOutput.format, j, j + 1, run.output_count);
        }
        if (names != nullptr && dump_output(run, j, (*names)[j], log) != 0) {
            return -1;
        }
    }
    return 0;
}

// Writes every output, as fetched, under names.
int dump_outputs(RunState& run, const std::vector<std::string>& names) {
    for (uint32_t j = 0; j < run.output_count; ++j) {
        if (dump_output(run, j, names[j], true) != 0) {
            return -1;
        }
    }
    return 0;
}

// The file of the run's own that name already is, or null.
const char* original_of(const RunState& run, const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
        return nullptr;
    }
    for (const auto& [original, other] : run.originals) {
        if (status.st_dev == other.st_dev && status.st_ino == other.st_ino) {
            return original;
        }
    }
    return nullptr;
}

// Refuses a dump name that would overwrite the model, an input or a golden file.
int refuse_original(RunState& run, const std::string& name) {
    const char* original = original_of(run, name);
    if (original != nullptr) {
        DbgLogger{kErr}(kra_records::kDumpSameFile.format, name.c_str(), original);
        stop_run(run, kra_records::kStopDumpSameFile.name);
        return -1;
    }
    return 0;
}

// The evidence of a failed frame, under names no later frame writes.
int keep_failed_outputs(RunState& run, const cmd_opt& opt, const frame_data& data, uint32_t frame) {
    const std::string prefix =
        std::string(opt.dump_dir) + "/Failed_frame" + std::to_string(frame) + "_dump_";
    for (uint32_t j = 0; j < run.output_count; ++j) {
        const std::string name = prefix + std::to_string(j) + ".bin";
        if (refuse_original(run, name) != 0 || dump_output(run, j, name, false) != 0) {
            return -1;
        }
        DbgLogger{kInfo}(kra_records::kKeptOutput.format, j, frame, name.c_str(),
                         j < data.gt_files.size() ? data.gt_files[j].c_str() : kra_records::kNone);
    }
    ++run.summary.kept;
    return 0;
}

int load_inputs(RunState& run, const frame_data& data, bool log) {
    const auto loaded = static_cast<uint32_t>(data.inputs.size());
    const uint32_t n = run.input_count < loaded ? run.input_count : loaded;
    for (uint32_t j = 0; j < n; ++j) {
        const char* name = data.input_files[j].c_str();
        if (run.input_descs[j].size > data.input_sizes[j]) {
            DbgLogger{kErr}(kra_records::kInputTooShort.format, name, data.input_sizes[j], j,
                            run.input_descs[j].size);
            stop_run(run, kra_records::kStopInputFile.name);
            return -1;
        }
        const kra_status_t status = watched("kra_load_tensor", [&] {
            return kra_load_tensor(run.ctx, run.job_id, j, data.inputs[j]);
        });
        if (status != 0) {
            frame_call_failed(run, kra_records::kLoadTensor.name, status);
            return -1;
        }
        if (log) {
            DbgLogger{kInfo}(kra_records::kLoadedInput.format, j, name, j + 1, run.input_count);
        }
    }
    return 0;
}

// Keeps frame among the slowest few: one comparison once they are known.
void note_slow_frame(RunState& run, uint64_t us, uint32_t frame) {
    std::vector<SlowFrame>& slowest = run.summary.slowest;
    const SlowFrame slow{us, frame};
    if (slowest.size() < run.longest) {
        slowest.push_back(slow);
        std::push_heap(slowest.begin(), slowest.end(), slower);
    } else if (slower(slow, slowest.front())) {
        std::pop_heap(slowest.begin(), slowest.end(), slower);
        slowest.back() = slow;
        std::push_heap(slowest.begin(), slowest.end(), slower);
    }
}

// Runs the job once; a counted inference is timed for the summary.
int infer(RunState& run, uint32_t frame, bool first, bool counted, bool log) {
    if (first || run.last_inference_slow) {
        flush_records();
    }
    const int64_t start = monotonic_ns();
    const kra_status_t status =
        watched("kra_job_infer_sync", [&] { return kra_job_infer_sync(run.ctx, run.job_id, -1); });
    run.clock_ns = monotonic_ns();
    const int64_t took = run.clock_ns - start;
    if (counted) {
        RunSummary& summary = run.summary;
        const auto us = static_cast<uint64_t>(took / 1000);
        if (summary.infer_us.count() == 0 || us > summary.infer_us.max()) {
            summary.max_frame = frame;
        }
        summary.infer_us.add(us);
        summary.interval_max_us = std::max(summary.interval_max_us, us);
        if (run.longest > 0) {
            note_slow_frame(run, us, frame);
        }
    }
    run.last_inference_slow = took >= kSlowInference_ns;
    if (status != 0) {
        frame_call_failed(run, kra_records::kFinishJob.name, status);
        return -1;
    }
    if (log) {
        DbgLogger{kInfo}(kra_records::kFinishJobSuccess.format);
    }
    return 0;
}

void count_failed_frame(RunSummary& summary, uint32_t frame, const check_detail& detail) {
    if (summary.failed++ == 0) {
        summary.first_failed_frame = frame;
        summary.first_failure = detail;
    }
}

const std::string& opt_sample_name(const RunState& run, uint32_t sample) {
    return (*run.samples)[sample].name;
}

// The failed frame's sample, when the run has a dataset.
void count_failed_sample(RunState& run, uint32_t sample) {
    RunSummary& summary = run.summary;
    if (run.sample_order.empty() || summary.sample_failed[sample] != 0) {
        return;
    }
    summary.sample_failed[sample] = 1;
    if (summary.failed_samples++ == 0) {
        summary.first_failed_sample = opt_sample_name(run, sample);
    }
}

// Of the outputs that failed in this frame, the fewest failures any had
// before it: the frame is kept while that is under --keep-failed.
uint32_t fewest_output_failures(const RunState& run) {
    uint32_t fewest = UINT32_MAX;
    for (size_t j = 0; j < run.output_failed.size(); ++j) {
        if (run.output_failed[j] != 0) {
            fewest = std::min(fewest, run.summary.output_failures[j]);
        }
    }
    return fewest;
}

// Counts the frame's failure for each output that failed in it; clears the
// marks for the next check.
void count_failed_outputs(RunState& run) {
    for (size_t j = 0; j < run.output_failed.size(); ++j) {
        if (run.output_failed[j] != 0) {
            run.output_failed[j] = 0;
            ++run.summary.output_failures[j];
        }
    }
}

const kra_tolerance::Match* matches_of(const RunState& run) {
    return run.matches.empty() ? nullptr : run.matches.data();
}

// One frame; a failed check is counted, every other failure stops the run
// (a runtime error only fails the frame while the run rides through).
// A quiet run writes no record of what passes.
void run_frame(RunState& run, const cmd_opt& opt, uint32_t frame, uint32_t sample) {
    const bool log = !opt.quiet;
    const frame_dumps_t dumps = frame_dumps(opt, run.summary.failed);
    const frame_data data = opt.samples.empty() ? data_of(opt) : data_of(opt.samples[sample]);
    if (load_inputs(run, data, log) != 0 || infer(run, frame, frame == 0, true, log) != 0 ||
        fetch_and_dump(run, dumps.first_read ? &run.dump_names[0] : nullptr, log) != 0) {
        if (run.summary.stopped_by == nullptr) {
            count_failed_frame(run.summary, frame, check_detail{});
            count_failed_sample(run, sample);
        }
        return;
    }
    check_detail detail;
    detail.output_failed = run.output_failed.data();
    const int checked = check_results_helper(run.outputs, run.output_descs, data.gts, data.gt_sizes,
                                             opt.verbose, &detail, log, matches_of(run));
    detail.output_failed = nullptr;
    run.summary.within_tolerance += detail.within_tolerance;
    if (checked == 0) {
        ++run.summary.passed;
        return;
    }
    if (!opt.verbose) {
        count_failed_frame(run.summary, frame, detail);
        count_failed_sample(run, sample);
        // Kept first: the evidence is on disk even if the dump write fails.
        // Each output keeps its own first failures.
        const bool keep = frame_dumps(opt, fewest_output_failures(run)).keep;
        count_failed_outputs(run);
        if (keep && keep_failed_outputs(run, opt, data, frame) != 0) {
            return;
        }
        if (dumps.failed) {
            dump_outputs(run, run.dump_names[0]);
        }
        return;
    }
    std::fill(run.output_failed.begin(), run.output_failed.end(), 0);
    if (dumps.failed && dump_outputs(run, run.dump_names[0]) != 0) {
        return;
    }
    // A read taken too early gets one more chance, without running the job again.
    pause_before_second_round();
    DbgLogger{kInfo}(kra_records::kSecondRoundStart.format);
    if (fetch_and_dump(run, dumps.second_read ? &run.dump_names[1] : nullptr, true) != 0) {
        if (run.summary.stopped_by == nullptr) {
            count_failed_frame(run.summary, frame, detail);
            count_failed_sample(run, sample);
        }
        return;
    }
    check_detail second;
    const int checked_again =
        check_results_helper(run.outputs, run.output_descs, data.gts, data.gt_sizes, false, &second,
                             true, matches_of(run));
    run.summary.within_tolerance += second.within_tolerance;
    if (checked_again == 0) {
        ++run.summary.passed;
        ++run.summary.second_round_passed;
        return;
    }
    count_failed_frame(run.summary, frame, detail);
    count_failed_sample(run, sample);
    DbgLogger{kInfo}(kra_records::kSecondRoundFailed.format);
    stop_run(run, kra_records::kStopSecondRound.name);
}

// Seconds as a count of nanoseconds, at least 1 and far from overflow.
int64_t seconds_ns(double seconds) {
    constexpr double kLimit_ns = 4e18;
    const double ns = seconds * 1e9;
    return ns >= kLimit_ns ? static_cast<int64_t>(kLimit_ns)
                           : std::max<int64_t>(1, static_cast<int64_t>(ns));
}

// Frames that count for nothing: caches, clocks and lazy set-up of the
// runtime settle before the measured frames.
int warm_up(RunState& run, const cmd_opt& opt) {
    if (opt.warmup == 0) {
        return 0;
    }
    DbgLogger{kInfo}(kra_records::kWarmupStart.format, opt.warmup);
    const int64_t start = monotonic_ns();
    for (uint32_t i = 0; i < opt.warmup; ++i) {
        if (stop_signal != 0) {
            stop_run(run, signal_name(stop_signal));
            return -1;
        }
        const uint32_t sample =
            opt.samples.empty() ? 0 : run.sample_order[i % run.sample_order.size()];
        const frame_data data = opt.samples.empty() ? data_of(opt) : data_of(opt.samples[sample]);
        if (load_inputs(run, data, false) != 0 || infer(run, i, i == 0, false, false) != 0 ||
            fetch_and_dump(run, nullptr, false) != 0) {
            return -1;
        }
        ++run.summary.warmup;
    }
    const double took_s = static_cast<double>(monotonic_ns() - start) / 1e9;
    DbgLogger{kInfo}(kra_records::kWarmupDone.format, opt.warmup, took_s);
    return 0;
}

// The counts so far and the figures of the frames since the last record.
void log_progress(RunState& run, int64_t now_ns) {
    RunSummary& summary = run.summary;
    const double elapsed_s = static_cast<double>(now_ns - summary.loop_start_ns) / 1e9;
    const double frames_per_s = elapsed_s > 0 ? summary.frames / elapsed_s : 0.0;
    const LatencyHistogram interval =
        summary.infer_us.since(summary.interval_start, summary.interval_max_us);
    const uint32_t interval_frames = summary.frames - summary.interval_frames_start;
    const auto p50 = static_cast<unsigned long long>(interval.percentile(0.50));
    const auto p99 = static_cast<unsigned long long>(interval.percentile(0.99));
    const auto max = static_cast<unsigned long long>(interval.max());
    if (run.max_errors > 0) {
        DbgLogger{kInfo}(kra_records::kProgressWithErrors.format, summary.frames, summary.passed,
                         summary.failed, elapsed_s, frames_per_s, interval_frames, p50, p99, max,
                         summary.runtime_errors);
    } else {
        DbgLogger{kInfo}(kra_records::kProgress.format, summary.frames, summary.passed,
                         summary.failed, elapsed_s, frames_per_s, interval_frames, p50, p99, max);
    }
    summary.interval_start = summary.infer_us;
    summary.interval_frames_start = summary.frames;
    summary.interval_max_us = 0;
}

// Writes items, each preceded by a blank but the first, in records of
// format that stay within the record limit.
void log_list(const char* format, const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty() && text.size() + 1 + item.size() > kListRecordLimit - 32) {
            DbgLogger{kInfo}(format, text.c_str());
            text.clear();
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += item;
    }
    if (!text.empty()) {
        DbgLogger{kInfo}(format, text.c_str());
    }
}

std::string pair_text(unsigned long long first, unsigned long long second) {
    char text[48];
    std::snprintf(text, sizeof(text), "%llu:%llu", first, second);
    return text;
}

// A run whose passing frames write no records still leaves their timing:
// the figures, the slowest frames and the histogram to redraw them from.
void log_latency(RunState& run) {
    RunSummary& summary = run.summary;
    const LatencyHistogram& infer = summary.infer_us;
    if (infer.count() == 0) {
        return;
    }
    const auto figure = [&infer](double fraction) {
        return static_cast<unsigned long long>(infer.percentile(fraction));
    };
    DbgLogger{kInfo}(kra_records::kLatency.format, static_cast<uint32_t>(infer.count()),
                     static_cast<unsigned long long>(infer.min()), figure(0.50), figure(0.90),
                     figure(0.95), figure(0.99), figure(0.999),
                     static_cast<unsigned long long>(infer.max()), summary.max_frame,
                     static_cast<unsigned long long>(infer.mean()));
    std::vector<SlowFrame>& slowest = summary.slowest;
    std::sort(slowest.begin(), slowest.end(), slower);
    std::vector<std::string> items;
    items.reserve(slowest.size());
    for (const SlowFrame& slow : slowest) {
        items.push_back(pair_text(slow.frame, slow.us));
    }
    log_list(kra_records::kSlowestFrames.format, items);
    items.clear();
    const std::vector<uint64_t>& buckets = infer.buckets();
    for (size_t index = 0; index < buckets.size(); ++index) {
        if (buckets[index] != 0) {
            items.push_back(pair_text(LatencyHistogram::bucket_lower(index), buckets[index]));
        }
    }
    log_list(kra_records::kLatencyHistogram.format, items);
}

// Leaves the run's result: -1 when any frame failed its check or the loop
// was stopped, else 0.
void run_frames(RunState& run, const cmd_opt& opt) {
    RunSummary& summary = run.summary;
    summary.planned = run.frame_count;
    if (opt.quiet || opt.dumps != dump_mode_t::every) {
        run.longest = opt.longest;
        // Grown a frame at a time only past a sensible count.
        summary.slowest.reserve(std::min<uint32_t>(opt.longest, 1024));
    }
    if (warm_up(run, opt) != 0) {
        return;
    }
    summary.loop_start_ns = monotonic_ns();
    run.clock_ns = summary.loop_start_ns;
    const bool timed = opt.duration_s > 0;
    const int64_t end_ns = timed ? summary.loop_start_ns + seconds_ns(opt.duration_s) : 0;
    const bool progress = opt.progress_s > 0;
    const int64_t progress_ns = progress ? seconds_ns(opt.progress_s) : 0;
    int64_t last_progress_ns = summary.loop_start_ns;
    run.ride_through = run.max_errors > 0;
    for (uint32_t i = 0; i < run.frame_count && summary.stopped_by == nullptr; ++i) {
        if (stop_signal != 0) {
            stop_run(run, signal_name(stop_signal));
            break;
        }
        if (i > 0 && timed && monotonic_ns() >= end_ns) {
            // Ended by its time: complete, with as many frames planned as begun.
            summary.planned = i;
            break;
        }
        if (i > 0 && progress && run.clock_ns - last_progress_ns >= progress_ns) {
            log_progress(run, run.clock_ns);
            last_progress_ns = run.clock_ns;
        }
        ++summary.frames;
        const bool dataset = !run.sample_order.empty();
        const uint32_t sample = dataset ? run.sample_order[i % run.sample_order.size()] : 0;
        if (opt.quiet) {
            defer_record(kra_records::kFrame.format, i);
            if (dataset) {
                defer_second_record(kra_records::kSample.format, sample,
                                    opt.samples[sample].name.c_str());
            }
            run_frame(run, opt, i, sample);
            cancel_deferred_record();
        } else {
            DbgLogger{kInfo}(kra_records::kFrame.format, i);
            if (dataset) {
                DbgLogger{kInfo}(kra_records::kSample.format, sample,
                                 opt.samples[sample].name.c_str());
            }
            run_frame(run, opt, i, sample);
        }
    }
    run.ride_through = false;
    summary.loop_end_ns = monotonic_ns();
    run.result = summary.stopped_by == nullptr && summary.failed == 0 ? 0 : -1;
    if (opt.quiet || opt.dumps != dump_mode_t::every) {
        log_latency(run);
    }
}

int allocate_outputs(RunState& run) {
    run.outputs.reserve(run.output_descs.size());
    for (const tensor_desc_t& desc : run.output_descs) {
        // Zero-filled: a runtime that writes less must not put old heap into a dump.
        char* buffer = new (std::nothrow) char[desc.size]();
        if (buffer == nullptr) {
            DbgLogger{kErr}(kra_records::kOutputBufferFailed.format, desc.size);
            stop_run(run, kra_records::kStopOutputBuffer.name);
            return -1;
        }
        run.outputs.push_back(buffer);
    }
    return 0;
}

// A dump written over the model, an input or a golden file would destroy
// what the run is checked against (and let the next run of a broken model pass).
int check_dump_names(RunState& run, const cmd_opt& opt) {
    const auto keep = [&run](const char* name) {
        struct stat status {};
        if (::stat(name, &status) == 0) {
            run.originals.emplace_back(name, status);
        }
    };
    keep(opt.bin_file_name);
    for (const std::string& name : opt.input_files) {
        keep(name.c_str());
    }
    for (const std::string& name : opt.gt_files) {
        keep(name.c_str());
    }
    if (!opt.samples.empty()) {
        keep(opt.dataset_file.c_str());
    }
    for (const sample_t& sample : opt.samples) {
        for (const std::string& name : sample.input_files) {
            keep(name.c_str());
        }
        for (const std::string& name : sample.gt_files) {
            keep(name.c_str());
        }
    }
    for (const std::vector<std::string>& names : run.dump_names) {
        for (const std::string& dump : names) {
            if (refuse_original(run, dump) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Each output's check, from one --match per output or one for all; none
// given keeps the byte compare.
int resolve_matches(RunState& run, const cmd_opt& opt) {
    if (opt.matches.empty()) {
        return 0;
    }
    const auto given = static_cast<uint32_t>(opt.matches.size());
    if (given != 1 && given != run.output_count) {
        DbgLogger{kErr}(kra_records::kMatchCountMismatch.format, given, run.output_count);
        stop_run(run, kra_records::kStopMatch.name);
        return -1;
    }
    for (uint32_t j = 0; j < run.output_count; ++j) {
        const kra_tolerance::Match& match = opt.matches[given == 1 ? 0 : j];
        const size_t element = kra_tolerance::dtype_size(match.type);
        if (!match.exact && run.output_descs[j].size % element != 0) {
            DbgLogger{kErr}(kra_records::kMatchPartialElements.format, j, run.output_descs[j].size,
                            kra_tolerance::dtype_name(match.type));
            stop_run(run, kra_records::kStopMatch.name);
            return -1;
        }
        DbgLogger{kInfo}(kra_records::kOutputCheck.format, j,
                         kra_tolerance::match_text(match).c_str());
        run.matches.push_back(match);
    }
    return 0;
}

// A sample's files against the model's tensors: one each, of the tensor's size.
int check_sample(RunState& run, const cmd_opt& opt, const sample_t& sample) {
    const auto fault = [&](const std::string& what) {
        DbgLogger{kErr}(kra_records::kDatasetLineFault.format, opt.dataset_file.c_str(),
                        sample.line, what.c_str());
        stop_run(run, kra_records::kStopDataset.name);
        return -1;
    };
    if (sample.inputs.size() != run.input_count) {
        return fault(std::to_string(sample.inputs.size()) + " inputs, the model has " +
                     std::to_string(run.input_count));
    }
    if (sample.gts.size() != run.output_count) {
        return fault(std::to_string(sample.gts.size()) + " golden files, the model has " +
                     std::to_string(run.output_count) + " outputs");
    }
    for (uint32_t j = 0; j < run.input_count; ++j) {
        if (sample.input_sizes[j] != run.input_descs[j].size) {
            return fault("input " + std::to_string(j) + " " + sample.input_files[j] + " is " +
                         std::to_string(sample.input_sizes[j]) + " bytes, the tensor has " +
                         std::to_string(run.input_descs[j].size));
        }
    }
    for (uint32_t j = 0; j < run.output_count; ++j) {
        if (sample.gt_sizes[j] != run.output_descs[j].size) {
            return fault("golden " + std::to_string(j) + " " + sample.gt_files[j] + " is " +
                         std::to_string(sample.gt_sizes[j]) + " bytes, the tensor has " +
                         std::to_string(run.output_descs[j].size));
        }
    }
    return 0;
}

// The order in which the frames take the samples: the list's, or a
// permutation that the seed alone decides (the same on every platform).
void order_samples(RunState& run, const cmd_opt& opt) {
    const auto count = static_cast<uint32_t>(opt.samples.size());
    run.sample_order.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
        run.sample_order[k] = k;
    }
    if (!opt.random_order) {
        return;
    }
    std::mt19937_64 generator(opt.random_seed);
    for (uint32_t k = count; k > 1; --k) {
        // Rejection keeps every position equally likely.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % k;
        uint64_t draw = generator();
        while (draw >= limit) {
            draw = generator();
        }
        std::swap(run.sample_order[k - 1], run.sample_order[draw % k]);
    }
}

int prepare_samples(RunState& run, const cmd_opt& opt) {
    for (const sample_t& sample : opt.samples) {
        if (check_sample(run, opt, sample) != 0) {
            return -1;
        }
    }
    order_samples(run, opt);
    run.samples = &opt.samples;
    run.summary.sample_failed.assign(opt.samples.size(), 0);
    return 0;
}

// Steps 10 and on, with the job created: frames, then the job's release.
void run_job(RunState& run, cmd_opt& opt) {
    kra_dump_config_t dump{};
    dump.dump_dir = opt.dump_dir;
    kra_status_t status = watched(
        "kra_config_job", [&] { return kra_config_job(run.ctx, run.job_id, opt.dump_opt, &dump); });
    if (status != 0) {
        log_failed_call(run, kra_records::kConfigJob.name, status);
    }
    const auto loaded = static_cast<uint32_t>(opt.inputs.size());
    if (opt.samples.empty() && run.input_count != loaded) {
        DbgLogger{kInfo}(kra_records::kInputCountMismatch.format, loaded, run.input_count);
    }
    make_dump_names(run, opt);
    run.max_errors = opt.max_errors;
    run.output_failed.assign(run.output_count, 0);
    run.summary.output_failures.assign(run.output_count, 0);
    if (prepare_samples(run, opt) == 0 && resolve_matches(run, opt) == 0 &&
        check_dump_names(run, opt) == 0 && allocate_outputs(run) == 0) {
        run.frame_count = opt.frame_cnt != 0 ? opt.frame_cnt : kDefaultFrameCount;
        if (opt.duration_s > 0 && !opt.frame_cnt_given) {
            // Bounded by time alone.
            run.frame_count = UINT32_MAX;
        }
        // Printed as the signed number it always was.
        DbgLogger{kInfo}(kra_records::kFrameCount.format, static_cast<int32_t>(run.frame_count));
        run_frames(run, opt);
    }
    status = watched("kra_clean_job", [&] { return kra_clean_job(run.ctx, run.job_id); });
    if (status != 0) {
        log_failed_call(run, kra_records::kCleanJob.name, status);
    } else {
        DbgLogger{kInfo}(kra_records::kCleanJobSuccess.format);
    }
}

// Steps 5 to 11, with the model loaded: everything up to its release.
void run_graph(RunState& run, cmd_opt& opt) {
    kra_build_version_t build{};
    build.graph_id = run.graph_id;
    kra_status_t status = watched("kra_ioctl", [&] {
        return kra_ioctl(run.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build);
    });
    if (status != 0) {
        stop_on_failed_call(run, kra_records::kIoctl.name, status);
    } else {
        DbgLogger{kInfo}(kra_records::kBuildVersion.format, build.build_version);
        if (read_descriptors(run, KRA_TENSOR_INPUT, run.input_count, run.input_descs) == 0 &&
            read_descriptors(run, KRA_TENSOR_OUTPUT, run.output_count, run.output_descs) == 0) {
            kra_job_settings_t settings{};
            kra_job_params_t params{};
            params.settings = &settings;
            status = watched("kra_create_job", [&] {
                return kra_create_job(run.ctx, run.graph_id, &run.job_id, &params);
            });
            if (status != 0) {
                stop_on_failed_call(run, kra_records::kCreateJob.name, status);
            } else {
                DbgLogger{kInfo}(kra_records::kCreateJobSuccess.format);
                run_job(run, opt);
            }
        }
    }
    status = watched("kra_unload_graph", [&] { return kra_unload_graph(run.ctx, run.graph_id); });
    if (status != 0) {
        log_failed_call(run, kra_records::kUnloadGraph.name, status);
    } else {
        DbgLogger{kInfo}(kra_records::kUnloadGraphSuccess.format);
    }
}

// Steps 3 to 12, with the context open: everything up to its close.
void run_context(RunState& run, cmd_opt& opt) {
    kra_driver_version_t versions;
    std::memset(&versions, 0, sizeof(versions));
    kra_status_t status = watched("kra_ioctl", [&] {
        return kra_ioctl(run.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &versions);
    });
    if (status != 0) {
        stop_on_failed_call(run, kra_records::kIoctl.name, status);
    } else {
        // The texts are printed as zero-terminated; keep that true whatever the library wrote.
        versions.umd_version[sizeof(versions.umd_version) - 1] = '\0';
        versions.kmd_version[sizeof(versions.kmd_version) - 1] = '\0';
        DbgLogger{kInfo}(kra_records::kDriverVersions.format, versions.umd_version,
                         versions.kmd_version);
        status = watched("kra_load_graph", [&] {
            return kra_load_graph(run.ctx, opt.bin_file_name, &run.graph_id, nullptr);
        });
        if (status != 0) {
            ++run.summary.runtime_errors;
            DbgLogger{kErr}(kra_records::kLoadGraphFailed.format, failure_text(run, status),
                            opt.bin_file_name);
            stop_run(run, kra_records::kLoadGraph.name);
        } else {
            DbgLogger{kInfo}(kra_records::kLoadGraphSuccess.format, opt.bin_file_name);
            run_graph(run, opt);
        }
    }
    status = watched("kra_deinit_context", [&] { return kra_deinit_context(run.ctx); });
    if (status != 0) {
        log_failed_call(run, kra_records::kDeinitCtx.name, status);
        run.result = -1;
    } else {
        DbgLogger{kInfo}(kra_records::kDeinitCtxSuccess.format);
    }
}

// A sample's name as one word of the summary: blanks and '%' as %XX.
std::string summary_word(const std::string& name) {
    std::string word;
    for (const char c : name) {
        if (c == ' ' || c == '%' || static_cast<unsigned char>(c) >= 0x80) {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
            word += escaped;
        } else {
            word += c;
        }
    }
    return word;
}

// The fields of the dataset and tolerance options, only when they are given.
std::string accuracy_fields(const RunState& run, const cmd_opt& opt) {
    const RunSummary& summary = run.summary;
    std::string fields;
    if (!opt.dataset_file.empty()) {
        fields += " samples=" + std::to_string(summary.samples) +
                  " failed_samples=" + std::to_string(summary.failed_samples) +
                  " first_failed_sample=" +
                  (summary.failed_samples > 0 ? summary_word(summary.first_failed_sample)
                                              : std::string("none"));
    }
    const bool tolerant =
        std::any_of(opt.matches.begin(), opt.matches.end(),
                    [](const kra_tolerance::Match& match) { return !match.exact; });
    if (tolerant) {
        fields += " within_tolerance=" + std::to_string(summary.within_tolerance);
    }
    return fields;
}

// The summary's values; end_ns closes the frames' time, released says
// whether the release ran. Arithmetic only: the hang path calls it too.
void fill_summary(const RunState& run, const cmd_opt& opt, bool passed, const char* stopped_by,
                  int64_t end_ns, const char* released, kra_records::SummaryValues& v) {
    using kra_records::FieldValue;
    namespace field = kra_records::field;
    const RunSummary& summary = run.summary;
    const bool failed = summary.failed > 0;
    const double elapsed_s = static_cast<double>(end_ns - summary.loop_start_ns) / 1e9;
    const double frames_per_s =
        summary.frames > 0 && elapsed_s > 0 ? summary.frames / elapsed_s : 0.0;
    const LatencyHistogram& infer = summary.infer_us;
    const bool inferred = infer.count() > 0;
    v[field::kResult] = FieldValue::of_text(passed ? kra_records::kPass : kra_records::kFail);
    v[field::kFrames] = FieldValue::of_count(summary.frames);
    v[field::kPlanned] = FieldValue::of_count(summary.planned);
    v[field::kPassed] = FieldValue::of_count(summary.passed);
    v[field::kFailed] = FieldValue::of_count(summary.failed);
    v[field::kSecondRoundPassed] = FieldValue::of_count(summary.second_round_passed);
    v[field::kFirstFailedFrame] = FieldValue::of_count(summary.first_failed_frame, failed);
    v[field::kFirstFailedOutput] =
        FieldValue::of_count(summary.first_failure.failed_output,
                             failed && summary.first_failure.failed_output != kNone);
    v[field::kFirstFailedByte] = FieldValue::of_count(
        summary.first_failure.failed_byte, failed && summary.first_failure.failed_byte != kNone);
    v[field::kStoppedBy] = FieldValue::of_text(stopped_by);
    v[field::kRuntimeErrors] = FieldValue::of_count(summary.runtime_errors);
    v[field::kElapsedS] = FieldValue::of_decimal(elapsed_s);
    v[field::kFramesPerS] = FieldValue::of_decimal(frames_per_s);
    v[field::kInferUsP50] = FieldValue::of_count(infer.percentile(0.50), inferred);
    v[field::kInferUsP99] = FieldValue::of_count(infer.percentile(0.99), inferred);
    v[field::kInferUsMax] = FieldValue::of_count(infer.max(), inferred);
    v[field::kWarmup] = FieldValue::of_count(summary.warmup);
    v[field::kDumps] = FieldValue::of_text(dump_mode_name(opt.dumps));
    v[field::kRecords] =
        FieldValue::of_text(opt.quiet ? kra_records::kRecordsQuiet : kra_records::kRecordsAll);
    v[field::kKept] = FieldValue::of_count(summary.kept);
    v[field::kInferUsMin] = FieldValue::of_count(infer.min(), inferred);
    v[field::kInferUsMean] = FieldValue::of_count(infer.mean(), inferred);
    v[field::kInferUsP90] = FieldValue::of_count(infer.percentile(0.90), inferred);
    v[field::kInferUsP999] = FieldValue::of_count(infer.percentile(0.999), inferred);
    v[field::kInferUsMaxFrame] = FieldValue::of_count(summary.max_frame, inferred);
    v[field::kReleased] = FieldValue::of_text(released);
}

void log_summary(const RunState& run, const cmd_opt& opt) {
    const bool passed = run.result == 0;
    kra_records::SummaryValues v;
    fill_summary(run, opt, passed,
                 run.summary.stopped_by != nullptr ? run.summary.stopped_by : kra_records::kNone,
                 run.summary.loop_end_ns, kra_records::kReleasedYes, v);
    // The accuracy options' fields follow, only when those options are given.
    const std::string text = kra_records::summary_text(v) + accuracy_fields(run, opt);
    DbgLogger(passed ? kra_records::kSummary.level : kra_records::kSummaryFailedLevel)(
        kra_records::kSummary.format, text.c_str());
}

// The run the hang summary describes, set before the first runtime call.
const RunState* watched_run = nullptr;
const cmd_opt* watched_opt = nullptr;

// log_summary's record for a run ended while call hung, written with
// async-signal-safe operations only: the run's thread is held inside call.
void write_hang_summary(safe_text& message, const char* call, int64_t now_ns) {
    const RunSummary& summary = watched_run->summary;
    // Frames begun and not ended: their time runs to now.
    const int64_t end_ns = summary.loop_end_ns != 0     ? summary.loop_end_ns
                           : summary.loop_start_ns != 0 ? now_ns
                                                        : 0;
    kra_records::SummaryValues v;
    fill_summary(*watched_run, *watched_opt, false, call, end_ns, kra_records::kReleasedNo, v);
    safe_text fields;
    for (size_t i = 0; i < kra_records::kSummaryFieldCount; ++i) {
        const kra_records::FieldValue& value = v[i];
        fields.put(i > 0 ? " " : "");
        fields.put(kra_records::kSummaryFields[i].name);
        fields.put("=");
        if (value.is == kra_records::FieldValue::Is::Text && value.text != nullptr) {
            fields.put(value.text);
        } else if (value.is == kra_records::FieldValue::Is::Count) {
            fields.put_unsigned(value.count);
        } else if (value.is == kra_records::FieldValue::Is::Decimal) {
            fields.put_fixed(value.decimal, kra_records::kSummaryFields[i].decimals);
        } else {
            fields.put(kra_records::kNone);
        }
    }
    char text[safe_text::kRoom + 1];
    std::memcpy(text, fields.data(), fields.size());
    text[fields.size()] = '\0';
    const safe_arg arg = safe_arg::of_text(text);
    message.put_format(kra_records::kSummary.format, &arg, 1);
}

// A release after a stop request that has not ended after this long is
// taken as hung.
constexpr double kStopRelease_s = 10.0;

}  // namespace

int main(int argc, char** argv) {
    keep_standard_streams_open();
    install_stop_handlers();
    cmd_opt opt;
    RunState run;
    // cppcheck-suppress danglingLifetime ; read only while main runs, by the hang path
    watched_run = &run;
    // cppcheck-suppress danglingLifetime ; as above
    watched_opt = &opt;
    if (init_test_bench(argc, argv, &opt) != 0) {
        DbgLogger{kErr}(kra_records::kCommandLineInvalid.format);
        stop_run(run, kra_records::kStopCommandLine.name);
    } else if (start_call_watch(opt.call_timeout_s, kStopRelease_s, write_hang_summary) != 0) {
        stop_run(run, kra_records::kStopCallWatch.name);
    } else {
        run.summary.samples = static_cast<uint32_t>(opt.samples.size());
        const kra_status_t status =
            watched("kra_init_context", [&] { return kra_init_context(&run.ctx, 0); });
        if (status != 0) {
            stop_on_failed_call(run, kra_records::kInitContext.name, status);
        } else {
            DbgLogger{kInfo}(kra_records::kInitContextSuccess.format);
            run_context(run, opt);
        }
    }
    finish_call_watch();
    for (char* buffer : run.outputs) {
        delete[] buffer;
    }
    deinit_test_bench(&opt);
    if (stop_signal != 0) {
        // A signal after the last frame still ends the process by it.
        stop_run(run, signal_name(stop_signal));
        run.result = -1;
    }
    log_summary(run, opt);
    std::cout.flush();
    // Read again: the summary's own write can raise SIGPIPE.
    if (stop_signal != 0) {
        end_by_signal(stop_signal);
    }
    return run.result;
}

// kra_test: drives one test run against the accelerator runtime.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "dbg_logger.h"
#include "helper.h"
#include "kra.h"

namespace {

constexpr uint32_t kDefaultFrameCount = 1000;
constexpr long kSecondRoundPause_ns = 100000000;
// An inference at least this long flushes the records before the next one,
// so a pipe is not left waiting behind a slow accelerator.
constexpr int64_t kSlowInference_ns = 100000000;
constexpr uint32_t kNone = check_detail::kNone;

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
};

struct RunState {
    kra_ctx_handle_t ctx = nullptr;
    uint64_t graph_id = 0;
    uint64_t job_id = 0;
    uint32_t input_count = 0;
    uint32_t output_count = 0;
    std::vector<tensor_desc_t> input_descs;
    std::vector<tensor_desc_t> output_descs;
    std::vector<char*> outputs;
    uint32_t frame_count = kDefaultFrameCount;
    int result = -1;
    bool last_inference_slow = false;
    RunSummary summary;
};

// ---------------------------------------------------------------------------
// Orderly stop: a signal only asks; the frame loop looks between frames.

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int number) {
    if (stop_signal == 0) {
        stop_signal = number;
        return;
    }
    // Writes to a closed pipe raise SIGPIPE again and again; only a second
    // request from someone means "now".
    if (number != SIGPIPE) {
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
}

void install_stop_handlers() {
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction current{};
        ::sigaction(number, nullptr, &current);
        // nohup and background jobs hand signals down ignored on purpose.
        if (current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action{};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
    // A file-size limit then fails the dump write (EFBIG) instead of killing us.
    ::signal(SIGXFSZ, SIG_IGN);
}

const char* signal_name(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGPIPE: return "SIGPIPE";
        default: return "signal";
    }
}

// Ends the process by the signal that stopped it, so shells and CI see an
// interrupted run.
void end_by_signal(int number) {
    ::signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(number);
}

// A closed standard stream would be taken by the next file opened (a dump,
// a trace), which would then receive the records.
void keep_standard_streams_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != -1 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

int64_t monotonic_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The whole pause, even when a signal arrives during it.
void pause_before_second_round() {
    struct timespec left{0, kSecondRoundPause_ns};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------

void stop_run(RunState& run, const char* cause) {
    if (run.summary.stopped_by == nullptr) {
        run.summary.stopped_by = cause;
    }
}

// The text of a failed runtime call; every failed call is counted.
const char* failure_text(RunState& run, kra_status_t status) {
    ++run.summary.runtime_errors;
    const char* text = nullptr;
    kra_get_error_message(run.ctx, status, &text);
    return text != nullptr ? text : "unknown error";
}

int read_descriptors(RunState& run, kra_tensor_kind_t kind, uint32_t& count,
                     std::vector<tensor_desc_t>& descs) {
    kra_status_t status = kra_get_tensor_count(run.ctx, run.graph_id, kind, &count);
    if (status != 0) {
        DbgLogger(0)("kra_get_tensor_count: %s\n", failure_text(run, status));
        stop_run(run, "kra_get_tensor_count");
        return -1;
    }
    // One by one: the count comes from the runtime and may be far larger
    // than the descriptors it can give.
    for (uint32_t index = 0; index < count; ++index) {
        tensor_desc_t desc{};
        status = kra_get_tensor_descriptor(run.ctx, run.graph_id, kind, index, &desc);
        if (status != 0) {
            DbgLogger(0)("kra_get_tensor_descriptor: %s\n", failure_text(run, status));
            stop_run(run, "kra_get_tensor_descriptor");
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

// Fetches every output and writes it under this round's dump names.
int fetch_and_dump(RunState& run, const cmd_opt& opt, const char* round) {
    for (uint32_t j = 0; j < run.output_count; ++j) {
        const kra_status_t status =
            kra_get_tensor(run.ctx, run.job_id, KRA_TENSOR_OUTPUT, j, run.outputs[j]);
        if (status != 0) {
            DbgLogger(0)("kra_get_tensor: %s\n", failure_text(run, status));
            stop_run(run, "kra_get_tensor");
            return -1;
        }
        DbgLogger(2)("get output tensor %u success (%u/%u)\n", j, j + 1, run.output_count);
        const std::string name = dump_name(opt, round, j);
        if (dump_file_helper(name.c_str(), run.outputs[j], run.output_descs[j].size) < 0) {
            DbgLogger(0)("Failed to dump file %s\n", name.c_str());
            stop_run(run, "dump_file");
            return -1;
        }
        DbgLogger(2)("Saved output tensor %u to %s\n", j, name.c_str());
    }
    return 0;
}

int load_inputs(RunState& run, const cmd_opt& opt) {
    const auto loaded = static_cast<uint32_t>(opt.inputs.size());
    const uint32_t n = run.input_count < loaded ? run.input_count : loaded;
    for (uint32_t j = 0; j < n; ++j) {
        const char* name = opt.input_files[j].c_str();
        if (run.input_descs[j].size > opt.input_sizes[j]) {
            DbgLogger(0)("input file %s len 0x%x < input tensor %u size 0x%x\n", name,
                         opt.input_sizes[j], j, run.input_descs[j].size);
            stop_run(run, "input_file");
            return -1;
        }
        const kra_status_t status = kra_load_tensor(run.ctx, run.job_id, j, opt.inputs[j]);
        if (status != 0) {
            DbgLogger(0)("kra_load_tensor: %s\n", failure_text(run, status));
            stop_run(run, "kra_load_tensor");
            return -1;
        }
        DbgLogger(2)("load input tensor %d from %s (%u/%u)\n", j, name, j + 1, run.input_count);
    }
    return 0;
}

int infer(RunState& run, uint32_t frame) {
    if (frame == 0 || run.last_inference_slow) {
        flush_records();
    }
    const int64_t start = monotonic_ns();
    const kra_status_t status = kra_job_infer_sync(run.ctx, run.job_id, -1);
    const int64_t took = monotonic_ns() - start;
    run.summary.infer_us.add(static_cast<uint64_t>(took / 1000));
    run.last_inference_slow = took >= kSlowInference_ns;
    if (status != 0) {
        DbgLogger(0)("kra_finish_job: %s\n", failure_text(run, status));
        stop_run(run, "kra_finish_job");
        return -1;
    }
    DbgLogger(2)("kra_finish_job success\n");
    return 0;
}

void count_failed_frame(RunSummary& summary, uint32_t frame, const check_detail& detail) {
    if (summary.failed++ == 0) {
        summary.first_failed_frame = frame;
        summary.first_failure = detail;
    }
}

// One frame; a failed check is counted, every other failure stops the run.
void run_frame(RunState& run, const cmd_opt& opt, uint32_t frame) {
    if (load_inputs(run, opt) != 0 || infer(run, frame) != 0 ||
        fetch_and_dump(run, opt, kFirstRound) != 0) {
        return;
    }
    check_detail detail;
    if (check_results_helper(run.outputs, run.output_descs, opt.gts, opt.gt_sizes, opt.verbose,
                             &detail) == 0) {
        ++run.summary.passed;
        return;
    }
    if (!opt.verbose) {
        count_failed_frame(run.summary, frame, detail);
        return;
    }
    // A read taken too early gets one more chance, without running the job again.
    pause_before_second_round();
    DbgLogger(2)("usleep for 100000, and now 2th round dump and check start\n");
    if (fetch_and_dump(run, opt, kSecondRound) != 0) {
        return;
    }
    if (check_results_helper(run.outputs, run.output_descs, opt.gts, opt.gt_sizes, false) == 0) {
        ++run.summary.passed;
        ++run.summary.second_round_passed;
        return;
    }
    count_failed_frame(run.summary, frame, detail);
    DbgLogger(2)("ERROR check result twice, BREAK loop now!!!\n");
    stop_run(run, "second_round");
}

// Leaves the run's result: -1 when any frame failed its check or the loop
// was stopped, else 0.
void run_frames(RunState& run, const cmd_opt& opt) {
    RunSummary& summary = run.summary;
    summary.planned = run.frame_count;
    summary.loop_start_ns = monotonic_ns();
    for (uint32_t i = 0; i < run.frame_count && summary.stopped_by == nullptr; ++i) {
        if (stop_signal != 0) {
            stop_run(run, signal_name(stop_signal));
            break;
        }
        ++summary.frames;
        DbgLogger(2)("Frame #%u\n", i);
        run_frame(run, opt, i);
    }
    summary.loop_end_ns = monotonic_ns();
    run.result = summary.stopped_by == nullptr && summary.failed == 0 ? 0 : -1;
}

int allocate_outputs(RunState& run) {
    run.outputs.reserve(run.output_descs.size());
    for (const tensor_desc_t& desc : run.output_descs) {
        // Zero-filled: a runtime that writes less must not put old heap into a dump.
        char* buffer = new (std::nothrow) char[desc.size]();
        if (buffer == nullptr) {
            DbgLogger(0)("output buffer allocation failed: %u bytes\n", desc.size);
            stop_run(run, "output_buffer");
            return -1;
        }
        run.outputs.push_back(buffer);
    }
    return 0;
}

// A dump written over the model, an input or a golden file would destroy
// what the run is checked against (and let the next run of a broken model pass).
int check_dump_names(RunState& run, const cmd_opt& opt) {
    std::vector<std::pair<const char*, struct stat>> kept;
    const auto keep = [&kept](const char* name) {
        struct stat status{};
        if (::stat(name, &status) == 0) {
            kept.emplace_back(name, status);
        }
    };
    keep(opt.bin_file_name);
    for (const std::string& name : opt.input_files) {
        keep(name.c_str());
    }
    for (const std::string& name : opt.gt_files) {
        keep(name.c_str());
    }
    for (const char* round : {kFirstRound, kSecondRound}) {
        for (uint32_t j = 0; j < run.output_count; ++j) {
            const std::string dump = dump_name(opt, round, j);
            struct stat status{};
            if (::stat(dump.c_str(), &status) != 0) {
                continue;
            }
            for (const auto& [name, other] : kept) {
                if (status.st_dev == other.st_dev && status.st_ino == other.st_ino) {
                    DbgLogger(0)("dump file %s is the same file as %s\n", dump.c_str(), name);
                    stop_run(run, "dump_same_file");
                    return -1;
                }
            }
        }
    }
    return 0;
}

// Steps 10 and on, with the job created: frames, then the job's release.
void run_job(RunState& run, cmd_opt& opt) {
    kra_dump_config_t dump{};
    dump.dump_dir = opt.dump_dir;
    kra_status_t status = kra_config_job(run.ctx, run.job_id, opt.dump_opt, &dump);
    if (status != 0) {
        DbgLogger(0)("kra_config_job: %s\n", failure_text(run, status));
    }
    const auto loaded = static_cast<uint32_t>(opt.inputs.size());
    if (run.input_count != loaded) {
        DbgLogger(2)("input file count (%u) != input tensor count (%u)\n", loaded,
                     run.input_count);
    }
    if (check_dump_names(run, opt) == 0 && allocate_outputs(run) == 0) {
        run.frame_count = opt.frame_cnt != 0 ? opt.frame_cnt : kDefaultFrameCount;
        DbgLogger(2)("frame count is : %d\n", run.frame_count);
        run_frames(run, opt);
    } else {
        run.result = -1;
    }
    status = kra_clean_job(run.ctx, run.job_id);
    if (status != 0) {
        DbgLogger(0)("kra_clean_job: %s\n", failure_text(run, status));
    } else {
        DbgLogger(2)("kra_clean_job success\n");
    }
}

// Steps 5 to 11, with the model loaded: everything up to its release.
void run_graph(RunState& run, cmd_opt& opt) {
    kra_build_version_t build{};
    build.graph_id = run.graph_id;
    kra_status_t status =
        kra_ioctl(run.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build);
    if (status != 0) {
        DbgLogger(0)("kra_ioctl: %s\n", failure_text(run, status));
        stop_run(run, "kra_ioctl");
        run.result = -1;
    } else {
        DbgLogger(2)("KRA BIN buildversion: %x\n", build.build_version);
        if (read_descriptors(run, KRA_TENSOR_INPUT, run.input_count, run.input_descs) != 0 ||
            read_descriptors(run, KRA_TENSOR_OUTPUT, run.output_count, run.output_descs) != 0) {
            run.result = -1;
        } else {
            kra_job_settings_t settings{};
            kra_job_params_t params{};
            params.settings = &settings;
            status = kra_create_job(run.ctx, run.graph_id, &run.job_id, &params);
            if (status != 0) {
                DbgLogger(0)("kra_create_job: %s\n", failure_text(run, status));
                stop_run(run, "kra_create_job");
                run.result = -1;
            } else {
                DbgLogger(2)("kra_create_job success\n");
                run_job(run, opt);
            }
        }
    }
    status = kra_unload_graph(run.ctx, run.graph_id);
    if (status != 0) {
        DbgLogger(0)("kra_unload_graph: %s\n", failure_text(run, status));
    } else {
        DbgLogger(2)("kra_unload_graph success\n");
    }
}

// Steps 3 to 12, with the context open: everything up to its close.
void run_context(RunState& run, cmd_opt& opt) {
    kra_driver_version_t versions;
    std::memset(&versions, 0, sizeof(versions));
    kra_status_t status =
        kra_ioctl(run.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &versions);
    if (status != 0) {
        DbgLogger(0)("kra_ioctl: %s\n", failure_text(run, status));
        stop_run(run, "kra_ioctl");
        run.result = -1;
    } else {
        // The texts are printed as zero-terminated; keep that true whatever the library wrote.
        versions.umd_version[sizeof(versions.umd_version) - 1] = '\0';
        versions.kmd_version[sizeof(versions.kmd_version) - 1] = '\0';
        DbgLogger(2)("Driver UMD: %s, KMD: %s\n", versions.umd_version, versions.kmd_version);
        status = kra_load_graph(run.ctx, opt.bin_file_name, &run.graph_id, nullptr);
        if (status != 0) {
            DbgLogger(0)("kra_load_graph_helper: %s (%s)\n", failure_text(run, status),
                         opt.bin_file_name);
            stop_run(run, "kra_load_graph_helper");
            run.result = -1;
        } else {
            DbgLogger(2)("kra_load_graph_helper success: %s\n", opt.bin_file_name);
            run_graph(run, opt);
        }
    }
    status = kra_deinit_context(run.ctx);
    if (status != 0) {
        DbgLogger(0)("kra_deinit_ctx: %s\n", failure_text(run, status));
        run.result = -1;
    } else {
        DbgLogger(2)("kra_deinit_ctx success\n");
    }
}

// A count, or "none" when there is nothing to count.
struct Figure {
    explicit Figure(uint64_t value, bool known = true) {
        if (known) {
            std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
        } else {
            std::snprintf(text, sizeof(text), "none");
        }
    }
    char text[24];
};

void log_summary(const RunState& run) {
    const RunSummary& summary = run.summary;
    const bool failed = summary.failed > 0;
    const Figure frame(summary.first_failed_frame, failed);
    const Figure output(summary.first_failure.failed_output, failed);
    const Figure byte(summary.first_failure.failed_byte,
                      failed && summary.first_failure.failed_byte != kNone);
    const double elapsed_s =
        static_cast<double>(summary.loop_end_ns - summary.loop_start_ns) / 1e9;
    const double frames_per_s =
        summary.frames > 0 && elapsed_s > 0 ? summary.frames / elapsed_s : 0.0;
    const LatencyHistogram& infer = summary.infer_us;
    const bool inferred = infer.count() > 0;
    const Figure p50(infer.percentile(0.50), inferred);
    const Figure p99(infer.percentile(0.99), inferred);
    const Figure max(infer.max(), inferred);
    const bool passed = run.result == 0;
    DbgLogger(passed ? 1 : 0)(
        "Summary: result=%s frames=%u planned=%u passed=%u failed=%u second_round_passed=%u "
        "first_failed_frame=%s first_failed_output=%s first_failed_byte=%s stopped_by=%s "
        "runtime_errors=%u elapsed_s=%.3f frames_per_s=%.1f infer_us_p50=%s infer_us_p99=%s "
        "infer_us_max=%s\n",
        passed ? "PASS" : "FAIL", summary.frames, summary.planned, summary.passed, summary.failed,
        summary.second_round_passed, frame.text, output.text, byte.text,
        summary.stopped_by != nullptr ? summary.stopped_by : "none", summary.runtime_errors,
        elapsed_s, frames_per_s, p50.text, p99.text, max.text);
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_streams_open();
    install_stop_handlers();
    cmd_opt opt;
    RunState run;
    if (init_test_bench(argc, argv, &opt) != 0) {
        DbgLogger(0)("invalid command line options/args\n");
        stop_run(run, "command_line");
        run.result = -1;
    } else {
        const kra_status_t status = kra_init_context(&run.ctx, 0);
        if (status != 0) {
            DbgLogger(0)("kra_init_context: %s\n", failure_text(run, status));
            stop_run(run, "kra_init_context");
            run.result = -1;
        } else {
            DbgLogger(2)("kra_init_context success\n");
            run_context(run, opt);
        }
    }
    for (char* buffer : run.outputs) {
        delete[] buffer;
    }
    deinit_test_bench(&opt);
    const int stopped_by_signal = stop_signal;
    if (stopped_by_signal != 0) {
        // A signal after the last frame still ends the process by it.
        stop_run(run, signal_name(stopped_by_signal));
        run.result = -1;
    }
    log_summary(run);
    std::cout.flush();
    if (stopped_by_signal != 0) {
        end_by_signal(stopped_by_signal);
    }
    return run.result;
}

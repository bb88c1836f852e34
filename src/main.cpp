// kra_test: drives one test run against the accelerator runtime.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "dbg_logger.h"
#include "helper.h"
#include "kra.h"

namespace {

constexpr uint32_t kDefaultFrameCount = 1000;
constexpr useconds_t kSecondRoundPause = 100000;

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
};

const char* error_text(kra_ctx_handle_t ctx, kra_status_t status) {
    const char* text = nullptr;
    if (kra_get_error_message(ctx, status, &text) != 0 || text == nullptr) {
        return "unknown error";
    }
    return text;
}

int read_descriptors(RunState& run, kra_tensor_kind_t kind, uint32_t& count,
                     std::vector<tensor_desc_t>& descs) {
    kra_status_t status = kra_get_tensor_count(run.ctx, run.graph_id, kind, &count);
    if (status != 0) {
        DbgLogger(0)("kra_get_tensor_count: %s\n", error_text(run.ctx, status));
        return -1;
    }
    descs.reserve(count);
    for (uint32_t index = 0; index < count; ++index) {
        tensor_desc_t desc{};
        status = kra_get_tensor_descriptor(run.ctx, run.graph_id, kind, index, &desc);
        if (status != 0) {
            DbgLogger(0)("kra_get_tensor_descriptor: %s\n", error_text(run.ctx, status));
            return -1;
        }
        descs.push_back(desc);
    }
    return 0;
}

std::string dump_name(const cmd_opt& opt, const char* round, uint32_t index) {
    return std::string(opt.dump_dir) + round + std::to_string(index) + ".bin";
}

// Fetches every output and writes it under this round's dump names.
int fetch_and_dump(RunState& run, const cmd_opt& opt, const char* round) {
    for (uint32_t j = 0; j < run.output_count; ++j) {
        const kra_status_t status =
            kra_get_tensor(run.ctx, run.job_id, KRA_TENSOR_OUTPUT, j, run.outputs[j]);
        if (status != 0) {
            DbgLogger(0)("kra_get_tensor: %s\n", error_text(run.ctx, status));
            return -1;
        }
        DbgLogger(2)("get output tensor %u success (%u/%u)\n", j, j + 1, run.output_count);
        const std::string name = dump_name(opt, round, j);
        if (dump_file_helper(name.c_str(), run.outputs[j], run.output_descs[j].size) < 0) {
            DbgLogger(0)("Failed to dump file %s\n", name.c_str());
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
            return -1;
        }
        const kra_status_t status = kra_load_tensor(run.ctx, run.job_id, j, opt.inputs[j]);
        if (status != 0) {
            DbgLogger(0)("kra_load_tensor: %s\n", error_text(run.ctx, status));
            return -1;
        }
        DbgLogger(2)("load input tensor %d from %s (%u/%u)\n", j, name, j + 1, run.input_count);
    }
    return 0;
}

// Leaves the run's result: the last check's verdict, or -1 after any failure.
void run_frames(RunState& run, const cmd_opt& opt) {
    run.result = -1;
    for (uint32_t i = 0; i < run.frame_count; ++i) {
        DbgLogger(2)("Frame #%u\n", i);
        if (load_inputs(run, opt) != 0) {
            run.result = -1;
            return;
        }
        const kra_status_t status = kra_job_infer_sync(run.ctx, run.job_id, -1);
        if (status != 0) {
            DbgLogger(0)("kra_finish_job: %s\n", error_text(run.ctx, status));
            run.result = -1;
            return;
        }
        DbgLogger(2)("kra_finish_job success\n");
        if (fetch_and_dump(run, opt, "/Output_1round_dump_") != 0) {
            run.result = -1;
            return;
        }
        run.result =
            check_results_helper(run.outputs, run.output_descs, opt.gts, opt.gt_sizes, opt.verbose);
        if (opt.verbose && run.result == -1) {
            ::usleep(kSecondRoundPause);
            DbgLogger(2)("usleep for 100000, and now 2th round dump and check start\n");
            if (fetch_and_dump(run, opt, "/Output_2round_dump_") != 0) {
                run.result = -1;
                return;
            }
            run.result =
                check_results_helper(run.outputs, run.output_descs, opt.gts, opt.gt_sizes, false);
            if (run.result == -1) {
                DbgLogger(2)("ERROR check result twice, BREAK loop now!!!\n");
                return;
            }
        }
    }
}

int allocate_outputs(RunState& run) {
    run.outputs.reserve(run.output_descs.size());
    for (const tensor_desc_t& desc : run.output_descs) {
        char* buffer = new (std::nothrow) char[desc.size];
        if (buffer == nullptr) {
            DbgLogger(0)("output buffer allocation failed: %u bytes\n", desc.size);
            return -1;
        }
        run.outputs.push_back(buffer);
    }
    return 0;
}

// Steps 10 and on, with the job created: frames, then the job's release.
void run_job(RunState& run, cmd_opt& opt) {
    kra_dump_config_t dump{};
    dump.dump_dir = opt.dump_dir;
    kra_status_t status = kra_config_job(run.ctx, run.job_id, opt.dump_opt, &dump);
    if (status != 0) {
        DbgLogger(0)("kra_config_job: %s\n", error_text(run.ctx, status));
    }
    const auto loaded = static_cast<uint32_t>(opt.inputs.size());
    if (run.input_count != loaded) {
        DbgLogger(2)("input file count (%u) != input tensor count (%u)\n", loaded,
                     run.input_count);
    }
    if (allocate_outputs(run) == 0) {
        run.frame_count = opt.frame_cnt != 0 ? opt.frame_cnt : kDefaultFrameCount;
        DbgLogger(2)("frame count is : %d\n", run.frame_count);
        run_frames(run, opt);
    } else {
        run.result = -1;
    }
    status = kra_clean_job(run.ctx, run.job_id);
    if (status != 0) {
        DbgLogger(0)("kra_clean_job: %s\n", error_text(run.ctx, status));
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
        DbgLogger(0)("kra_ioctl: %s\n", error_text(run.ctx, status));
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
                DbgLogger(0)("kra_create_job: %s\n", error_text(run.ctx, status));
                run.result = -1;
            } else {
                DbgLogger(2)("kra_create_job success\n");
                run_job(run, opt);
            }
        }
    }
    status = kra_unload_graph(run.ctx, run.graph_id);
    if (status != 0) {
        DbgLogger(0)("kra_unload_graph: %s\n", error_text(run.ctx, status));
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
        DbgLogger(0)("kra_ioctl: %s\n", error_text(run.ctx, status));
        run.result = -1;
    } else {
        // The texts are printed as zero-terminated; keep that true whatever the library wrote.
        versions.umd_version[sizeof(versions.umd_version) - 1] = '\0';
        versions.kmd_version[sizeof(versions.kmd_version) - 1] = '\0';
        DbgLogger(2)("Driver UMD: %s, KMD: %s\n", versions.umd_version, versions.kmd_version);
        status = kra_load_graph(run.ctx, opt.bin_file_name, &run.graph_id, nullptr);
        if (status != 0) {
            DbgLogger(0)("kra_load_graph_helper: %s (%s)\n", error_text(run.ctx, status),
                         opt.bin_file_name);
            run.result = -1;
        } else {
            DbgLogger(2)("kra_load_graph_helper success: %s\n", opt.bin_file_name);
            run_graph(run, opt);
        }
    }
    status = kra_deinit_context(run.ctx);
    if (status != 0) {
        DbgLogger(0)("kra_deinit_ctx: %s\n", error_text(run.ctx, status));
        run.result = -1;
    } else {
        DbgLogger(2)("kra_deinit_ctx success\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    cmd_opt opt;
    RunState run;
    if (init_test_bench(argc, argv, &opt) != 0) {
        DbgLogger(0)("invalid command line options/args\n");
        run.result = -1;
    } else {
        const kra_status_t status = kra_init_context(&run.ctx, 0);
        if (status != 0) {
            DbgLogger(0)("kra_init_context: %s\n", error_text(nullptr, status));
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
    return run.result;
}

// The floor for a whole kra_test run: the same runtime calls in the same
// order, the same dump files, the same volatile compare and as many printf
// lines per frame, each with the header of a log record (time stamp,
// level, thread id), with none of the test bench's code.
//
// baseline_run -b MODEL -i IN[,IN...] -c GT[,GT...] -d DUMP_DIR -m FRAMES [-n] [-q]
//   -n  no dump writes (the floor of kra_test --dumps failed on a passing run)
//   -q  no per-frame lines either (the floor of --dumps failed --quiet)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kra.h"
#include "plain_header.h"

namespace {

// A file read whole, kept with the name it was opened by, so the per-frame "load input tensor"
// line can print that name.
struct Loaded {
    std::string name;
    std::vector<char> bytes;
};

// Splits on commas. Empty pieces between commas are kept, so "a,,b" gives three names with an
// empty middle one that load then cannot open. A trailing empty piece is dropped, so "a,b," gives
// two names and "" gives none.
std::vector<std::string> split(const char* list) {
    std::vector<std::string> parts;
    std::string current;
    for (const char* c = list; *c != '\0'; ++c) {
        if (*c == ',') {
            parts.push_back(current);
            current.clear();
        } else {
            current += *c;
        }
    }
    // Keeping only a non-empty last piece is what makes an empty -i or -c list yield zero files
    // rather than one empty name.
    if (!current.empty()) {
        parts.push_back(current);
    }
    return parts;
}

// Sizes the buffer from fstat, then reads in a loop because read may return fewer bytes than
// asked. It succeeds only when exactly st_size bytes arrived. The name is stored first, so it is
// set even when the read fails.
bool load(const std::string& name, Loaded& file) {
    file.name = name;
    const int fd = ::open(name.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        return false;
    }
    // The size is taken once. If the file shrinks after fstat, the loop ends early and the size
    // check below reports failure. If it grows, only the earlier size is read.
    file.bytes.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < file.bytes.size()) {
        const ssize_t count = ::read(fd, file.bytes.data() + done, file.bytes.size() - done);
        // Both end of file (0) and an error (-1) stop the loop; the comparison on return turns a
        // short read into false.
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    ::close(fd);
    return done == file.bytes.size();
}

// Every file of a comma-separated list; says which one could not be read.
bool load_all(const char* list, std::vector<Loaded>& files) {
    // Each entry is appended before loading, so files.back() is the slot that load fills. The
    // first failure stops the list, and main then exits with 1.
    for (const std::string& name : split(list)) {
        files.emplace_back();
        if (!load(name, files.back())) {
            std::fprintf(stderr, "baseline_run: cannot read %s\n", name.c_str());
            return false;
        }
    }
    return true;
}

// Replaces the file's contents. O_TRUNC empties it, ftruncate sets it to the final length, and the
// loop copes with short writes. It fails on open, on truncate, or on any write that returns 0 or
// -1.
bool dump(const char* path, const char* data, uint32_t length) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0777);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    uint32_t done = 0;
    while (ok && done < length) {
        const ssize_t count = ::write(fd, data + done, length - done);
        ok = count > 0;
        // A failed write adds nothing; the loop then ends through ok.
        done += ok ? static_cast<uint32_t>(count) : 0;
    }
    ::close(fd);
    return ok;
}

// Through a volatile pointer every byte is read once and compared in order, and no read can be
// merged or dropped. The compare stops at the first difference.
bool equal(char volatile* output, const char* golden, uint32_t length) {
    for (uint32_t k = 0; k < length; ++k) {
        if (output[k] != golden[k]) {
            return false;
        }
    }
    return true;
}

// Prints the runtime call's name and its status in hex. The value 1 becomes main's exit code,
// because main returns it directly.
int fail(const char* what, kra_status_t status) {
    std::fprintf(stderr, "baseline_run: %s failed (0x%x)\n", what, status);
    return 1;
}

}  // namespace

// Exits with 2 on bad usage, with 1 on any load, runtime, dump or compare failure, and with 0 only
// when the last frame's checks all passed.
int main(int argc, char** argv) {
    const char* model = nullptr;
    const char* inputs_arg = "";
    const char* golden_arg = "";
    const char* dump_dir = ".";
    // A non-numeric -m gives 0 through strtoul. The loop then never runs, result stays -1, and the
    // exit code is 1.
    uint32_t frames = 1000;
    bool dumps = true;
    bool lines = true;
    int opt;
    while ((opt = ::getopt(argc, argv, "b:i:c:d:m:nq")) != -1) {
        switch (opt) {
            case 'b':
                model = optarg;
                break;
            case 'i':
                inputs_arg = optarg;
                break;
            case 'c':
                golden_arg = optarg;
                break;
            case 'd':
                dump_dir = optarg;
                break;
            case 'm':
                frames = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10));
                break;
            case 'n':
                dumps = false;
                break;
            case 'q':
                lines = false;
                break;
            default:
                std::fprintf(
                    stderr,
                    "usage: baseline_run -b MODEL -i IN,... -c GT,... -d DIR -m N [-n] [-q]\n");
                return 2;
        }
    }
    // The -i and -c lists may be empty, but a model path is required.
    if (model == nullptr) {
        std::fprintf(stderr, "baseline_run: -b MODEL is required\n");
        return 2;
    }
    std::vector<Loaded> inputs, goldens;
    // Both lists are read before the runtime is initialised, so a missing file fails before any
    // runtime call is made.
    if (!load_all(inputs_arg, inputs) || !load_all(golden_arg, goldens)) {
        return 1;
    }

    kra_ctx_handle_t ctx = nullptr;
    kra_status_t status = kra_init_context(&ctx, 0);
    if (status != 0)
        return fail("kra_init_context", status);
    // The two version queries keep the runtime call sequence; their results are not used
    // afterwards.
    kra_driver_version_t versions{};
    status = kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &versions);
    if (status != 0)
        return fail("kra_ioctl", status);
    uint64_t graph = 0;
    status = kra_load_graph(ctx, model, &graph, nullptr);
    if (status != 0)
        return fail("kra_load_graph", status);
    kra_build_version_t build{};
    // The build query names the graph, so it can only follow kra_load_graph.
    build.graph_id = graph;
    status = kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build);
    if (status != 0)
        return fail("kra_ioctl", status);

    // The descriptor sizes decide both the output buffer lengths and how many bytes each frame
    // compares.
    uint32_t in_count = 0, out_count = 0;
    kra_get_tensor_count(ctx, graph, KRA_TENSOR_INPUT, &in_count);
    std::vector<tensor_desc_t> in_descs(in_count), out_descs;
    for (uint32_t j = 0; j < in_count; ++j) {
        kra_get_tensor_descriptor(ctx, graph, KRA_TENSOR_INPUT, j, &in_descs[j]);
    }
    kra_get_tensor_count(ctx, graph, KRA_TENSOR_OUTPUT, &out_count);
    out_descs.resize(out_count);
    for (uint32_t j = 0; j < out_count; ++j) {
        kra_get_tensor_descriptor(ctx, graph, KRA_TENSOR_OUTPUT, j, &out_descs[j]);
    }
    // At least one golden file is needed per output; any extra ones are ignored.
    if (goldens.size() < out_count) {
        std::fprintf(stderr, "baseline_run: %u outputs but %zu golden files\n", out_count,
                     goldens.size());
        return 1;
    }
    kra_job_settings_t settings{};
    kra_job_params_t params{};
    params.settings = &settings;
    uint64_t job = 0;
    status = kra_create_job(ctx, graph, &job, &params);
    if (status != 0)
        return fail("kra_create_job", status);
    kra_dump_config_t dump_config{};
    dump_config.dump_dir = dump_dir;
    kra_config_job(ctx, job, 0, &dump_config);

    // Buffers and dump paths are made once and reused every frame. With -d . the first output goes
    // to "./Output_1round_dump_0.bin", and that file is overwritten each frame.
    std::vector<std::vector<char>> outputs;
    std::vector<std::string> dump_names;
    for (uint32_t j = 0; j < out_count; ++j) {
        outputs.emplace_back(out_descs[j].size);
        dump_names.push_back(std::string(dump_dir) + "/Output_1round_dump_" + std::to_string(j) +
                             ".bin");
    }
    // loaded is the smaller of the model's input count and the number of files. For example, 3
    // inputs with 2 files loads tensors 0 and 1, and the lines still print "(1/3)" and "(2/3)".
    const uint32_t loaded =
        in_count < inputs.size() ? in_count : static_cast<uint32_t>(inputs.size());

    // Starts at -1, so zero frames exit with 1. Each frame resets it to 0, and any mismatch sets
    // it back to -1, so only the last frame's checks decide the exit code.
    int result = -1;
    // The clock is read again before every line, so each line carries its own time stamp.
    plain_header::Clock clock;
    plain_header::Fields h{};
    for (uint32_t i = 0; i < frames; ++i) {
        if (lines) {
            h = clock.now();
            std::printf(PLAIN_HEADER "Frame #%u\n", PLAIN_HEADER_ARGS(h, "Info"), i);
        }
        for (uint32_t j = 0; j < loaded; ++j) {
            status = kra_load_tensor(ctx, job, j, inputs[j].bytes.data());
            if (status != 0)
                return fail("kra_load_tensor", status);
            if (lines) {
                h = clock.now();
                std::printf(PLAIN_HEADER "load input tensor %u from %s (%u/%u)\n",
                            PLAIN_HEADER_ARGS(h, "Info"), j, inputs[j].name.c_str(), j + 1,
                            in_count);
            }
        }
        status = kra_job_infer_sync(ctx, job, -1);
        if (status != 0)
            return fail("kra_job_infer_sync", status);
        if (lines) {
            h = clock.now();
            std::printf(PLAIN_HEADER "kra_finish_job success\n", PLAIN_HEADER_ARGS(h, "Info"));
        }
        for (uint32_t j = 0; j < out_count; ++j) {
            status = kra_get_tensor(ctx, job, KRA_TENSOR_OUTPUT, j, outputs[j].data());
            if (status != 0)
                return fail("kra_get_tensor", status);
            if (lines) {
                h = clock.now();
                std::printf(PLAIN_HEADER "get output tensor %u success (%u/%u)\n",
                            PLAIN_HEADER_ARGS(h, "Info"), j, j + 1, out_count);
            }
            // With -n the outputs are still fetched each frame, but no file is written and no
            // "Saved" line is printed.
            if (!dumps) {
                continue;
            }
            if (!dump(dump_names[j].c_str(), outputs[j].data(), out_descs[j].size)) {
                std::fprintf(stderr, "baseline_run: cannot write %s\n", dump_names[j].c_str());
                return 1;
            }
            if (lines) {
                h = clock.now();
                std::printf(PLAIN_HEADER "Saved output tensor %u to %s\n",
                            PLAIN_HEADER_ARGS(h, "Info"), j, dump_names[j].c_str());
            }
        }
        result = 0;
        for (uint32_t j = 0; j < out_count; ++j) {
            // A golden file shorter than the output counts as a mismatch without any read. For
            // example, an output of 4096 bytes against a golden of 4000 bytes gives same=false. A
            // longer golden file is compared only over its first size bytes.
            const bool same = goldens[j].bytes.size() >= out_descs[j].size &&
                              equal(outputs[j].data(), goldens[j].bytes.data(), out_descs[j].size);
            // Under -q, passing lines are suppressed but failures are still printed. The level is
            // "Crit" for PASS and "Err" for FAILED.
            if (lines || !same) {
                h = clock.now();
                std::printf(PLAIN_HEADER "Test Result Check %s! (%u/%u)\n",
                            PLAIN_HEADER_ARGS(h, same ? "Crit" : "Err"), same ? "PASS" : "FAILED",
                            j + 1, out_count);
            }
            if (!same) {
                result = -1;
            }
        }
    }

    // The runtime objects are released in the reverse order of creation: job, graph, then context.
    kra_clean_job(ctx, job);
    kra_unload_graph(ctx, graph);
    kra_deinit_context(ctx);
    return result == 0 ? 0 : 1;
}

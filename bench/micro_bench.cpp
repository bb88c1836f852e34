// Micro-benchmarks of the test helpers, each beside the plain code that
// does the same job with nothing else: the floor it is judged against.
//
// Extra flags (before the Google Benchmark ones):
//   --tmp_dir=DIR    files for the tmpfs rows (default /dev/shm, else /tmp)
//   --disk_dir=DIR   files for the disk rows (default: none, rows skipped)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbg_logger.h"
#include "helper.h"
#include "plain_header.h"

namespace {

// Sizes for the Arg lists; the rows run at 4 KiB, 1 MiB and 64 MiB.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// The output check --------------------------------------------------------

struct CheckData {
    // Both buffers hold the same byte pattern, so every compare runs over the full length and
    // never stops early.
    std::vector<char> output, golden;
    explicit CheckData(size_t size) : output(size), golden(size) {
        for (size_t k = 0; k < size; ++k) {
            output[k] = golden[k] = static_cast<char>(k * 131 + 7);
        }
    }
};

// One output tensor against one golden of equal size. check_results_helper must return 0 on these
// equal buffers; anything else ends the row with an error.
void BM_CheckResults(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    CheckData data(size);
    const std::vector<char*> outputs{data.output.data()};
    tensor_desc_t desc{};
    desc.size = size;
    const std::vector<tensor_desc_t> descs{desc};
    const std::vector<char*> gts{data.golden.data()};
    const std::vector<uint32_t> gt_sizes{size};
    for (auto _ : state) {
        const int result = check_results_helper(outputs, descs, gts, gt_sizes, false);
        benchmark::DoNotOptimize(result);
        if (result != 0) {
            state.SkipWithError("check failed on equal buffers");
            break;
        }
    }
    // Bytes per iteration times iterations gives the reported throughput. For example, 1000
    // iterations at 1 MiB count as 1000 MiB.
    state.SetBytesProcessed(state.iterations() * size);
}

// The least any check can do: one volatile byte read per byte, compared.
__attribute__((noinline)) bool floor_compare(char volatile* output, const char* golden,
                                             uint32_t length) {
    // The loop and data match BM_CheckResults, so the gap between the two rows is the helper's
    // cost over the bare compare.
    for (uint32_t k = 0; k < length; ++k) {
        if (output[k] != golden[k]) {
            return false;
        }
    }
    return true;
}

// Uses the same data and sizes as BM_CheckResults but only the floor compare, so the two rows line
// up size for size.
void BM_CheckFloor(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    CheckData data(size);
    for (auto _ : state) {
        const bool equal = floor_compare(data.output.data(), data.golden.data(), size);
        benchmark::DoNotOptimize(equal);
        if (!equal) {
            state.SkipWithError("floor found a difference");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_CheckResults)->Arg(4 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_CheckFloor)->Arg(4 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);

// The tolerant check ------------------------------------------------------

constexpr double kAtol = 1e-5;
constexpr double kRtol = 1e-4;

// f32 buffers whose every element differs by about 1e-6 relative: within
// the tolerance, so each element takes the arithmetic, none the slow path.
struct F32Data {
    std::vector<float> output, golden;
    // The element count is bytes/4. Golden values cycle through k%1000*0.5+1, from 1.0 to 500.5.
    // At g=500.5 the output differs by about 5e-4, against a bound of 1e-5 + 1e-4*500.5, which is
    // about 0.05, so the element is inside.
    explicit F32Data(size_t bytes) : output(bytes / 4), golden(bytes / 4) {
        for (size_t k = 0; k < golden.size(); ++k) {
            golden[k] = static_cast<float>(k % 1000) * 0.5f + 1.0f;
            output[k] = golden[k] * (1.0f + 1e-6f);
        }
    }
};

// The Match asks for a non-exact f32 compare with kAtol and kRtol. An iteration counts as correct
// only when the helper returns 0 and reports within_tolerance as 1.
void BM_CheckTolerantF32(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    F32Data data(size);
    const std::vector<char*> outputs{reinterpret_cast<char*>(data.output.data())};
    tensor_desc_t desc{};
    desc.size = size;
    const std::vector<tensor_desc_t> descs{desc};
    const std::vector<char*> gts{reinterpret_cast<char*>(data.golden.data())};
    const std::vector<uint32_t> gt_sizes{size};
    kra_tolerance::Match match;
    match.exact = false;
    match.type = kra_tolerance::DType::f32;
    match.tolerance.atol = kAtol;
    match.tolerance.rtol = kRtol;
    for (auto _ : state) {
        // A fresh detail each iteration keeps one iteration's fields from carrying into the next
        // check.
        check_detail detail;
        const int result =
            check_results_helper(outputs, descs, gts, gt_sizes, false, &detail, false, &match);
        benchmark::DoNotOptimize(result);
        if (result != 0 || detail.within_tolerance != 1) {
            state.SkipWithError("check did not pass within tolerance");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// The same arithmetic by a plain loop over the same buffers: both sides
// widened to double, |d - g| <= atol + rtol * |g|, the elements outside counted.
__attribute__((noinline)) size_t floor_tolerant(const float* output, const float* golden,
                                                size_t count, double atol, double rtol) {
    size_t outside = 0;
    for (size_t k = 0; k < count; ++k) {
        const double d = output[k];
        const double g = golden[k];
        // For example, g=1.0 and d≈1.00000095 give a difference of about 9.5e-7, which is within
        // 1e-5 + 1e-4 = 1.1e-4, so nothing is added.
        outside += std::fabs(d - g) <= atol + rtol * std::fabs(g) ? 0 : 1;
    }
    return outside;
}

void BM_TolerantF32Floor(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    F32Data data(size);
    // Read at run time, as the check reads them (this library's
    // DoNotOptimize loses a double's value under GCC).
    volatile double atol_source = kAtol, rtol_source = kRtol;
    // The volatile values are copied once before the loop, so the timed loop itself does no
    // volatile reads.
    const double atol = atol_source, rtol = rtol_source;
    for (auto _ : state) {
        const size_t outside =
            floor_tolerant(data.output.data(), data.golden.data(), size / 4, atol, rtol);
        benchmark::DoNotOptimize(outside);
        if (outside != 0) {
            state.SkipWithError("floor found an element outside");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_CheckTolerantF32)->Arg(4 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_TolerantF32Floor)->Arg(4 * kKiB)->Arg(kMiB)->Arg(64 * kMiB);

// The logger --------------------------------------------------------------

void BM_LoggerRecord(benchmark::State& state) {
    uint32_t frame = 0;
    for (auto _ : state) {
        // A temporary DbgLogger is made and called for each record. Its output goes to standard
        // output, which main sends to /dev/null.
        DbgLogger(2)("get output tensor %u success (%u/%u)\n", frame, frame + 1, 3U);
        ++frame;
    }
}

// The same line by one plain printf with the record's header.
void BM_RecordFloor(benchmark::State& state) {
    // The clock lives across iterations, so only iterations that cross a second rebuild the date
    // text.
    plain_header::Clock clock;
    uint32_t frame = 0;
    for (auto _ : state) {
        const plain_header::Fields h = clock.now();
        std::printf(PLAIN_HEADER "get output tensor %u success (%u/%u)\n",
                    PLAIN_HEADER_ARGS(h, "Info"), frame, frame + 1, 3U);
        ++frame;
    }
}

// Times timestamp_helper alone. DoNotOptimize on the string's data keeps the call from being
// removed.
void BM_Timestamp(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = timestamp_helper(4);
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(BM_LoggerRecord);
BENCHMARK(BM_RecordFloor);
BENCHMARK(BM_Timestamp);

// File helpers ------------------------------------------------------------

std::string file_in(const std::string& dir, const char* what, int64_t size) {
    // The what, size and pid keep the rows and concurrent runs on separate files. For example,
    // "/tmp", "load", 1048576 and pid 123 give "/tmp/kra_bench_load_1048576_123.bin".
    return dir + "/kra_bench_" + what + "_" + std::to_string(size) + "_" +
           std::to_string(::getpid()) + ".bin";
}

// Writes with a loop for short writes and succeeds only when every byte went out. Empty data
// leaves an empty file and returns true.
bool write_file(const std::string& path, const std::vector<char>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t count = ::write(fd, data.data() + done, data.size() - done);
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    ::close(fd);
    return done == data.size();
}

// A file of size bytes for the load benchmarks; empty when it cannot be written.
std::string load_source(benchmark::State& state, const std::string& dir, int64_t size) {
    // The source is written once per row, before the timed loop, and filled with 'x'.
    const std::string path = file_in(dir, "load", size);
    if (!write_file(path, std::vector<char>(static_cast<size_t>(size), 'x'))) {
        state.SkipWithError("cannot write the source file");
        return "";
    }
    return path;
}

void BM_LoadHelper(benchmark::State& state, std::string dir) {
    const int64_t size = state.range(0);
    const std::string path = load_source(state, dir, size);
    // SkipWithError is already set, so the row returns without entering the state loop.
    if (path.empty()) {
        return;
    }
    for (auto _ : state) {
        char* buffer = nullptr;
        unsigned int length = 0;
        // Each iteration loads and then unloads, so allocation and freeing are inside the timed
        // cost.
        if (load_file_helper(path.c_str(), &buffer, &length) != 0) {
            state.SkipWithError("load_file_helper failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        unload_file_helper(buffer);
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * size);
}

// The same job by hand: size the file, fresh buffer, read it all, free it.
void BM_LoadPlain(benchmark::State& state, std::string dir) {
    const int64_t size = state.range(0);
    const std::string path = load_source(state, dir, size);
    if (path.empty()) {
        return;
    }
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        struct stat status {};
        ::fstat(fd, &status);
        // The unique_ptr frees the buffer at the end of each iteration, the counterpart of
        // unload_file_helper in the helper row.
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(status.st_size)]);
        size_t done = 0;
        while (done < static_cast<size_t>(status.st_size)) {
            const ssize_t count =
                ::read(fd, buffer.get() + done, static_cast<size_t>(status.st_size) - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.get());
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_DumpHelper(benchmark::State& state, std::string dir) {
    const int64_t size = state.range(0);
    const std::string path = file_in(dir, "dump", size);
    std::vector<char> data(static_cast<size_t>(size), 'y');
    // Every iteration after the first overwrites the file the previous iteration left, for both
    // the helper row and the plain row.
    for (auto _ : state) {
        if (dump_file_helper(path.c_str(), data.data(), static_cast<unsigned int>(size)) != 0) {
            state.SkipWithError("dump_file_helper failed");
            break;
        }
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * size);
}

// The same job by hand: replace the file's contents with the buffer.
void BM_DumpPlain(benchmark::State& state, std::string dir) {
    const int64_t size = state.range(0);
    const std::string path = file_in(dir, "dump", size);
    std::vector<char> data(static_cast<size_t>(size), 'y');
    for (auto _ : state) {
        if (!write_file(path, data)) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * size);
}

// Registers the four file rows as name/label, for example "BM_LoadHelper/tmpfs", at 1 MiB and 64
// MiB, each with dir bound as its extra argument.
void register_file_benchmarks(const std::string& label, const std::string& dir) {
    using Fn = void (*)(benchmark::State&, std::string);
    const struct {
        const char* name;
        Fn fn;
    } table[] = {
        {"BM_LoadHelper", BM_LoadHelper},
        {"BM_LoadPlain", BM_LoadPlain},
        {"BM_DumpHelper", BM_DumpHelper},
        {"BM_DumpPlain", BM_DumpPlain},
    };
    for (const auto& row : table) {
        const std::string name = std::string(row.name) + "/" + label;
        benchmark::RegisterBenchmark(name.c_str(), row.fn, dir)->Arg(kMiB)->Arg(64 * kMiB);
    }
}

// Uses /dev/shm when it exists as a directory; otherwise /tmp.
std::string default_tmp_dir() {
    struct stat status {};
    return ::stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "/tmp";
}

// Takes out the flags of this program, leaves the rest to the library.
void take_own_flags(int& argc, char** argv, std::string& tmp_dir, std::string& disk_dir) {
    // Compacts argv in place, with argv[0] kept. For example, "prog --tmp_dir=/x
    // --benchmark_filter=Load" leaves "prog --benchmark_filter=Load" and argc 2. A repeated flag
    // takes the later value.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--tmp_dir=", 0) == 0) {
            // 10 and 11 are the lengths of "--tmp_dir=" and "--disk_dir=".
            tmp_dir = arg.substr(10);
        } else if (arg.rfind("--disk_dir=", 0) == 0) {
            disk_dir = arg.substr(11);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    // The default is set before parsing, so a --tmp_dir flag replaces it.
    std::string tmp_dir = default_tmp_dir();
    std::string disk_dir;
    take_own_flags(argc, argv, tmp_dir, disk_dir);
    // The file rows are registered at run time because their directories come from the command
    // line; the disk rows exist only when --disk_dir is given.
    register_file_benchmarks("tmpfs", tmp_dir);
    if (!disk_dir.empty()) {
        register_file_benchmarks("disk", disk_dir);
    }
    benchmark::Initialize(&argc, argv);
    // Any flag left unknown to both this program and the library ends the run with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The helpers log every call to standard output: that goes to /dev/null,
    // the report to the original standard output.
    std::fflush(stdout);
    // The duplicate keeps the original standard output open under a new descriptor before freopen
    // points stdout at /dev/null.
    const int report_fd = ::dup(STDOUT_FILENO);
    if (report_fd < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("redirecting stdout");
        return 1;
    }
    // Wraps the duplicated descriptor in a stream buffer so the reporter can write the report
    // through an ostream.
    __gnu_cxx::stdio_filebuf<char> report_buf(report_fd, std::ios::out);
    std::ostream report(&report_buf);
    using Reporter = benchmark::ConsoleReporter;
    // isatty is asked of report_fd, because stdout is now /dev/null; colour is used only when the
    // report goes to a terminal.
    Reporter reporter(::isatty(report_fd) ? Reporter::OO_ColorTabular : Reporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    // Standard error is not redirected, so error messages still reach the console.
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();
    return 0;
}

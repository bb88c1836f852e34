/*
 * Drives a kra_diff run. For each dump/golden pair it opens both files, checks that they agree in
 * size and fit the dtype and shape, then streams them chunk by chunk through a Comparer. When a
 * heatmap is asked for, it also builds a per-element error map. run_diff first refuses outputs
 * that name an input, then compares the pairs in order and writes the text report unless standard
 * output carries JSON or a heatmap. It writes the JSON report last, with the final status.
 */
#include "kra_diff/run.h"

#include "kra_diff/heatmap.h"
#include "kra_output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <vector>

namespace kra_diff {

namespace {

// Per file and read: large enough that system calls cost nothing, small
// enough to stay in the second-level cache until compared.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// Owns one read-only descriptor and closes it on destruction, and copying is deleted so it is
// closed once. open must succeed before read; offset_ only feeds read's error message.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ != -1) {
            ::close(fd_);
        }
    }

    // Opens a regular file and takes its size; false with error set.
    bool open(const std::string& path, std::string& error) {
        path_ = path;
        // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ == -1) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        // Only regular files pass, which turns away the FIFO opened without blocking above, as
        // well as devices and directories.
        if (!S_ISREG(st.st_mode)) {
            error = path + ": not a regular file";
            return false;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        if (size_ == 0) {
            // A /proc file says 0 and holds bytes all the same.
            unsigned char byte = 0;
            ssize_t n = 0;
            // pread probes offset 0 for one byte without moving the position read later starts
            // from, and the empty loop body retries after EINTR. A byte found means the reported
            // size 0 is wrong, so the file is refused like a non-regular one.
            while ((n = ::pread(fd_, &byte, 1, 0)) < 0 && errno == EINTR) {
            }
            if (n != 0) {
                error = n > 0 ? path + ": not a regular file"
                              : "cannot read " + path + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // Exactly count bytes, retrying short reads; a file that ends early
    // (it shrank after open) is an error as well.
    bool read(unsigned char* buffer, std::size_t count, std::string& error) {
        // offset_ grows only after the whole count has arrived, so an early end reports offset_ +
        // done, e.g. "ended after 1572864 of 2097152 bytes" when the second 1 MiB chunk gets half
        // its bytes.
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(fd_, buffer + done, count - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = "cannot read " + path_ + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) {
                error = path_ + ": file ended after " + std::to_string(offset_ + done) + " of " +
                        std::to_string(size_) + " bytes (changed while being read)";
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        offset_ += done;
        return true;
    }

    std::uint64_t size() const { return size_; }

private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text;
    for (const std::uint64_t dimension : shape) {
        text += (text.empty() ? "" : ",") + std::to_string(dimension);
    }
    return text;
}

// The summary of an errored result stays default-constructed; both reports stop before reading it
// when the status is kExitError.
PairResult error_result(const Pair& pair, std::string error) {
    PairResult result;
    result.pair = pair;
    result.status = kExitError;
    result.error = std::move(error);
    return result;
}

}  // namespace

// With several pairs, each heatmap name gets the pair index, inserted before a .png ending or else
// appended. For pair 2 of 3, "heat.png" becomes "heat_2.png" and "heat" becomes "heat_2". run_diff
// calls this twice per pair, and both calls must give the same name.
std::string heatmap_file_name(const std::string& path, std::size_t index, std::size_t count) {
    if (count <= 1) {
        return path;
    }
    const std::string suffix = "_" + std::to_string(index);
    const std::string ending = ".png";
    if (path.size() > ending.size() &&
        path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
        return path.substr(0, path.size() - ending.size()) + suffix + ending;
    }
    return path + suffix;
}

PairResult compare_files(const Options& options, const Pair& pair,
                         const std::string& heatmap_path) {
    std::string error;
    InputFile dump, golden;
    if (!dump.open(pair.dump, error) || !golden.open(pair.golden, error)) {
        return error_result(pair, error);
    }
    // The cheap checks run before any byte is read: equal sizes first, then a whole number of
    // elements, then, with --shape, a product of dimensions equal to the element count (2,3,4
    // needs 24).
    if (dump.size() != golden.size()) {
        return error_result(pair, "sizes differ: " + pair.dump + " is " +
                                      std::to_string(dump.size()) + " bytes, " + pair.golden +
                                      " is " + std::to_string(golden.size()) + " bytes");
    }
    const std::size_t element_size = dtype_size(options.dtype);
    const char* type = dtype_name(options.dtype);
    if (dump.size() % element_size != 0) {
        return error_result(pair, pair.dump + ": " + std::to_string(dump.size()) +
                                      " bytes is not a whole number of " + type + " elements (" +
                                      std::to_string(element_size) + " bytes each)");
    }
    const std::uint64_t elements = dump.size() / element_size;
    if (!options.shape.empty()) {
        std::uint64_t expected = 1;
        for (const std::uint64_t dimension : options.shape) {
            expected *= dimension;
        }
        if (expected != elements) {
            return error_result(pair, pair.dump + ": " + std::to_string(dump.size()) +
                                          " bytes hold " + std::to_string(elements) + " " + type +
                                          " elements, --shape " + shape_text(options.shape) +
                                          " has " + std::to_string(expected));
        }
    }
    const bool draw = !heatmap_path.empty();
    std::vector<float> heat;
    std::vector<double> dump_values, golden_values;
    // The heatmap geometry is checked before reading, so an unusable shape fails the pair without
    // streaming the files. The decode buffers get kChunkBytes entries, which covers a chunk
    // because every element takes at least one byte.
    if (draw) {
        HeatmapGeometry geometry;
        if (!heatmap_geometry(options.shape, options.layout, "", geometry, error)) {
            return error_result(pair, "--heatmap: " + error);
        }
        heat.reserve(static_cast<std::size_t>(elements));
        dump_values.resize(kChunkBytes);
        golden_values.resize(kChunkBytes);
    }

    Comparer comparer(options.dtype, options.tolerance, options.top);
    std::vector<unsigned char> dump_bytes(kChunkBytes), golden_bytes(kChunkBytes);
    // Both files are read in lockstep with the same n, so the two byte buffers always hold the
    // same element range and memory stays bounded by the chunk buffers plus the heat map.
    for (std::uint64_t left = dump.size(); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
        if (!dump.read(dump_bytes.data(), n, error) ||
            !golden.read(golden_bytes.data(), n, error)) {
            return error_result(pair, error);
        }
        const std::size_t count = n / element_size;
        comparer.add(dump_bytes.data(), golden_bytes.data(), count);
        if (draw) {
            decode_elements(options.dtype, dump_bytes.data(), count, dump_values.data());
            decode_elements(options.dtype, golden_bytes.data(), count, golden_values.data());
            for (std::size_t i = 0; i < count; ++i) {
                // Bit-identical elements get heat 0 directly, matching the comparer, which also
                // treats identical bits as equal, e.g. two NaNs with the same bits.
                const bool identical =
                    std::memcmp(dump_bytes.data() + i * element_size,
                                golden_bytes.data() + i * element_size, element_size) == 0;
                heat.push_back(
                    identical ? 0.0f
                              : heatmap_error(dump_values[i], golden_values[i], options.tolerance));
            }
        }
        left -= n;
    }

    PairResult result;
    result.pair = pair;
    result.summary = comparer.summary();
    // The verdict is taken first, but a failed heatmap write replaces the whole result with an
    // error and drops the summary.
    result.status = result.summary.within_tolerance() ? kExitPass : kExitFail;
    if (draw && !write_heatmap(heatmap_path, options.shape, options.layout, heat, error)) {
        return error_result(pair, "--heatmap: " + error);
    }
    return result;
}

int run_diff(const Options& options, std::ostream& out, std::ostream& err) {
    std::vector<PairResult> results;
    int status = kExitPass;
    const std::size_t count = options.pairs.size();
    std::vector<std::string> inputs, outputs;
    // Both paths of every pair are inputs, and every heatmap name and the JSON path are outputs;
    // they are checked against each other before anything is written.
    for (std::size_t i = 0; i < count; ++i) {
        inputs.push_back(options.pairs[i].dump);
        inputs.push_back(options.pairs[i].golden);
        if (!options.heatmap_path.empty()) {
            outputs.push_back(heatmap_file_name(options.heatmap_path, i, count));
        }
    }
    if (!options.json_path.empty()) {
        outputs.push_back(options.json_path);
    }
    std::size_t same_output = 0, same_input = 0;
    if (kra_output::find_same_file(outputs, inputs, same_output, same_input)) {
        err << "kra_diff: output " << outputs[same_output] << " is the same file as input "
            << inputs[same_input] << "\n";
        return kExitError;
    }
    // JSON or a picture on standard output takes the place of the text report.
    std::ostringstream unused;
    // With JSON or the heatmap on standard output ("-"), the text report goes into a string stream
    // that is discarded.
    std::ostream& text = options.json_path == "-" || options.heatmap_path == "-" ? unused : out;
    if (options.kept_frame >= 0) {
        text << "frame: " << options.kept_frame << " (the kept outputs of a failed frame)\n";
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string heatmap = options.heatmap_path.empty()
                                        ? std::string()
                                        : heatmap_file_name(options.heatmap_path, i, count);
        const Options own = pair_options(options, i);
        results.push_back(compare_files(own, options.pairs[i], heatmap));
        const PairResult& result = results.back();
        if (result.status == kExitError) {
            err << "kra_diff: " << result.error << "\n";
        }
        // With several pairs, each pair gets an "output: i" header and a report, including errored
        // ones. A single errored pair prints no report, because its message already went to err.
        if (count > 1) {
            text << (i > 0 ? "\n" : "") << "output: " << i << "\n";
            write_text_report(text, own, result);
        } else if (result.status != kExitError) {
            write_text_report(text, own, result);
        }
        // The run's status is the largest pair status, so later passing pairs cannot hide an
        // earlier failure or error.
        status = std::max(status, result.status);
    }
    std::string reason;
    // Standard output is flushed and checked before the JSON is built, so a failed text write is
    // already part of the status the JSON records.
    const bool stdout_ok = kra_output::flush_checked(out, reason);
    if (!stdout_ok) {
        err << "kra_diff: cannot write standard output: " << reason << "\n";
        status = kExitError;
    }
    if (!options.json_path.empty()) {
        const std::string json = json_report(options, results, status);
        if (!kra_output::write_file(
                options.json_path, out, [&](std::ostream& o) { o << json; }, reason)) {
            // For JSON on "-", a failure is reported only if the flush succeeded, so a broken
            // standard output is reported once.
            if (options.json_path != "-") {
                err << "kra_diff: --json: cannot write " << options.json_path << ": " << reason
                    << "\n";
            } else if (stdout_ok) {
                err << "kra_diff: cannot write standard output: " << reason << "\n";
            }
            status = kExitError;
        }
    }
    return status;
}

}  // namespace kra_diff

// The command line of kra_diff.
#ifndef KRA_DIFF_OPTIONS_H
#define KRA_DIFF_OPTIONS_H

#include "kra_diff/compare.h"
#include "kra_diff/dtype.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kra_diff {

enum class Layout { nhwc, nchw };

struct Pair {
    std::string dump;
    std::string golden;
};

struct Options {
    std::vector<Pair> pairs;  // one, or one per golden file with --dir
    DType dtype = DType::u8;
    std::vector<std::uint64_t> shape;  // empty: none given
    Layout layout = Layout::nhwc;
    Tolerance tolerance;
    std::size_t top = 10;
    std::string json_path;
    std::string heatmap_path;
    // With --dir, one type and one shape per pair when given so; empty when
    // dtype and shape above apply to every pair.
    std::vector<DType> pair_dtypes;
    std::vector<std::vector<std::uint64_t>> pair_shapes;
    // With --dir: the failed frame whose kept files are compared; -1: the
    // last frame's Output_1round_dump_N.bin.
    std::int64_t kept_frame = -1;
};

// The options that apply to pair index: dtype and shape its own.
Options pair_options(const Options& options, std::size_t index);

// Exit statuses of the program.
constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitError = 2;

// Reads argv into options. Returns -1 when the comparison is to run;
// otherwise the exit status: kExitPass after --help (usage text on out),
// kExitError after a usage error (one line on err).
int parse_command_line(int argc, const char* const* argv, Options& options, std::ostream& out,
                       std::ostream& err);

// The dump file that kra_test writes for output index in dump_dir.
std::string dump_file_name(const std::string& dump_dir, std::size_t index);

// The kept output index of failed frame frame in dump_dir.
std::string kept_file_name(const std::string& dump_dir, std::uint64_t frame, std::size_t index);

// The lowest frame with a kept Failed_frameF_dump_N.bin in dump_dir, or -1.
std::int64_t first_kept_frame(const std::string& dump_dir);

// "1,224,224,3" into its dimensions: each a whole number from 1, the
// product at most 2^63. False, with a reason, for anything else.
bool parse_shape(const std::string& text, std::vector<std::uint64_t>& shape, std::string& reason);

}  // namespace kra_diff

#endif  // KRA_DIFF_OPTIONS_H

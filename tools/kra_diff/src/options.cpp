/*
 * Turns the kra_diff command line into an Options value: CLI11 collects raw strings and numbers,
 * then each value is checked and converted, and the dump and golden file pairs are built. DUMP
 * GOLDEN gives one pair; --dir with --golden pairs golden N with dump N in the folder, either the
 * kept Failed_frame files of one frame or the Output_1round_dump files. --dtype and --shape give
 * one value for all pairs or, in --dir mode, one per pair, and pair_options later picks the value
 * for pair N. Parsing ends by clearing lists of one, so single values live only in the shared
 * fields.
 */
#include "kra_diff/options.h"

#include "kra_diff/heatmap.h"

#include <CLI/CLI.hpp>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace kra_diff {

namespace {

const char kDescription[] =
    "Compares output dumps of kra_test with their golden files as typed tensors.";

// Written by hand: the parser's own help shows its internals (TEXT ...,
// FLOAT) instead of what a reader needs.
const char kHelp[] =
    "usage: kra_diff DUMP GOLDEN [options]\n"
    "       kra_diff --dir DUMP_DIR --golden G0,G1,... [--frame F] [options]\n"
    "\n"
    "Compares output dumps of kra_test with their golden files as typed tensors.\n"
    "\n"
    "  DUMP GOLDEN          an output dump and its golden file\n"
    "  --dir DUMP_DIR       every DUMP_DIR/Output_1round_dump_N.bin against golden N\n"
    "  --golden G0,G1,...   the golden files, in output order, for --dir\n"
    "  --frame F            with --dir: the kept outputs of failed frame F (default: the\n"
    "                       first kept frame in DUMP_DIR, else the last frame's dumps)\n"
    "  --dtype TYPE         element type: u8 i8 u16 i16 u32 i32 f16 bf16 f32 (default u8);\n"
    "                       with --dir one per output, comma-separated, or one for all\n"
    "  --shape D0,D1,...    dimensions, row-major, e.g. 1,224,224,3 (default none: no\n"
    "                       coordinates); with --dir given once per output, or once for all\n"
    "  --layout nhwc|nchw   which dimension of a 4-D shape is the channel (default nhwc)\n"
    "  --atol A             absolute tolerance (default 0)\n"
    "  --rtol R             relative tolerance (default 0)\n"
    "  --nan-equal          NaN equals NaN (default: a mismatch)\n"
    "  --top K              how many of the worst elements to list (default 10)\n"
    "  --json FILE          also write the report as JSON to FILE (- for standard output)\n"
    "  --heatmap FILE       write |error| as a PNG picture to FILE (- for standard\n"
    "                       output); needs a 2-D or 4-D --shape\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status: 0 within tolerance, 1 outside it, 2 for an error.\n"
    "More: man kra_diff\n";

bool parse_dimension(const std::string& word, std::uint64_t& value) {
    // Nineteen digits cannot overflow 64 bits, since any such value is below 10^19; zero is
    // rejected so every dimension is at least 1, which the division in parse_shape relies on.
    if (word.empty() || word.size() > 19) {
        return false;
    }
    value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > 0;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = text.find(',', start);
        // Every comma yields an item, so "a,,b" gives three items with an empty middle one and an
        // empty text gives one empty item; the callers reject empty items themselves.
        items.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return items;
        }
        start = comma + 1;
    }
}

bool valid_tolerance(double value) {
    // Rejects NaN, infinities and negatives.
    return std::isfinite(value) && value >= 0;
}

}  // namespace

// A copy whose dtype and shape are replaced by entry index of the per-pair lists when those lists
// reach that far; lists of one are cleared at parse time, so the shared values then stand.
Options pair_options(const Options& options, std::size_t index) {
    Options own = options;
    if (index < options.pair_dtypes.size()) {
        own.dtype = options.pair_dtypes[index];
    }
    if (index < options.pair_shapes.size()) {
        own.shape = options.pair_shapes[index];
    }
    return own;
}

std::string kept_file_name(const std::string& dump_dir, std::uint64_t frame, std::size_t index) {
    return dump_dir + "/Failed_frame" + std::to_string(frame) + "_dump_" + std::to_string(index) +
           ".bin";
}

namespace {

// Digits from text[at] up to stop; false unless there is at least one.
bool digits_until(const std::string& text, std::size_t& at, char stop, std::uint64_t& value) {
    // at is left on the first non-digit so the caller can continue from the stop character; the
    // 19-digit cap keeps value from overflowing, and a longer run fails because the character
    // after the cap is a digit, not the stop.
    const std::size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 19) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return at > start && at < text.size() && text[at] == stop;
}

}  // namespace

// Smallest frame among names of the form Failed_frame<digits>_dump_<digits>.bin, or -1 when the
// folder cannot be opened or holds none; other names are skipped, so Failed_frame12_dump_0.bin and
// Failed_frame3_dump_1.bin give 3.
std::int64_t first_kept_frame(const std::string& dump_dir) {
    DIR* folder = ::opendir(dump_dir.c_str());
    if (folder == nullptr) {
        return -1;
    }
    std::int64_t first = -1;
    static const std::string kPrefix = "Failed_frame";
    while (const struct dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        std::size_t at = kPrefix.size();
        std::uint64_t frame = 0, index = 0;
        // After the frame digits at rests on the '_' that starts "_dump_".
        if (name.compare(0, kPrefix.size(), kPrefix) != 0 || !digits_until(name, at, '_', frame) ||
            name.compare(at, 6, "_dump_") != 0) {
            continue;
        }
        at += 6;
        // After the index digits at rests on the '.', and the rest must be exactly ".bin", so a
        // name ending ".bin.tmp" is skipped.
        if (!digits_until(name, at, '.', index) ||
            name.compare(at, std::string::npos, ".bin") != 0) {
            continue;
        }
        if (first < 0 || frame < static_cast<std::uint64_t>(first)) {
            first = static_cast<std::int64_t>(frame);
        }
    }
    ::closedir(folder);
    return first;
}

std::string dump_file_name(const std::string& dump_dir, std::size_t index) {
    return dump_dir + "/Output_1round_dump_" + std::to_string(index) + ".bin";
}

bool parse_shape(const std::string& text, std::vector<std::uint64_t>& shape, std::string& reason) {
    shape.clear();
    std::uint64_t product = 1;
    for (const std::string& word : split_list(text)) {
        std::uint64_t dimension = 0;
        if (!parse_dimension(word, dimension)) {
            reason = "'" + word + "' is not a dimension (a whole number from 1)";
            return false;
        }
        // Checked before multiplying so the product stays at most 2^63: four dimensions of 65536
        // reach 2^48 after three, and 2^63 / 65536 = 2^47 is below that, so the fourth is
        // rejected.
        if (product > (std::uint64_t{1} << 63) / dimension) {
            reason = "more than 2^63 elements";
            return false;
        }
        product *= dimension;
        shape.push_back(dimension);
    }
    return true;
}

int parse_command_line(int argc, const char* const* argv, Options& options, std::ostream& out,
                       std::ostream& err) {
    CLI::App app{kDescription, "kra_diff"};
    std::vector<std::string> files;
    std::string dir, golden_list, dtype = "u8", layout = "nhwc";
    std::vector<std::string> shape_texts;
    // Signed, so a negative --top reaches the range check below.
    long long top = 10;
    app.add_option("files", files, "DUMP GOLDEN: an output dump and its golden file");
    app.add_option("--dir", dir, "dump folder: every Output_1round_dump_N.bin against golden N");
    app.add_option("--golden", golden_list, "comma-separated golden files, for --dir");
    std::string frame_text;
    app.add_option(
        "--frame", frame_text,
        "with --dir: compare the kept Failed_frameF_dump_N.bin of failed frame F (default: the "
        "first kept frame when the folder holds any, else Output_1round_dump_N.bin)");
    app.add_option(
        "--dtype", dtype,
        "element type: u8 i8 u16 i16 u32 i32 f16 bf16 f32 (default u8); with --dir one per output, "
        "comma-separated");
    // TakeAll keeps every occurrence of --shape, one per output in --dir mode.
    app.add_option("--shape", shape_texts,
                   "dimensions, e.g. 1,224,224,3 (row-major); with --dir given once per output, or "
                   "once for all")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    app.add_option("--layout", layout,
                   "nhwc or nchw: which dimension of a 4-D shape is the channel");
    app.add_option("--atol", options.tolerance.atol, "absolute tolerance (default 0)");
    app.add_option("--rtol", options.tolerance.rtol, "relative tolerance (default 0)");
    app.add_flag("--nan-equal", options.tolerance.nan_equal, "NaN equals NaN");
    app.add_option("--top", top, "how many of the worst elements to list (default 10)");
    app.add_option("--json", options.json_path, "also write the report as JSON to this file");
    app.add_option("--heatmap", options.heatmap_path,
                   "write |error| as a PNG picture to this file");

    auto usage_error = [&err](const std::string& message) {
        err << "kra_diff: " << message << "\n";
        return kExitError;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // --help arrives as CallForHelp; the hand-written text is printed and the run counts as a
        // pass.
        out << kHelp;
        return kExitPass;
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        // Falls back to the error's name so the printed line is never bare.
        if (message.empty()) {
            message = error.get_name();
        }
        return usage_error(message);
    }

    // split_list returns at least one word, so once every word parses pair_dtypes is non-empty and
    // front() below is defined; the default "u8" gives one type.
    const std::vector<std::string> dtype_words = split_list(dtype);
    for (const std::string& word : dtype_words) {
        DType type = DType::u8;
        if (!parse_dtype(word, type)) {
            return usage_error("--dtype: '" + word +
                               "' is not one of u8 i8 u16 i16 u32 i32 f16 bf16 f32");
        }
        options.pair_dtypes.push_back(type);
    }
    options.dtype = options.pair_dtypes.front();
    if (!valid_tolerance(options.tolerance.atol)) {
        return usage_error("--atol: must be a finite number from 0");
    }
    if (!valid_tolerance(options.tolerance.rtol)) {
        return usage_error("--rtol: must be a finite number from 0");
    }
    // The range is checked on the signed value before the cast, so -1 cannot wrap to a huge count.
    if (top < 0 || static_cast<unsigned long long>(top) > kMaxTop) {
        return usage_error("--top: must be from 0 to " + std::to_string(kMaxTop));
    }
    options.top = static_cast<std::size_t>(top);
    for (const std::string& text : shape_texts) {
        std::string reason;
        std::vector<std::uint64_t> shape;
        if (!parse_shape(text, shape, reason)) {
            return usage_error("--shape: " + reason);
        }
        options.pair_shapes.push_back(shape);
    }
    // The first shape becomes the shared one; with several, pair_options replaces it per pair.
    if (!options.pair_shapes.empty()) {
        options.shape = options.pair_shapes.front();
    }
    if (layout == "nhwc") {
        options.layout = Layout::nhwc;
    } else if (layout == "nchw") {
        options.layout = Layout::nchw;
    } else {
        return usage_error("--layout: '" + layout + "' is not nhwc or nchw");
    }
    // Runs the test on every per-output shape, or on the shared shape when no --shape was given.
    auto every_shape = [&](auto test) {
        return options.pair_shapes.empty()
                   ? test(options.shape)
                   : std::all_of(options.pair_shapes.begin(), options.pair_shapes.end(), test);
    };
    // Only an explicit --layout is checked, since it matters just for 4-D shapes; the default nhwc
    // passes with any shape.
    if (app.count("--layout") > 0 &&
        !every_shape([](const auto& shape) { return shape.size() == 4; })) {
        return usage_error("--layout needs a 4-D --shape");
    }
    if (app.count("--heatmap") > 0) {
        if (!heatmap_available()) {
            return usage_error("--heatmap: this kra_diff was built without libpng");
        }
        if (!every_shape(
                [](const auto& shape) { return shape.size() == 2 || shape.size() == 4; })) {
            return usage_error("--heatmap needs a 2-D or 4-D --shape");
        }
        if (options.heatmap_path.empty()) {
            return usage_error("--heatmap: empty file name");
        }
    }
    if (app.count("--json") > 0 && options.json_path.empty()) {
        return usage_error("--json: empty file name");
    }
    // At most one of the two reports can go to standard output.
    if (options.json_path == "-" && options.heatmap_path == "-") {
        return usage_error("--json and --heatmap cannot both be standard output (-)");
    }

    // Either --dir or --golden alone selects folder mode, so a missing partner is reported below
    // instead of the DUMP GOLDEN message.
    const bool dir_mode = app.count("--dir") > 0 || app.count("--golden") > 0;
    if (app.count("--frame") > 0 && !dir_mode) {
        return usage_error("--frame goes with --dir");
    }
    if (dir_mode) {
        if (!files.empty()) {
            return usage_error("give either DUMP GOLDEN or --dir with --golden, not both");
        }
        if (app.count("--dir") == 0 || app.count("--golden") == 0) {
            return usage_error("--dir and --golden go together");
        }
        if (dir.empty()) {
            return usage_error("--dir: empty folder name");
        }
        // One picture per output: numbered names, which standard output has not.
        if (options.heatmap_path == "-") {
            return usage_error("--heatmap - goes with one DUMP GOLDEN pair, not with --dir");
        }
        if (app.count("--frame") > 0) {
            std::uint64_t frame = 0;
            std::size_t at = 0;
            // Appending '.' gives digits_until a stop character, and at must then equal the
            // original length: "12" passes, while "", "12a", "1.5" and runs over 19 digits fail.
            const std::string terminated = frame_text + ".";
            if (!digits_until(terminated, at, '.', frame) || at != frame_text.size() ||
                frame > 0xffffffffULL) {
                return usage_error("--frame: '" + frame_text + "' is not a frame number");
            }
            options.kept_frame = static_cast<std::int64_t>(frame);
        } else {
            // Without --frame the earliest kept frame in the folder is used, or -1 when there is
            // none, which selects the Output_1round_dump names below.
            options.kept_frame = first_kept_frame(dir);
        }
        std::size_t index = 0;
        for (const std::string& golden : split_list(golden_list)) {
            if (golden.empty()) {
                return usage_error("--golden: empty file name in '" + golden_list + "'");
            }
            // Outputs count golden files from 0, so golden N is paired with dump N.
            const std::size_t output = index++;
            options.pairs.push_back(
                {options.kept_frame >= 0
                     ? kept_file_name(dir, static_cast<std::uint64_t>(options.kept_frame), output)
                     : dump_file_name(dir, output),
                 golden});
        }
    } else if (files.size() == 2) {
        if (files[0].empty() || files[1].empty()) {
            return usage_error("empty file name");
        }
        options.pairs.push_back({files[0], files[1]});
    } else {
        return usage_error("give DUMP GOLDEN, or --dir DUMP_DIR --golden LIST (--help for more)");
    }
    // One value applies to every pair; with --dir, one per output as well.
    const std::size_t pairs = options.pairs.size();
    // A list of several types is accepted only in --dir mode and only when its length equals the
    // number of pairs, so --dtype u8,f32 with three golden files is an error; a single type is
    // accepted everywhere.
    if (options.pair_dtypes.size() > 1 && (!dir_mode || options.pair_dtypes.size() != pairs)) {
        return usage_error(dir_mode ? "--dtype: " + std::to_string(options.pair_dtypes.size()) +
                                          " types for " + std::to_string(pairs) + " outputs"
                                    : "--dtype: one type for one pair (a list is for --dir)");
    }
    if (options.pair_shapes.size() > 1 && (!dir_mode || options.pair_shapes.size() != pairs)) {
        return usage_error(dir_mode ? "--shape: " + std::to_string(options.pair_shapes.size()) +
                                          " shapes for " + std::to_string(pairs) + " outputs"
                                    : "--shape: one shape for one pair (several are for --dir)");
    }
    // Lists of one are cleared so pair_options falls back to options.dtype and options.shape,
    // which already hold that value.
    if (options.pair_dtypes.size() <= 1) {
        options.pair_dtypes.clear();
    }
    if (options.pair_shapes.size() <= 1) {
        options.pair_shapes.clear();
    }
    // -1 marks a successful parse, distinct from the exit statuses returned for help and errors.
    return -1;
}

}  // namespace kra_diff

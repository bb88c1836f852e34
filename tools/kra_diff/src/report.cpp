/*
 * Renders the result of comparing dump and golden files, either as a text report for one pair or
 * as a JSON document covering all pairs. Both forms read the same PairResult and Summary and share
 * the number formatting helpers. When a shape is given, both turn flat element indices into
 * coordinates. A pair with status kExitError carries only its paths and error message in either
 * form, and non-finite figures appear as nan, inf or -inf in both.
 */
#include "kra_diff/report.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ostream>

namespace kra_diff {

namespace {

// Formats through snprintf into a fixed 64-byte buffer, which snprintf truncates instead of
// overrunning.
std::string printf_double(const char* format, double value) {
    // A NaN is caught before printf because printf may print its sign; this keeps the text report
    // in step with the JSON number() helper.
    if (std::isnan(value)) {
        return "nan";  // never "-nan"
    }
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Six significant digits are used for statistics and tolerances, e.g. 0.000123456789 prints as
// 0.000123457.
std::string format_stat(double value) {
    return printf_double("%.6g", value);
}

// Gives a count with its share of a total, e.g. share(3, 12) gives "3 of 12 (25%)". An empty
// comparison (whole 0) shows 0% instead of dividing by zero.
std::string share(std::uint64_t part, std::uint64_t whole) {
    const double percent =
        whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    return std::to_string(part) + " of " + std::to_string(whole) + " (" + format_stat(percent) +
           "%)";
}

std::string join(const std::vector<std::uint64_t>& numbers) {
    std::string text;
    for (const std::uint64_t number : numbers) {
        text += (text.empty() ? "" : ",") + std::to_string(number);
    }
    return text;
}

// Names an element by flat index and, when a shape was given, also by coordinates, e.g. "index 7
// [0,1,3]" for shape 2,3,4.
std::string location(const Options& options, std::uint64_t index) {
    std::string text = "index " + std::to_string(index);
    if (!options.shape.empty()) {
        text += " [" + join(coordinates(index, options.shape)) + "]";
    }
    return text;
}

std::string values(const Options& options, const ElementDiff& element) {
    return "dump " + format_value(options.dtype, element.dump) + " golden " +
           format_value(options.dtype, element.golden);
}

std::string edge_label(double edge) {
    return edge == 0 ? "0" : printf_double("%g", edge);
}

// JSON has no NaN or infinity; those go as the strings the text report uses.
nlohmann::json number(double value) {
    if (std::isfinite(value)) {
        return value;
    }
    return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
}

// coords is always present, null without a shape, so every element object has the same keys.
nlohmann::json element_json(const Options& options, const ElementDiff& element) {
    nlohmann::json json = {{"index", element.index},
                           {"dump", number(element.dump)},
                           {"golden", number(element.golden)},
                           {"abs_error", number(element.abs_error)}};
    json["coords"] = options.shape.empty()
                         ? nlohmann::json(nullptr)
                         : nlohmann::json(coordinates(element.index, options.shape));
    return json;
}

nlohmann::json pair_json(const Options& options, const PairResult& result) {
    nlohmann::json json = {
        {"dump", result.pair.dump}, {"golden", result.pair.golden}, {"status", result.status}};
    // An errored pair has no summary to report, so the object stops at the paths, the status and
    // the message.
    if (result.status == kExitError) {
        json["error"] = result.error;
        return json;
    }
    const Summary& s = result.summary;
    json["dtype"] = dtype_name(options.dtype);
    json["elements"] = s.elements;
    json["shape"] = options.shape.empty() ? nlohmann::json(nullptr) : nlohmann::json(options.shape);
    // A layout applies only to four-dimensional shapes, and for any other rank the key is null, as
    // the text report prints the layout only then.
    json["layout"] = options.shape.size() == 4
                         ? nlohmann::json(options.layout == Layout::nhwc ? "nhwc" : "nchw")
                         : nlohmann::json(nullptr);
    json["atol"] = options.tolerance.atol;
    json["rtol"] = options.tolerance.rtol;
    json["nan_equal"] = options.tolerance.nan_equal;
    json["mismatches"] = s.mismatches;
    json["unequal"] = s.unequal;
    json["non_finite"] = s.non_finite;
    json["first_mismatch"] =
        s.has_first_mismatch ? element_json(options, s.first_mismatch) : nlohmann::json(nullptr);
    json["max_abs_error"] = number(s.max_abs.abs_error);
    // A largest error of zero names no element, so the element is null; the text report skips its
    // "at ..." part under the same test.
    json["max_abs_element"] =
        s.max_abs.abs_error > 0 ? element_json(options, s.max_abs) : nlohmann::json(nullptr);
    json["max_rel_error"] = number(s.max_rel_error);
    json["max_rel_element"] =
        s.max_rel_error > 0 ? element_json(options, s.max_rel) : nlohmann::json(nullptr);
    json["mean_abs_error"] = number(s.mean_abs_error);
    json["rmse"] = number(s.rmse);
    json["cosine_similarity"] = number(s.cosine);
    json["snr_db"] = number(s.snr_db);
    nlohmann::json worst = nlohmann::json::array();
    for (const ElementDiff& element : s.worst) {
        worst.push_back(element_json(options, element));
    }
    json["worst"] = worst;
    nlohmann::json histogram = nlohmann::json::array();
    // Bin 0 starts at 0 and holds exact zeros, and bin b runs from edge b-1 to edge b. The last
    // bin has no upper edge, so its to is HUGE_VAL, which number() writes as "inf".
    for (std::size_t bin = 0; bin < kHistogramBins; ++bin) {
        const double from = bin == 0 ? 0 : kHistogramEdges[bin - 1];
        const double to = bin < kHistogramEdges.size() ? kHistogramEdges[bin] : HUGE_VAL;
        histogram.push_back({{"from", from}, {"to", number(to)}, {"count", s.histogram[bin]}});
    }
    json["histogram"] = histogram;
    json["pass"] = s.within_tolerance();
    return json;
}

}  // namespace

// Splits a row-major flat index from the innermost dimension outward, so the last dimension varies
// fastest. For index 7 and shape 2,3,4, 7%4=3 leaves 1, then 1%3=1 leaves 0, then 0%2=0, giving
// 0,1,3. An empty shape gives an empty vector.
std::vector<std::uint64_t> coordinates(std::uint64_t index,
                                       const std::vector<std::uint64_t>& shape) {
    std::vector<std::uint64_t> coords(shape.size());
    for (std::size_t k = shape.size(); k-- > 0;) {
        coords[k] = index % shape[k];
        index /= shape[k];
    }
    return coords;
}

// Values arrive as doubles. Float types get nine significant digits, enough to tell any two
// distinct 32-bit floats apart, and integer types print with no fraction.
std::string format_value(DType type, double value) {
    return printf_double(dtype_is_float(type) ? "%.9g" : "%.0f", value);
}

void write_text_report(std::ostream& out, const Options& options, const PairResult& result) {
    out << "dump: " << result.pair.dump << "\n";
    out << "golden: " << result.pair.golden << "\n";
    if (result.status == kExitError) {
        out << "error: " << result.error << "\n";
        return;
    }
    const Summary& s = result.summary;
    out << "dtype: " << dtype_name(options.dtype) << "\n";
    out << "elements: " << s.elements << "\n";
    out << "shape: " << (options.shape.empty() ? "none" : join(options.shape));
    if (options.shape.size() == 4) {
        out << (options.layout == Layout::nhwc ? " (nhwc)" : " (nchw)");
    }
    out << "\n";
    out << "tolerance: atol " << format_stat(options.tolerance.atol) << " rtol "
        << format_stat(options.tolerance.rtol) << " nan-equal "
        << (options.tolerance.nan_equal ? "yes" : "no") << "\n";
    // mismatches counts elements the tolerance rejects, and unequal counts those that differ at
    // all, so an element that differs but lies within tolerance appears only in unequal.
    out << "mismatches: " << share(s.mismatches, s.elements) << "\n";
    out << "unequal: " << share(s.unequal, s.elements) << "\n";
    out << "non-finite: " << s.non_finite << "\n";
    out << "first mismatch: ";
    if (s.has_first_mismatch) {
        out << location(options, s.first_mismatch.index) << " " << values(options, s.first_mismatch)
            << " abs error " << format_stat(s.first_mismatch.abs_error) << "\n";
    } else {
        out << "none\n";
    }
    out << "max abs error: " << format_stat(s.max_abs.abs_error);
    if (s.max_abs.abs_error > 0) {
        out << " at " << location(options, s.max_abs.index) << " " << values(options, s.max_abs);
    }
    out << "\n";
    out << "max rel error: " << format_stat(s.max_rel_error);
    if (s.max_rel_error > 0) {
        out << " at " << location(options, s.max_rel.index) << " " << values(options, s.max_rel);
    }
    out << "\n";
    out << "mean abs error: " << format_stat(s.mean_abs_error) << "\n";
    out << "rmse: " << format_stat(s.rmse) << "\n";
    out << "cosine similarity: " << format_stat(s.cosine) << "\n";
    out << "snr: " << format_stat(s.snr_db) << " dB\n";
    out << "worst: " << s.worst.size() << "\n";
    for (const ElementDiff& element : s.worst) {
        out << "  " << location(options, element.index) << " " << values(options, element)
            << " abs error " << format_stat(element.abs_error) << "\n";
    }
    out << "histogram of abs error:\n";
    // These labels mirror pair_json's bins: "0" for exact zeros, "(a,b]" for bounded bins that
    // include their upper edge, and "(a,inf)" for the last.
    for (std::size_t bin = 0; bin < kHistogramBins; ++bin) {
        std::string label;
        if (bin == 0) {
            label = "0";
        } else if (bin < kHistogramEdges.size()) {
            label = "(" + edge_label(kHistogramEdges[bin - 1]) + "," +
                    edge_label(kHistogramEdges[bin]) + "]";
        } else {
            label = "(" + edge_label(kHistogramEdges[bin - 1]) + ",inf)";
        }
        out << "  " << label << " " << s.histogram[bin] << "\n";
    }
    out << "verdict: " << (s.within_tolerance() ? "PASS" : "FAIL") << "\n";
}

// Each pair is written with its own pair_options, the settings compare_files used for it. status
// comes from the caller because run_diff may raise it after a failed write to standard output. The
// document is indented by two spaces and ends in a newline.
std::string json_report(const Options& options, const std::vector<PairResult>& results,
                        int status) {
    nlohmann::json pairs = nlohmann::json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
        pairs.push_back(pair_json(pair_options(options, i), results[i]));
    }
    nlohmann::json document = {{"status", status}, {"pairs", pairs}};
    if (options.kept_frame >= 0) {
        document["kept_frame"] = options.kept_frame;
    }
    return document.dump(2) + "\n";
}

}  // namespace kra_diff

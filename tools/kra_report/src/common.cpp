/*
 * Shared helpers for the report writers: exit statuses from criteria results and run verdicts,
 * text sanitizing for UTF-8 and console output, run ids taken from model paths, per-output frame
 * counts and failure wording, timestamp conversion, and the one-line summary and latency series of
 * a Run. run_line feeds inference_series, and output_passed_frames and output_failure_text both
 * build on output_checked_frames. Functions given an output index use unchecked operator[], so the
 * index must be below run.outputs.size().
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "report.h"

namespace kra_report {

const std::vector<CriterionResult>& Report::criteria_of(size_t run) const {
    // An out-of-range run index yields this empty list, so callers can ask for any run without
    // checking the size first.
    static const std::vector<CriterionResult> none;
    return run < criteria.size() ? criteria[run] : none;
}

// Returns 1 as soon as any criterion of any run did not hold; a report with no criteria gives 0.
int criteria_status(const Report& report) {
    for (const std::vector<CriterionResult>& results : report.criteria) {
        for (const CriterionResult& result : results) {
            if (!result.held) {
                return 1;
            }
        }
    }
    return 0;
}

// Returns 1 if any run's verdict is other than Pass, including runs with no verdict; an empty list
// gives 0.
int runs_status(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.verdict() != Verdict::Pass) {
            return 1;
        }
    }
    return 0;
}

std::string format_fixed(double value, int decimals) {
    // NaN and infinities print as "-", the marker for unknown figures in the tables.
    if (!std::isfinite(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Keeps well-formed UTF-8 and replaces each rejected byte with one '?', so the result is never
// longer than the input. ASCII control characters and DEL also become '?' unless keeps allows
// them: tab always stays, newline stays under Newlines, and Controls keeps them all.
std::string clean_text(const std::string& text, TextKeeps keeps) {
    std::string clean;
    clean.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool kept = c == '\t' || (keeps == TextKeeps::Newlines && c == '\n') ||
                              keeps == TextKeeps::Controls;
            clean += (c < 0x20 || c == 0x7f) && !kept ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead byte, then its continuation bytes; shortest forms only.
        size_t n = 0;
        unsigned cp = 0;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms and 0xf5 and above would pass
        // U+10FFFF, so they, like any stray continuation byte, fall through with n = 0 and are
        // rejected.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        }
        // All n continuation bytes must lie inside the text; a sequence cut off at the end is
        // rejected.
        bool ok = n > 0 && i + n < text.size();
        for (size_t k = 1; ok && k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Rejects overlong three- and four-byte forms, code points above U+10FFFF, surrogates and
        // the noncharacters U+FFFE and U+FFFF. For example ED A0 80 decodes to 0xD800, a
        // surrogate.
        ok = ok && !(n == 2 && cp < 0x800) && !(n == 3 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        if (ok) {
            clean.append(text, i, n + 1);
            i += n + 1;
        } else {
            clean += '?';
            ++i;
        }
    }
    return clean;
}

// Runs clean_text with its default keeps, then turns each C1 control (two bytes) into a single '?'
// and writes every '<' as the four characters \x3c, so the result holds no literal '<'.
std::string console_text(const std::string& text) {
    const std::string clean = clean_text(text);
    std::string out;
    out.reserve(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<unsigned char>(clean[i]);
        // U+0080..U+009F: 0xc2 then 0x80..0x9f (clean_text left only whole forms).
        if (c == 0xc2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) < 0xa0) {
            out += '?';
            ++i;
        } else if (c == '<') {
            out += "\\x3c";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Keeps what follows the last '/' and maps every byte outside [A-Za-z0-9_.-] to '_': "models/my
// net.onnx" gives "my_net.onnx". Each byte of a multi-byte character becomes its own '_', and a
// path ending in '/' gives an empty id.
std::string model_base_id(const std::string& model) {
    std::string id = model.substr(model.rfind('/') == std::string::npos ? 0 : model.rfind('/') + 1);
    for (char& c : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        c = plain ? c : '_';
    }
    return id;
}

// One id per run, in order. An empty base id becomes "runN" with N the 1-based position; ids
// shared by several runs all get ".runN", so runs of "a/net" at positions 0 and 2 become
// "net.run1" and "net.run3".
std::vector<std::string> run_ids(const std::vector<Run>& runs) {
    std::vector<std::string> ids;
    ids.reserve(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string id = model_base_id(runs[i].model);
        ids.push_back(id.empty() ? "run" + std::to_string(i + 1) : id);
    }
    // Counted over the unsuffixed ids, before any suffix is added.
    std::map<std::string, size_t> uses;
    for (const std::string& id : ids) {
        ++uses[id];
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (uses[ids[i]] > 1) {
            ids[i] += ".run" + std::to_string(i + 1);
        }
    }
    return ids;
}

// Any failed frame makes the output Fail; otherwise it passes on recorded passes or in the
// quiet-run case below, and has no verdict (None) if neither.
Verdict output_case(const Run& run, size_t output) {
    const OutputSummary& o = run.outputs[output];
    if (o.failed > 0) {
        return Verdict::Fail;
    }
    // A --quiet run wrote no records for the frames that passed.
    const bool quiet_passed = !run.per_frame_figures && run.counts_agree && run.passed > 0;
    return o.passed > 0 || quiet_passed ? Verdict::Pass : Verdict::None;
}

// Single-quotes text for a POSIX shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's gives 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Angle-bracketed text, not a path: the user must replace it before running the command.
std::string golden_placeholder(size_t output) {
    return "<golden file of output " + std::to_string(output) + ">";
}

std::string kra_diff_command(const KeptDump& kept, size_t output) {
    return "kra_diff " + shell_quoted(kept.path) + " " + golden_placeholder(output);
}

std::string run_title(const Run& run, size_t index) {
    std::string title = "run " + std::to_string(index + 1);
    if (!run.model.empty()) {
        title += " (" + run.model + ")";
    }
    return title;
}

uint64_t output_checked_frames(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    const uint64_t recorded = out.passed + out.failed + out.unchecked;
    // A --quiet run records only failures: every frame with a verdict checked every output.
    if (!run.per_frame_figures && run.has_summary && run.counts_agree) {
        const SummaryRecord& s = run.summary_record;
        // Example: a quiet run that recorded 2 failures, with a summary of 98 passed and 2 failed,
        // reports 100 checked frames.
        return std::max(recorded, s.passed.value_or(0) + s.failed.value_or(0));
    }
    return recorded;
}

uint64_t output_passed_frames(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    // The subtraction cannot wrap because the checked count is never below the recorded sum; the
    // example above gives 100 - 2 - 0 = 98.
    return std::max(out.passed, output_checked_frames(run, output) - out.failed - out.unchecked);
}

// Builds e.g. "output 0 failed in 2 of 100 checked frames: frames 5, 9; first differing byte 12 in
// frame 5". failing_frames may list fewer frames than failed; the rest are summed as "and N more".
std::string output_failure_text(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    std::string text = "output " + std::to_string(output) + " failed in " +
                       std::to_string(out.failed) + " of " +
                       std::to_string(output_checked_frames(run, output)) +
                       " checked frames: frame";
    text += out.failed == 1 ? " " : "s ";
    for (size_t i = 0; i < out.failing_frames.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(out.failing_frames[i]);
    }
    if (out.failed > out.failing_frames.size()) {
        text += " and " + std::to_string(out.failed - out.failing_frames.size()) + " more";
    }
    if (out.first_failed_byte >= 0) {
        text += "; first differing byte " + std::to_string(out.first_failed_byte) + " in frame " +
                std::to_string(out.first_failed_frame.value_or(0));
    } else {
        text += "; frame " + std::to_string(out.first_failed_frame.value_or(0)) +
                " failed without a byte compared (golden data too short)";
    }
    return text;
}

// Keeps the first 19 characters of the stamp and puts 'T' at position 10, between date and time;
// shorter stamps give "".
std::string iso_time(const std::string& stamp) {
    if (stamp.size() < 19) {
        return "";
    }
    std::string iso = stamp.substr(0, 19);
    iso[10] = 'T';
    return iso;
}

// After the 19 characters the stamp may carry ':' and 1 to 6 digits, padded on the left to six, so
// ":42" becomes ".000042". Any other tail empties the whole result, not just the fraction.
std::string iso_time_us(const std::string& stamp) {
    std::string iso = iso_time(stamp);
    if (iso.empty() || stamp.size() == 19) {
        return iso;
    }
    // The logger writes the microseconds without leading zeros.
    const std::string micro = stamp.substr(20);
    if (stamp[19] != ':' || micro.empty() || micro.size() > 6 ||
        micro.find_first_not_of("0123456789") != std::string::npos) {
        return "";
    }
    return iso + "." + std::string(6 - micro.size(), '0') + micro;
}

std::string run_time_text(const Run& run) {
    std::string text = iso_time(run.start_stamp);
    if (!text.empty()) {
        text[10] = ' ';
    }
    return text;
}

// Model base name, PASS, FAIL or INCOMPLETE (any verdict text but pass and fail), start time if
// known and frame count, joined by one separator. A model ending in '/' keeps its whole text.
std::string run_line(const Run& run) {
    std::string model = run.model.empty() ? "model unknown" : run.model;
    const size_t slash = model.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < model.size()) {
        model.erase(0, slash + 1);
    }
    const std::string verdict = run.verdict_text();
    std::string line = clean_text(model) + " \xc2\xb7 " +
                       (verdict == "pass" ? "PASS" : verdict == "fail" ? "FAIL" : "INCOMPLETE");
    const std::string when = run_time_text(run);
    if (!when.empty()) {
        line += " \xc2\xb7 " + when;
    }
    return line + " \xc2\xb7 " + std::to_string(run.frames_run) +
           (run.frames_run == 1 ? " frame" : " frames");
}

// kept and failed hold indices into values_us, not frame numbers, so they line up with the plotted
// points.
LatencySeries inference_series(const Run& run) {
    LatencySeries series;
    series.run_line = run_line(run);
    series.values_us.reserve(run.frames.size());
    series.frame_numbers.reserve(run.frames.size());
    // Frames with a kept dump from any output, sorted for the binary search below.
    std::vector<uint64_t> kept;
    for (const OutputSummary& output : run.outputs) {
        for (const KeptDump& dump : output.kept) {
            kept.push_back(dump.frame);
        }
    }
    std::sort(kept.begin(), kept.end());
    for (const FrameRow& row : run.frames) {
        if (std::binary_search(kept.begin(), kept.end(), row.frame)) {
            series.kept.push_back(series.values_us.size());
        }
        if (row.verdict == Verdict::Fail) {
            series.failed.push_back(series.values_us.size());
        }
        series.frame_numbers.push_back(row.frame);
        // A negative time marks a frame without one; it becomes NaN, a gap in the series.
        series.values_us.push_back(row.inference_us >= 0 ? static_cast<double>(row.inference_us)
                                                          : std::nan(""));
    }
    // Percentiles are copied only when the run has inference samples; otherwise they keep
    // LatencySeries' defaults.
    if (run.inference.count > 0) {
        series.p50 = static_cast<double>(run.inference.p50);
        series.p90 = static_cast<double>(run.inference.p90);
        series.p99 = static_cast<double>(run.inference.p99);
        series.p999 = static_cast<double>(run.inference.p999);
    }
    return series;
}

}  // namespace kra_report

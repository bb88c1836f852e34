/*
 * Writes the report as TAP version 13. Each run gets one test point, followed by one point per
 * output and one per criterion of that run. Each point is followed by a YAML block between "  ---"
 * and "  ...". The plan count is computed first from the same three sources, so "1..N" matches the
 * points written. description() escapes the text after " - " and quoted() builds YAML scalars.
 * number_or_tilde and decimal_or_tilde write "~", YAML's null, for negative values.
 */
#include <algorithm>
#include <cstdio>

#include "kra_report/report.h"

namespace kra_report {

namespace {

// A test point's description: '#' would start a directive, '\' escapes it.
std::string description(const std::string& text) {
    std::string out;
    // Escapes text for a test point's description. For example, "a#b" becomes "a\#b", and "<"
    // becomes the four characters \x3c.
    for (char c : clean_text(text)) {
        if (c == '<') {
            // As the text output writes it: no LAVA signal starts here.
            out += "\\x3c";
            continue;
        }
        if (c == '#' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A YAML double-quoted scalar that Perl's TAP::Parser (YAMLish) and a full
// YAML reader both read back as the text it was. YAMLish knows only \xHH
// among the escapes that name a character, so every control, C0, DEL and C1
// alike, is written that way (raw C1 bytes are line breaks or errors to
// YAML); ':' is one too, because YAMLish takes any "- WORD: " list item for
// a mapping, quoted or not, and '<', which would start a LAVA signal on a
// console. U+2028 and U+2029 fold as line breaks and have
// no YAMLish escape: '?' as for broken UTF-8.
std::string quoted(const std::string& text) {
    // clean_text is asked to keep controls, so they reach the loop below and are written as \xHH
    // there.
    const std::string clean = clean_text(text, TextKeeps::Controls);
    std::string out = "\"";
    char hex[8];
    size_t i = 0;
    const auto escape = [&](unsigned code) {
        // Eight bytes hold "\xHH" and its terminator, because code never exceeds 0xff here.
        std::snprintf(hex, sizeof(hex), "\\x%02x", code);
        out += hex;
    };
    while (i < clean.size()) {
        const auto c = static_cast<unsigned char>(clean[i]);
        // A tab (0x09) is written \x09 and ':' is written \x3a.
        if (c < 0x20 || c == ':' || c == 0x7f || c == '<') {
            escape(c);
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == 0xc2 && i + 1 < clean.size() &&
                   static_cast<unsigned char>(clean[i + 1]) < 0xa0) {
            escape(static_cast<unsigned char>(clean[i + 1]));
            i += 2;
        } else if (c == 0xe2 && clean.compare(i, 2, "\xe2\x80") == 0 && i + 2 < clean.size() &&
                   (clean[i + 2] == '\xa8' || clean[i + 2] == '\xa9')) {
            out += '?';
            i += 3;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out + "\"";
}

std::string number_or_tilde(int64_t value) {
    // Negative values mark a missing figure and are written as YAML null.
    return value >= 0 ? std::to_string(value) : "~";
}

std::string decimal_or_tilde(double value) {
    return value >= 0 ? format_fixed(value, 1) : "~";
}

// The run point's dataset, tolerance and runtime-error fields, when it has them.
void write_run_accuracy(std::ostream& out, const Run& run) {
    for (const char* key :
         {"samples", "failed_samples", "first_failed_sample", "within_tolerance"}) {
        // summary_extra gives an empty string when the field is absent, and then no line is
        // written.
        const std::string value = summary_extra(run, key);
        if (!value.empty()) {
            // A value of at most 20 digits is written bare so it reads back as an integer.
            // Anything else, including a negative sign or a decimal point, is quoted.
            const bool count =
                value.size() <= 20 && value.find_first_not_of("0123456789") == std::string::npos;
            out << "  " << key << ": " << (count ? value : quoted(value)) << "\n";
        }
    }
    if (!run.failed_sample_names.empty()) {
        out << "  failing_samples:\n";
        for (const std::string& name : run.failed_sample_names) {
            out << "    - " << quoted(name) << "\n";
        }
    }
    if (run.error_frames > 0) {
        out << "  error_frames: " << run.error_frames << "\n  error_frame_numbers:\n";
        for (const ErrorFrame& frame : run.error_frame_list) {
            out << "    - " << frame.frame << "\n";
        }
        // The sample list is written only if some frame has a sample. It then has one entry per
        // frame, empty ones included, so it lines up index by index with error_frame_numbers.
        if (std::any_of(run.error_frame_list.begin(), run.error_frame_list.end(),
                        [](const ErrorFrame& frame) { return !frame.sample.empty(); })) {
            out << "  error_frame_samples:\n";
            for (const ErrorFrame& frame : run.error_frame_list) {
                out << "    - " << quoted(frame.sample) << "\n";
            }
        }
    }
}

// A failing output's samples and the commands that compare its kept files.
void write_output_accuracy(std::ostream& out, const OutputSummary& o) {
    if (!o.check.empty()) {
        out << "  check: " << quoted(o.check) << "\n";
    }
    // Empty samples still take their place in the list once any sample is non-empty.
    if (std::any_of(o.failing_samples.begin(), o.failing_samples.end(),
                    [](const std::string& sample) { return !sample.empty(); })) {
        out << "  failing_samples:\n";
        for (const std::string& sample : o.failing_samples) {
            out << "    - " << quoted(sample) << "\n";
        }
    }
    if (!o.kept.empty()) {
        out << "  kra_diff:\n";
        for (const KeptDump& kept : o.kept) {
            // One kra_diff command line is written per kept file, built with this output's index.
            out << "    - " << quoted(kra_diff_command(kept, o.index)) << "\n";
        }
    }
}

}  // namespace

void write_tap(std::ostream& out, const Report& report) {
    size_t points = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        // Example: with 2 runs, each having 3 outputs and 1 criterion, points = 2 × (1 + 3 + 1) =
        // 10.
        points += 1 + report.runs[i].outputs.size() + report.criteria_of(i).size();
    }
    out << "TAP version 13\n1.." << points << "\n";
    const std::vector<std::string> ids = run_ids(report.runs);
    // Numbers points in the order they are written, so the last one equals points.
    size_t n = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        std::string why;
        // run_case_failed fills why, which becomes the point's message.
        const bool run_failed = run.run_case_failed(&why);
        out << (run_failed ? "not ok " : "ok ") << ++n << " - " << description(ids[i] + " run")
            << "\n";
        // The run's own point carries its figures, kra_test's beside the log's.
        const Figures figures = run.figures();
        const Figures logged = run.log_figures();
        out << "  ---\n";
        if (run_failed) {
            out << "  message: " << quoted(why) << "\n";
        }
        out << "  model: " << quoted(run.model) << "\n  verdict: " << quoted(run.verdict_text())
            << "\n  stopped_by: " << quoted(run.stopped_by) << "\n";
        // Records whether the figures above came from kra_test's summary or from the log.
        out << "  figures_from: " << quoted(figures.from_summary ? "summary" : "log") << "\n";
        out << "  frames_per_s: " << decimal_or_tilde(figures.frames_per_s) << "\n";
        out << "  infer_us_p50: " << number_or_tilde(figures.infer_us_p50) << "\n";
        out << "  infer_us_p99: " << number_or_tilde(figures.infer_us_p99) << "\n";
        out << "  log_frames_per_s: " << decimal_or_tilde(logged.frames_per_s) << "\n";
        out << "  log_infer_us_p50: " << number_or_tilde(logged.infer_us_p50) << "\n";
        out << "  log_infer_us_p99: " << number_or_tilde(logged.infer_us_p99) << "\n";
        for (const NamedFigure& figure : quiet_latency_figures(run)) {
            // A figure without units is quoted as a string; one with units is written bare.
            out << "  " << figure.name << ": "
                << (figure.units.empty() ? quoted(figure.value) : figure.value) << "\n";
        }
        // Runtime errors are listed only under a failing run point.
        if (run_failed && !run.errors.empty()) {
            out << "  errors:\n";
            for (const Note& error : run.errors) {
                out << "    - " << quoted(error.where + ": " + error.text) << "\n";
            }
        }
        write_run_accuracy(out, run);
        out << "  ...\n";
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            const OutputSummary& o = run.outputs[k];
            const std::string name = ids[i] + " output " + std::to_string(o.index);
            const Verdict verdict = output_case(run, k);
            // An output that did not fail is reported as ok. Verdict::None adds the SKIP
            // directive, so TAP readers count the point as skipped. Its YAML block appears only
            // when there is a check to show.
            if (verdict != Verdict::Fail) {
                out << "ok " << ++n << " - " << description(name)
                    << (verdict == Verdict::None ? " # SKIP not checked in any frame" : "") << "\n";
                if (!o.check.empty()) {
                    out << "  ---\n  check: " << quoted(o.check) << "\n  ...\n";
                }
                continue;
            }
            out << "not ok " << ++n << " - " << description(name) << "\n";
            out << "  ---\n  message: " << quoted(output_failure_text(run, k)) << "\n";
            out << "  failed: " << o.failed << "\n  passed: " << o.passed << "\n";
            out << "  failing_frames:\n";
            for (uint64_t frame : o.failing_frames) {
                out << "    - " << frame << "\n";
            }
            // Failures beyond the listed frames: for example, 25 failed with 10 listed gives 15.
            out << "  more_failing_frames: " << (o.failed - o.failing_frames.size()) << "\n";
            out << "  first_failed_frame: "
                << (o.first_failed_frame ? std::to_string(*o.first_failed_frame) : "~") << "\n";
            out << "  first_failed_byte: " << number_or_tilde(o.first_failed_byte) << "\n";
            if (!o.kept.empty()) {
                out << "  kept_files:\n";
                for (const KeptDump& kept : o.kept) {
                    out << "    - " << quoted(kept.path) << "\n";
                }
            }
            write_output_accuracy(out, o);
            out << "  ...\n";
        }
        for (const CriterionResult& r : report.criteria_of(i)) {
            // Each criterion of this run is a point of its own. value is written bare when
            // measured and as "~" otherwise; units is always quoted.
            out << (r.held ? "ok " : "not ok ") << ++n << " - "
                << description(ids[i] + " " + r.name) << "\n  ---\n  message: " << quoted(r.message)
                << "\n  expression: " << quoted(r.expression)
                << "\n  value: " << (r.measured ? r.value : "~") << "\n  units: " << quoted(r.units)
                << "\n  ...\n";
        }
    }
}

}  // namespace kra_report

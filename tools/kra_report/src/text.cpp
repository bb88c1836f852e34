/*
 * Writes the report as plain text for a console. Each run gets a block with its verdict, model and
 * driver versions, frame counts, first failure, errors, per-output failures and kept files,
 * accuracy fields, latency tables, criteria and notes. The report ends with one totals line. Text
 * taken from the log passes through console_text before it is written. stats_line writes
 * fixed-width latency rows; runs without per-frame figures go through quiet_latency instead.
 */
#include <cstdio>

#include "kra_report/report.h"

namespace kra_report {

namespace {

std::string number_or(int64_t value, const char* none) {
    // Negative values mark a missing figure and are replaced by the caller's placeholder.
    return value >= 0 ? std::to_string(value) : none;
}

std::string or_dash(const std::string& text) {
    // An empty text prints as "-"; any other text is escaped for the console.
    return text.empty() ? "-" : console_text(text);
}

std::string figure_or_dash(double value, int decimals) {
    return value >= 0 ? format_fixed(value, decimals) : "-";
}

void stats_line(std::ostream& out, const char* name, const StatSummary& s) {
    char line[256];
    if (s.count == 0) {
        std::snprintf(line, sizeof(line), "  %-18s %9s\n", name, "0");
    } else {
        std::snprintf(line, sizeof(line),
                      "  %-18s %9llu %9lld %9.1f %9lld %9lld %9lld %9lld %9lld\n", name,
                      static_cast<unsigned long long>(s.count), static_cast<long long>(s.min),
                      s.mean, static_cast<long long>(s.p50), static_cast<long long>(s.p90),
                      static_cast<long long>(s.p99), static_cast<long long>(s.p999),
                      static_cast<long long>(s.max));
    }
    out << line;
}

// A run whose passing frames wrote no records: the figures kra_test left
// in its latency and progress records, else its summary's.
void quiet_latency(std::ostream& out, const Run& run) {
    // Records means the figures came from kra_test's latency records; otherwise only its summary
    // supplied them, which the header line states.
    const bool records = run.latency_source == LatencySource::Records;
    if (!records) {
        out << "  latency figures: summary only\n";
    }
    if (run.inference.count > 0) {
        out << "  latency (us)           count       min      mean       p50       p90       p99"
               "     p99.9       max  (kra_test's "
            << (records ? "latency records" : "summary") << ")\n";
        stats_line(out, "inference", run.inference);
        // The slowest frame comes from the latency record's max_frame. Failing that, it comes from
        // the summary's kInferUsMaxFrame field; with neither, no line is printed.
        const std::optional<uint64_t> frame =
            run.latency   ? std::optional<uint64_t>(run.latency->max_frame)
            : run.summary ? run.summary->count(kra_records::field::kInferUsMaxFrame)
                          : std::nullopt;
        if (frame) {
            out << "  slowest inference in frame " << *frame << "\n";
        }
    }
    if (!run.slowest.empty()) {
        out << "  slowest frames (frame: us):";
        for (const SlowFrame& slow : run.slowest) {
            out << " " << slow.frame << ":" << slow.us;
        }
        out << "\n";
    }
    if (!run.intervals.empty()) {
        // The interval whose p99 is highest: where a soak drifted or stalled.
        const ProgressInterval* worst = &run.intervals.front();
        for (const ProgressInterval& p : run.intervals) {
            // Uses a strict comparison, so among equal p99s the earliest interval is reported.
            if (p.p99 > worst->p99) {
                worst = &p;
            }
        }
        out << "  intervals:     " << run.intervals.size() << " progress records; highest p99 "
            << worst->p99 << " us (max " << worst->max << " us) in the " << worst->frames
            << " frames up to " << format_fixed(worst->elapsed_s, 3) << " s\n";
    }
}

}  // namespace

void write_text(std::ostream& out, const Report& report) {
    // Counts per verdict for the closing line; Verdict::None counts as incomplete.
    size_t passed = 0, failed = 0, incomplete = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        std::string verdict = run.verdict_text();
        // Upper-cases the verdict by shifting each character, so "fail" becomes "FAIL". Every
        // character is shifted, so verdict_text must hold only lower-case letters.
        for (char& c : verdict) {
            c = static_cast<char>(c - 'a' + 'A');
        }
        switch (run.verdict()) {
            case Verdict::Pass:
                ++passed;
                break;
            case Verdict::Fail:
                ++failed;
                break;
            case Verdict::None:
                ++incomplete;
                break;
        }
        // Every text from the log is escaped: this summary goes to a console LAVA reads.
        out << console_text(run_title(run, i)) << ": " << verdict << "  ("
            << console_text(run.source) << " to " << console_text(run.last_source) << ", thread "
            << run.tid << ")\n";
        out << "  model:         " << or_dash(run.model) << ", build " << or_dash(run.build_version)
            << "\n";
        out << "  driver:        UMD " << or_dash(run.umd_version) << ", KMD "
            << or_dash(run.kmd_version) << "\n";
        // planned is optional and prints "-" when the log gave no plan.
        out << "  frames:        planned " << (run.planned ? std::to_string(*run.planned) : "-")
            << ", run " << run.frames_run << ", passed " << run.passed << ", failed " << run.failed
            << ", unchecked " << run.unchecked << ", passed in the second round "
            << run.second_round_passed << "\n";
        out << "  first failure: ";
        // first_failed_output and first_failed_byte are negative when unknown and print as "-".
        if (!run.first_failed_frame) {
            out << "none\n";
        } else {
            out << "frame " << *run.first_failed_frame << ", output "
                << number_or(run.first_failed_output, "-") << ", byte "
                << number_or(run.first_failed_byte, "-") << "\n";
        }
        out << "  stopped by:    "
            << (run.stopped_by.empty() ? "unknown" : console_text(run.stopped_by)) << "\n";
        // The warm-up time prints 0.000 s when frames are known but the time is not.
        if (run.warmup_frames) {
            out << "  warm-up:       " << *run.warmup_frames << " frames in "
                << format_fixed(run.warmup_s.value_or(0), 3) << " s\n";
        }
        // Only the first error is quoted here. The count covers all error records.
        if (run.error_records > 0) {
            out << "  errors:        " << run.error_records << ", first at "
                << console_text(run.errors.front().where) << ": "
                << console_text(run.errors.front().text) << "\n";
        }
        std::string why;
        if (run.run_case_failed(&why)) {
            out << "  run:           " << console_text(why) << "\n";
        }
        for (size_t j = 0; j < run.outputs.size(); ++j) {
            const OutputSummary& o = run.outputs[j];
            // The failure line appears only for outputs with failures. Kept files are listed for
            // every output that has them.
            if (o.failed > 0) {
                out << "  " << console_text(output_failure_text(run, j)) << "\n";
            }
            for (const KeptDump& kept : o.kept) {
                // Only the paths are the log's: the placeholder's '<' stays as it is.
                out << "    kept frame " << console_text(frame_and_sample(kept.frame, kept.sample))
                    << ": kra_diff " << console_text(shell_quoted(kept.path)) << " "
                    << (kept.golden.empty() ? golden_placeholder(o.index)
                                            : console_text(shell_quoted(kept.golden)))
                    << console_text(tolerance_options(kept.check)) << "\n";
            }
            if (!o.check.empty()) {
                out << "  output " << o.index << " check: " << console_text(o.check) << "\n";
            }
        }
        // Fields the catalogue does not list: the accuracy options' own.
        const auto summary_value = [&run](const char* key) {
            std::string value;
            if (run.summary) {
                for (const auto& [name, text] : run.summary->fields) {
                    if (name == key) {
                        value = text;
                    }
                }
            }
            return value;
        };
        // The samples line appears only when the summary has a samples field. Its failed count and
        // first sample may then print empty.
        if (!summary_value("samples").empty()) {
            out << "  samples:       " << console_text(summary_value("samples")) << ", failed "
                << console_text(summary_value("failed_samples"))
                << " (first: " << console_text(summary_extra(run, "first_failed_sample")) << ")\n";
        }
        if (!summary_value("within_tolerance").empty()) {
            out << "  within tolerance: " << console_text(summary_value("within_tolerance"))
                << " output checks passed without being bit-identical\n";
        }
        if (run.error_frames > 0) {
            out << "  frames failed by a runtime error: " << run.error_frames
                << " (apart from the frames that failed their check)\n";
        }
        const Figures figures = run.figures();
        // kra_test's own timing is shown only when the figures came from its summary. In that case
        // the table below is labelled as built from the log's time stamps.
        if (figures.from_summary) {
            out << "  kra_test's own timing: " << figure_or_dash(figures.frames_per_s, 1)
                << " frames per second, inference p50 " << number_or(figures.infer_us_p50, "-")
                << " us, p99 " << number_or(figures.infer_us_p99, "-") << " us\n";
        }
        // Without per-frame figures, the period and check rows would have no data, so
        // quiet_latency prints what kra_test recorded instead.
        if (!run.per_frame_figures) {
            quiet_latency(out, run);
        } else {
            out << "  latency (us)           count       min      mean       p50       p90       "
                   "p99"
                   "     p99.9       max"
                << (figures.from_summary ? "  (from the log's time stamps)" : "") << "\n";
            stats_line(out, "frame period", run.period);
            stats_line(out, "inference", run.inference);
            stats_line(out, "check", run.verdict_time);
            out << (figures.from_summary ? "  frames per second, from the log's time stamps: "
                                         : "  frames per second: ")
                << figure_or_dash(run.frames_per_s, 1);
            // exact is false once the inference series moved into a histogram, so its percentiles
            // are estimates.
            if (!run.inference.exact && run.inference.count > 0) {
                out << "  (percentiles estimated, within 1 %)";
            }
            out << "\n";
        }
        // Criteria print "ok:" or "FAIL:" with their name and message, in report order.
        for (const CriterionResult& r : report.criteria_of(i)) {
            out << "  " << (r.held ? "ok:   " : "FAIL: ") << console_text(r.name) << ": "
                << console_text(r.message) << "\n";
        }
        for (const Note& note : run.notes) {
            out << "  note: " << console_text(note.where) << ": " << console_text(note.text)
                << "\n";
        }
        out << "\n";
    }
    // The closing line uses "run" for exactly one run and "runs" otherwise. It sums lines read and
    // those that were not records.
    out << "kra_report: " << report.runs.size() << (report.runs.size() == 1 ? " run" : " runs")
        << ": " << passed << " passed, " << failed << " failed, " << incomplete << " incomplete; "
        << report.totals.lines << " lines, " << report.totals.foreign_lines << " not records\n";
}

}  // namespace kra_report

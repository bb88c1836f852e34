#include "report.h"

namespace kra_report {

namespace {

std::string esc(const std::string& text) {
    std::string out;
    for (char c : clean_text(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string num(int64_t value) { return value >= 0 ? std::to_string(value) : "-"; }

void row(std::ostream& out, const std::string& name, const std::string& value,
         const char* cls = nullptr) {
    out << "<tr><th>" << esc(name) << "</th><td" << (cls ? std::string(" class=\"") + cls + "\"" : "")
        << ">" << esc(value) << "</td></tr>\n";
}

void stats_row(std::ostream& out, const char* name, const StatSummary& s) {
    out << "<tr><th>" << name << "</th><td>" << s.count << "</td>";
    if (s.count == 0) {
        out << "<td colspan=\"7\">-</td></tr>\n";
        return;
    }
    const int64_t values[] = {s.min, s.p50, s.p90, s.p99, s.p999, s.max};
    out << "<td>" << values[0] << "</td><td>" << format_fixed(s.mean, 1) << "</td>";
    for (size_t i = 1; i < 6; ++i) {
        out << "<td>" << values[i] << "</td>";
    }
    out << "</tr>\n";
}

constexpr size_t kFailingRowsShown = 200;

}  // namespace

void write_html(std::ostream& out, const Report& report) {
    const int status = runs_status(report.runs);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<title>kra_report: " << (status == 0 ? "PASS" : "FAIL") << "</title>\n"
        << "<style>\n"
           "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff}\n"
           "table{border-collapse:collapse;margin:.5em 0 1em}\n"
           "th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left}\n"
           "td.num,table.lat td{text-align:right}\n"
           ".pass{background:#d8f5d8;color:#0a5a0a;font-weight:bold}\n"
           ".fail{background:#f8d4d4;color:#8a0b0b;font-weight:bold}\n"
           ".incomplete{background:#fbe9c4;color:#7a4d00;font-weight:bold}\n"
           "section{margin-bottom:2em}\nsvg{display:block;margin:.5em 0}\n"
           "</style>\n</head>\n<body>\n";
    out << "<h1>kra_report</h1>\n<p>" << report.runs.size()
        << (report.runs.size() == 1 ? " run" : " runs") << " from ";
    for (size_t i = 0; i < report.inputs.size(); ++i) {
        out << (i ? ", " : "") << esc(report.inputs[i] == "-" ? "standard input" : report.inputs[i]);
    }
    out << "; " << report.totals.lines << " lines, " << report.totals.foreign_lines
        << " not records.</p>\n";

    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        const std::string verdict = run.verdict_text();
        out << "<section>\n<h2>" << esc(run_title(run, i)) << ": <span class=\"" << verdict << "\">"
            << (verdict == "pass" ? "PASS" : verdict == "fail" ? "FAIL" : "INCOMPLETE")
            << "</span></h2>\n";
        out << "<table class=\"summary\">\n";
        row(out, "verdict", verdict, verdict.c_str());
        row(out, "log", run.source + " to " + run.last_source);
        row(out, "thread id", std::to_string(run.tid));
        row(out, "started", run.start_stamp);
        row(out, "model", run.model.empty() ? "-" : run.model);
        row(out, "build version", run.build_version.empty() ? "-" : run.build_version);
        row(out, "UMD / KMD", (run.umd_version.empty() ? "-" : run.umd_version) + " / " +
                                  (run.kmd_version.empty() ? "-" : run.kmd_version));
        row(out, "frames planned", run.planned ? std::to_string(*run.planned) : "-");
        row(out, "frames run", std::to_string(run.frames_run));
        row(out, "frames passed", std::to_string(run.passed));
        row(out, "frames failed", std::to_string(run.failed));
        row(out, "passed in the second round", std::to_string(run.second_round_passed));
        row(out, "first failure",
            !run.first_failed_frame
                ? "none"
                : "frame " + std::to_string(*run.first_failed_frame) + ", output " +
                      num(run.first_failed_output) + ", byte " + num(run.first_failed_byte));
        row(out, "stopped by", run.stopped_by.empty() ? "unknown" : run.stopped_by);
        row(out, "frames per second",
            run.frames_per_s >= 0 ? format_fixed(run.frames_per_s, 1) : "-");
        std::string why;
        if (run.run_case_failed(&why)) {
            row(out, "run", why, "fail");
        }
        out << "</table>\n";

        out << "<h3>Latency (&micro;s)</h3>\n<table class=\"lat\">\n<tr><th></th><th>count</th>"
               "<th>min</th><th>mean</th><th>p50</th><th>p90</th><th>p99</th><th>p99.9</th>"
               "<th>max</th></tr>\n";
        stats_row(out, "frame period", run.period);
        stats_row(out, "inference", run.inference);
        stats_row(out, "check", run.verdict_time);
        out << "</table>\n";

        out << "<h3>Outputs</h3>\n";
        if (run.outputs.empty()) {
            out << "<p>No output was checked.</p>\n";
        } else {
            out << "<table class=\"outputs\">\n<tr><th>output</th><th>verdict</th><th>passed</th>"
                   "<th>failed</th><th>passed in the second round</th><th>failing frames</th></tr>\n";
            for (size_t k = 0; k < run.outputs.size(); ++k) {
                const OutputSummary& o = run.outputs[k];
                const char* v = o.failed > 0 ? "fail" : (o.passed > 0 ? "pass" : "incomplete");
                out << "<tr><td>" << k << "</td><td class=\"" << v << "\">" << v << "</td><td>"
                    << o.passed << "</td><td>" << o.failed << "</td><td>" << o.second_round_passed
                    << "</td><td>" << (o.failed > 0 ? esc(output_failure_text(run, k)) : "-")
                    << "</td></tr>\n";
            }
            out << "</table>\n";
        }
        // Kept outputs of failed frames, each with the command that compares it.
        bool any_kept = false;
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            for (const KeptDump& kept : run.outputs[k].kept) {
                out << (any_kept ? "" : "<h3>Kept outputs</h3>\n<ul class=\"kept\">\n") << "<li>frame "
                    << kept.frame << ", output " << k << ": <code>" << esc(kra_diff_command(kept, k))
                    << "</code></li>\n";
                any_kept = true;
            }
        }
        if (any_kept) {
            out << "</ul>\n";
        }

        if (run.failed > 0 && run.frames_kept) {
            out << "<h3>Failing frames</h3>\n<table class=\"failing\">\n<tr><th>frame</th>"
                   "<th>failing outputs</th><th>inference &micro;s</th></tr>\n";
            size_t shown = 0;
            for (const FrameRow& f : run.frames) {
                if (f.verdict != Verdict::Fail) {
                    continue;
                }
                if (shown++ == kFailingRowsShown) {
                    out << "<tr><td colspan=\"3\">" << run.failed - kFailingRowsShown
                        << " more</td></tr>\n";
                    break;
                }
                std::string outs;
                for (uint32_t k = 0; k < f.output_count; ++k) {
                    if (run.frame_outputs[f.first_output + k] == Verdict::Fail) {
                        outs += (outs.empty() ? "" : ", ") + std::to_string(k);
                    }
                }
                out << "<tr><td>" << f.frame << "</td><td>" << (outs.empty() ? "all" : outs)
                    << "</td><td>" << num(f.inference_us) << "</td></tr>\n";
            }
            out << "</table>\n";
        }

        if (!run.errors.empty() || !run.notes.empty()) {
            out << "<h3>Errors and notes</h3>\n<ul>\n";
            for (const Note& n : run.errors) {
                out << "<li>" << esc(n.where) << ": " << esc(n.text) << "</li>\n";
            }
            for (const Note& n : run.notes) {
                out << "<li>" << esc(n.where) << ": " << esc(n.text) << "</li>\n";
            }
            out << "</ul>\n";
        }

        out << "<h3>Inference time</h3>\n";
        const LatencySeries series = inference_series(run);
        out << inference_timeline_svg(series, 900, 320) << "\n";
        out << inference_histogram_svg(series, 900, 320) << "\n";
        out << "</section>\n";
    }
    out << "</body>\n</html>\n";
}

}  // namespace kra_report

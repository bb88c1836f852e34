/*
 * Renders a Report as one HTML page: a head with the inputs and line counts, a series section when
 * there is more than one run, then one section per run. write_html drives the page and calls the
 * helpers in this file in a fixed order. The helpers write straight to the stream and keep no
 * state between calls. Text from the logs passes through esc before it reaches the page, while
 * class names, counts and fixed words are written as they are. Timing figures on the glance, in
 * the series table and in the trend charts all come from the same Figure helpers, so each place
 * agrees on which source a number came from.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "kra_report/baseline.h"
#include "kra_report/report.h"

namespace kra_report {

namespace {

// Runs the text through clean_text, then replaces the five characters that carry meaning in HTML,
// so the result can stand as element text or inside a double- or single-quoted attribute; for
// example a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string esc(const std::string& text) {
    std::string out;
    for (char c : clean_text(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A negative value is how a run marks a number as absent, so it prints as a dash; zero still
// prints as 0.
std::string num(int64_t value) {
    return value >= 0 ? std::to_string(value) : "-";
}
// An empty optional prints as a dash; any held value, zero included, prints as its digits.
std::string num(const std::optional<uint64_t>& value) {
    return value ? std::to_string(*value) : "-";
}

// One name/value row of a two-column table. Name and value are escaped, but cls goes into the
// class attribute unescaped, so callers pass only fixed words such as "fail" or a verdict text.
void row(std::ostream& out, const std::string& name, const std::string& value,
         const char* cls = nullptr) {
    out << "<tr><th>" << esc(name) << "</th><td"
        << (cls ? std::string(" class=\"") + cls + "\"" : "") << ">" << esc(value)
        << "</td></tr>\n";
}

// Cells follow the latency table's header: count, min, mean, p50, p90, p99, p99.9, max; the mean
// is the only decimal figure, to one place.
void stats_row(std::ostream& out, const char* name, const StatSummary& s) {
    out << "<tr><th>" << name << "</th><td>" << s.count << "</td>";
    // An empty summary has no order statistics, so one dash spans the seven columns after count
    // and keeps the row as wide as the header.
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

// Cap on rows of a run's failing-frames table; past it, one row gives how many frames were left
// out.
constexpr size_t kFailingRowsShown = 200;
// Beyond this many runs a page leaves out each run's own charts and detail
// tables: the series table and trend charts carry the series, the JSON the
// details, and ten thousand runs still make a page a browser opens at once.
constexpr size_t kDetailedRunsMax = 100;

// Maps a verdict text to the word on banners and cells; any text other than "pass" or "fail" reads
// INCOMPLETE, which also covers the series class "incomplete".
const char* verdict_word(const std::string& verdict) {
    return verdict == "pass" ? "PASS" : verdict == "fail" ? "FAIL" : "INCOMPLETE";
}

// A figure of the run's summary when it has one ("none" is no figure), else
// from the records' time stamps; `from_log` says which.
struct Figure {
    double value = -1;
    bool from_log = false;
};

// A present value is marked as from the log only when the run's figures did not come from its
// summary; an absent (negative) value is never marked.
Figure figure_of(const Figures& f, double value) {
    return {value, value >= 0 && !f.from_summary};
}
// Each of the three takes the run's figures afresh and picks one value; the glance, the series
// table and the trend charts all use them.
Figure fps_figure(const Run& run) {
    const Figures f = run.figures();
    return figure_of(f, f.frames_per_s);
}
Figure p50_figure(const Run& run) {
    const Figures f = run.figures();
    return figure_of(f, static_cast<double>(f.infer_us_p50));
}
Figure p99_figure(const Run& run) {
    const Figures f = run.figures();
    return figure_of(f, static_cast<double>(f.infer_us_p99));
}

// A missing figure prints as a lone dash, with no unit or note; otherwise the value to the given
// decimals, then the unit, then the log note when from_log is set.
std::string figure_text(const Figure& f, int decimals, const char* unit = "") {
    if (f.value < 0) {
        return "-";
    }
    return format_fixed(f.value, decimals) + unit + (f.from_log ? " (from the log)" : "");
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// Each empty version reads as a dash, so a run with none shows "build -, driver UMD - / KMD -".
std::string versions_text(const Run& run) {
    return "build " + or_dash(run.build_version) + ", driver UMD " + or_dash(run.umd_version) +
           " / KMD " + or_dash(run.kmd_version);
}

// "none" when the run has no first failed frame; if only the output or byte is missing, that part
// still prints as a dash.
std::string first_failure_text(const Run& run) {
    if (!run.first_failed_frame) {
        return "none";
    }
    return "frame " + num(run.first_failed_frame) + ", output " + num(run.first_failed_output) +
           ", byte " + num(run.first_failed_byte);
}

// Returns the part after the last slash, so "dir/net.onnx" gives "net.onnx". A path with no slash,
// or one ending in a slash, comes back whole, so a non-empty path never yields an empty name.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

// Anchors count from 1 to match the run numbers in the series table and the JSON's "index": run 0
// is "#run-1".
std::string anchor(size_t index) {
    return "run-" + std::to_string(index + 1);
}

// Which samples failed and how each output was checked: only for runs with
// --dataset, --match or --max-errors.
void write_accuracy(std::ostream& out, const Run& run) {
    const std::string samples = samples_text(run);
    const std::string within = within_tolerance_text(run);
    const bool checks = std::any_of(run.outputs.begin(), run.outputs.end(),
                                    [](const OutputSummary& o) { return !o.check.empty(); });
    // The whole section is skipped when there is nothing to show: no sample text, no tolerance
    // text, no output with a check and no frame failed by a runtime error.
    if (samples.empty() && within.empty() && !checks && run.error_frames == 0) {
        return;
    }
    out << "<h3>Samples and tolerances</h3>\n<table class=\"accuracy\">\n";
    if (!samples.empty()) {
        // The samples row is coloured as failing only when at least one sample name failed.
        row(out, "samples", samples, run.failed_sample_names.empty() ? nullptr : "fail");
    }
    if (!within.empty()) {
        row(out, "within tolerance", within);
    }
    if (run.error_frames > 0) {
        row(out, "failed by a runtime error", error_frames_text(run), "fail");
    }
    out << "</table>\n";
    // The checks table is written whenever the run has outputs, even if only the samples or the
    // error frames made the section appear.
    if (run.outputs.empty()) {
        return;
    }
    out << "<table class=\"checks\">\n<tr><th>output</th><th>check</th><th>failing frames "
           "(sample)</th></tr>\n";
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        const OutputSummary& o = run.outputs[k];
        // An output with no failing frames shows a dash; its cell is red only when its failed
        // count is above zero.
        const std::string frames = failing_frames_text(o);
        // A rule is one word: its column is as wide as the rule.
        out << "<tr><td>" << o.index << "</td><td><code style=\"overflow-wrap:normal\">"
            << esc(output_check_text(o)) << "</code></td><td"
            << (o.failed > 0 ? " class=\"fail\"" : "") << ">" << esc(frames.empty() ? "-" : frames)
            << "</td></tr>\n";
    }
    out << "</table>\n";
}

// The samples at a glance, under the first failure.
void write_accuracy_glance(std::ostream& out, const Run& run) {
    // Uses the same text as the samples row in write_accuracy, so the glance and the detail agree;
    // nothing is written when that text is empty.
    const std::string samples = samples_text(run);
    if (!samples.empty()) {
        out << "<p class=\"first\">Samples: " << esc(samples) << ".</p>\n";
    }
}

// A long --longest list: the page shows its head, the JSON all of it.
constexpr size_t kSlowestRowsShown = 200;

// Where the charts and the latency table have their figures from.
const char* charts_source(const Run& run) {
    // Frames, and any value outside the listed cases, fall through to the log's time stamps.
    switch (run.latency_source) {
        case LatencySource::Records:
            return "from kra_test's latency and progress records";
        case LatencySource::Summary:
            return "from kra_test's summary";
        case LatencySource::Frames:
            break;
    }
    return "from the log's time stamps";
}

// A quiet run's slowest frames, each where it ran (also marked on its chart).
void write_slowest(std::ostream& out, const Run& run) {
    // Shown only for a run without per-frame figures, and only when kra_test listed slowest
    // frames; a run with per-frame figures already has them in its charts and tables.
    if (run.per_frame_figures || run.slowest.empty()) {
        return;
    }
    out << "<h3>Slowest frames</h3>\n<table class=\"slowest\">\n<tr><th>frame</th>"
           "<th>inference &micro;s</th><th>at (s)</th></tr>\n";
    // At most kSlowestRowsShown rows: a list of 250 shows 200 rows and a line saying 50 more.
    const size_t shown = std::min(run.slowest.size(), kSlowestRowsShown);
    for (size_t k = 0; k < shown; ++k) {
        const SlowFrame& slow = run.slowest[k];
        // A non-finite time from the start is printed as a dash instead of a number.
        const double at = frame_elapsed_s(run, slow.frame);
        out << "<tr><td>" << slow.frame << "</td><td>" << slow.us << "</td><td>"
            << (std::isfinite(at) ? format_fixed(at, 3) : "-") << "</td></tr>\n";
    }
    out << "</table>\n";
    if (shown < run.slowest.size()) {
        out << "<p>... and " << run.slowest.size() - shown << " more (see the JSON).</p>\n";
    }
}

// What decides a run: the verdict, what was tested and the key figures,
// before anything else of it.
void write_glance(std::ostream& out, const Run& run) {
    // The banner's class is the verdict text itself, so it picks one of the pass, fail or
    // incomplete styles.
    const std::string verdict = run.verdict_text();
    out << "<div class=\"banner " << verdict << "\"><span class=\"word\">" << verdict_word(verdict)
        << "</span><span class=\"what\"><b>" << esc(or_dash(run.model)) << "</b><br>"
        << esc(versions_text(run)) << "<br>started " << esc(or_dash(iso_time_us(run.start_stamp)))
        << "</span></div>\n";
    // Frames run and failed are plain counts. The three timing figures go through the Figure
    // helpers, so each one notes when it came from the log's time stamps rather than kra_test's
    // summary.
    out << "<table class=\"glance\"><tr><th>frames</th><th>failed</th><th>inference p50</th>"
           "<th>inference p99</th><th>frames per second</th></tr>\n<tr><td>"
        << run.frames_run << "</td><td" << (run.failed > 0 ? " class=\"fail\"" : "") << ">"
        << run.failed << "</td><td>" << esc(figure_text(p50_figure(run), 0, " \xc2\xb5s"))
        << "</td><td>" << esc(figure_text(p99_figure(run), 0, " \xc2\xb5s")) << "</td><td>"
        << esc(figure_text(fps_figure(run), 1)) << "</td></tr></table>\n"
        << "<p class=\"clock\">Inference figures above: "
        << (run.figures().from_summary ? "kra_test's own timing" : "from the log's time stamps")
        << "; charts and latency table below: " << charts_source(run) << ".</p>\n";
    std::string why;
    // Only a run with a first failed frame gets this line.
    if (run.first_failed_frame >= 0) {
        out << "<p class=\"first\">First failure: " << esc(first_failure_text(run)) << ".";
        // The evidence kra_test kept of that frame, and how to look at it.
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            for (const KeptDump& kept : run.outputs[k].kept) {
                // A kept dump is shown here only when both its frame and its output's index match
                // the first failure; other dumps are listed under Kept outputs.
                if (static_cast<int64_t>(kept.frame) == run.first_failed_frame &&
                    static_cast<int64_t>(run.outputs[k].index) == run.first_failed_output) {
                    out << " Its kept output: <code>"
                        << esc(kra_diff_command(kept, run.outputs[k].index)) << "</code>";
                }
            }
        }
        out << "</p>\n";
    }
    // run_case_failed fills why with the reason the run as a whole failed; that reason follows the
    // first-failure line.
    if (run.run_case_failed(&why)) {
        out << "<p class=\"first\">" << esc(why) << "</p>\n";
    }
    write_accuracy_glance(out, run);
}

// Turns the verdict text into the enum. Any text other than pass or fail counts as incomplete,
// just as verdict_word does.
RunVerdict run_verdict(const Run& run) {
    const std::string v = run.verdict_text();
    return v == "pass" ? RunVerdict::pass : v == "fail" ? RunVerdict::fail : RunVerdict::incomplete;
}

// The three trend charts of a series: one line per model id over the runs'
// start times (their positions when a run has none), and each model's change
// of build or driver marked with its new value.
std::vector<SeriesTrend> series_trends(const std::vector<Run>& runs) {
    // Three charts in a fixed order (p50, p99, frames per second); the per-run values below are
    // filled in the same order.
    std::vector<SeriesTrend> trends(3);
    trends[0].name = "inference p50 (\xc2\xb5s)";
    trends[0].title = "Inference p50 per run";
    trends[1].name = "inference p99 (\xc2\xb5s)";
    trends[1].title = "Inference p99 per run";
    trends[2].name = "frames per second";
    trends[2].title = "Frames per second per run";
    // Time is the x axis only when every run has a start stamp. A single undated run makes the
    // whole series use positions, so dated and undated points never share an axis.
    const bool dated = std::all_of(runs.begin(), runs.end(),
                                   [](const Run& run) { return !run.start_stamp.empty(); });
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    if (dated) {
        // stable_sort keeps the input order among runs with the same start time.
        std::stable_sort(order.begin(), order.end(), [&runs](size_t a, size_t b) {
            return runs[a].start_us < runs[b].start_us;
        });
    }
    std::map<std::string, size_t> line_of;
    std::map<std::string, std::pair<std::string, std::string>> last_versions;
    for (SeriesTrend& trend : trends) {
        trend.dated = dated;
    }
    // A missing figure becomes NaN instead of a negative point value.
    const auto value = [](const Figure& f) {
        return f.value >= 0 ? f.value : std::nan("");
    };
    for (size_t i : order) {
        const Run& run = runs[i];
        const std::string id = model_id(run);
        // Dated x is the start in seconds (start_us / 1e6). Undated x is the run's 1-based
        // position in the input, so the third run sits at 3.
        const double x = dated ? static_cast<double>(run.start_us) / 1e6 : double(i + 1);
        // The first run of each model id opens a line in all three charts at the same index, kept
        // in line_of, so a model's three lines share one position.
        const bool first = line_of.count(id) == 0;
        if (first) {
            line_of[id] = trends[0].lines.size();
            for (SeriesTrend& trend : trends) {
                trend.lines.push_back({id, {}});
            }
        }
        const std::string driver =
            "UMD " + or_dash(run.umd_version) + ", KMD " + or_dash(run.kmd_version);
        const std::string build = "build " + or_dash(run.build_version);
        std::pair<std::string, std::string>& last = last_versions[id];
        for (SeriesTrend& trend : trends) {
            // Marks start from a model's second run, when its build or driver text differs from
            // that model's previous run in time order. Builds 5, 5, 6 of one model put one "build
            // 6" mark at the third run's x; a build and a driver change at the same run give two
            // marks.
            if (!first && last.first != build) {
                trend.marks.push_back({x, build});
            }
            if (!first && last.second != driver) {
                trend.marks.push_back({x, driver});
            }
        }
        // Remembered per model id, so one model's change never marks another model's run.
        last = {build, driver};
        const RunVerdict rv = run_verdict(run);
        const double values[3] = {value(p50_figure(run)), value(p99_figure(run)),
                                  value(fps_figure(run))};
        for (size_t t = 0; t < trends.size(); ++t) {
            // Each point carries the run's verdict along with its value.
            trends[t].lines[line_of[id]].points.push_back({x, values[t], rv});
        }
    }
    return trends;
}

// "failing: det.txt.run3 (2026-12-17T01:00:00), ... and 4 more": the runs that
// did not pass or missed a criterion, each linked to its section.
std::string failing_runs_html(const Report& report, size_t* failing) {
    // Names at most five runs. With 8 failing runs the text lists five and ends " and 3 more", and
    // *failing is set to 8.
    constexpr size_t kNamed = 5;
    const std::vector<std::string> ids = run_ids(report.runs);
    std::string named;
    *failing = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const auto& results = report.criteria_of(i);
        // A run that passed but missed any criterion still counts as failing.
        const bool missed = std::any_of(results.begin(), results.end(),
                                        [](const CriterionResult& r) { return !r.held; });
        if (report.runs[i].verdict() == Verdict::Pass && !missed) {
            continue;
        }
        if (++*failing <= kNamed) {
            const std::string when = iso_time(report.runs[i].start_stamp);
            // Each name links to its run's section and is escaped; a run without a start time says
            // so instead of leaving the parentheses empty.
            named += std::string(named.empty() ? "" : ", ") + "<a href=\"#" + anchor(i) + "\">" +
                     esc(ids[i]) + "</a> (" + esc(when.empty() ? "no start time" : when) + ")";
        }
    }
    if (*failing > kNamed) {
        named += " and " + std::to_string(*failing - kNamed) + " more";
    }
    return named;
}

void write_series(std::ostream& out, const Report& report) {
    const std::vector<Run>& runs = report.runs;
    size_t counts[3] = {0, 0, 0};
    for (const Run& run : runs) {
        // counts is indexed by the enum's value and read back below as passed, failed, incomplete,
        // so that order must match the enum's.
        ++counts[static_cast<int>(run_verdict(run))];
    }
    size_t failing = 0;
    const std::string named = failing_runs_html(report, &failing);
    // The series fails when any run failed or the criteria status is non-zero. Otherwise it is
    // incomplete when any run is, and it passes only when neither holds.
    const char* cls = counts[1] > 0 || criteria_status(report) != 0 ? "fail"
                      : counts[2] > 0                               ? "incomplete"
                                                                    : "pass";
    out << "<section id=\"series\">\n<div class=\"banner " << cls << "\"><span class=\"word\">"
        << verdict_word(cls) << "</span><span class=\"what\"><b>" << runs.size() << " runs</b><br>"
        << counts[0] << " passed, " << counts[1] << " failed, " << counts[2] << " incomplete";
    if (failing > 0) {
        out << "<br><span class=\"failing\">" << failing << " failing: " << named << "</span>";
    }
    out << "</span></div>\n";
    out << "<div class=\"charts\">\n";
    for (const SeriesTrend& trend : series_trends(runs)) {
        out << series_trend_svg(trend, 900, 260) << "\n";
    }
    out << "</div>\n";
    out << "<table class=\"series\">\n<colgroup>";
    // Eleven widths summing to 100, one per header column below; the fixed table layout takes its
    // column widths from them.
    for (int percent : {5, 8, 14, 7, 18, 16, 7, 6, 6, 6, 7}) {
        out << "<col style=\"width:" << percent << "%\">";
    }
    out << "</colgroup>\n<thead><tr><th>run</th><th>verdict</th><th>model</th>"
           "<th>build</th><th>UMD / KMD</th><th>started</th><th>frames</th><th>failed</th>"
           "<th>p50 \xc2\xb5s</th><th>p99 \xc2\xb5s</th><th>frames/s</th></tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const std::string v = run.verdict_text();
        // The model cell shows the file's base name and keeps the full path in its title.
        out << "<tr><td><a href=\"#" << anchor(i) << "\">" << i + 1 << "</a></td><td class=\"" << v
            << "\">" << verdict_word(v) << "</td><td title=\"" << esc(run.model) << "\">"
            << esc(or_dash(base_name(run.model))) << "</td><td>" << esc(or_dash(run.build_version))
            << "</td><td>" << esc(or_dash(run.umd_version)) << " / "
            << esc(or_dash(run.kmd_version)) << "</td><td>" << esc(run_time_text(run))
            << "</td><td>" << run.frames_run << "</td><td>" << run.failed << "</td><td>"
            << esc(figure_text(p50_figure(run), 0)) << "</td><td>"
            << esc(figure_text(p99_figure(run), 0)) << "</td><td>"
            << esc(figure_text(fps_figure(run), 1)) << "</td></tr>\n";
    }
    out << "</tbody></table>\n</section>\n";
}

}  // namespace

void write_html(std::ostream& out, const Report& report) {
    // The page status is the larger of the runs' and the criteria's status; the title says PASS
    // only when that is 0.
    const int status = std::max(runs_status(report.runs), criteria_status(report));
    // The series section appears only with two or more runs; a single run goes straight to its own
    // section.
    const bool series = report.runs.size() > 1;
    const bool detailed = report.runs.size() <= kDetailedRunsMax;
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<title>kra_report: " << (status == 0 ? "PASS" : "FAIL");
    // A single run's title names its model, if it has one; a series title gives the number of
    // runs.
    if (report.runs.size() == 1 && !report.runs[0].model.empty()) {
        out << " " << esc(report.runs[0].model);
    } else if (series) {
        out << ", " << report.runs.size() << " runs";
    }
    out << "</title>\n"
        << "<style>\n"
           "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fff;max-width:960px}\n"
           "table{border-collapse:collapse;margin:.5em 0 1em;max-width:100%}\n"
           "th,td{border:1px solid #bbb;padding:.2em .6em;text-align:left;overflow-wrap:anywhere}\n"
           // A header word is never split: the column is at least as wide.
           "th{overflow-wrap:normal;word-break:keep-all;hyphens:manual}\n"
           "td.num,table.lat td,table.glance td,table.series td{text-align:right}\n"
           "table.series td,table.series th,table.glance td,table.lat td{white-space:nowrap;"
           "overflow-wrap:normal}\n"
           // Fixed columns: a browser lays out ten thousand rows without
           // measuring each; off-screen run sections are laid out when reached.
           "table.series{font-size:.85em;table-layout:fixed;width:100%}\n"
           "table.series td,table.series th{padding:.15em "
           ".35em;overflow:hidden;text-overflow:ellipsis}\n"
           "section.run{content-visibility:auto;contain-intrinsic-size:auto 400px}\n"
           ".pass{background:#d8f5d8;color:#0a5a0a;font-weight:bold}\n"
           ".fail{background:#f8d4d4;color:#8a0b0b;font-weight:bold}\n"
           ".incomplete{background:#fbe9c4;color:#7a4d00;font-weight:bold}\n"
           ".banner{display:flex;align-items:center;gap:1em;padding:.5em 1em;margin:.5em 0;"
           "border-radius:6px}\n"
           ".banner .word{font-size:2.2em;letter-spacing:.05em}\n"
           ".banner .what{font-weight:normal;color:#222;line-height:1.4}\n"
           "table.glance td{font-size:1.25em;font-weight:bold}\n"
           "p.first{margin:.3em 0}\np.clock{margin:.2em "
           "0;color:#555;font-size:.9em}\ncode{background:#f2f2f2;padding:.1em "
           ".3em;overflow-wrap:anywhere}\n"
           "section{margin-bottom:2em}\nsvg{display:block;margin:.5em "
           "0;max-width:100%;height:auto}\n"
           "h2 a{color:inherit}\n"
           "@media print{\n@page{size:A4;margin:12mm}\n"
           "body{margin:0;max-width:none;font-size:10pt}\n"
           "table{width:100%}\ntable.series td,table.series "
           "th{white-space:normal}\nthead{display:table-header-group}\ntr,svg,.banner{break-inside:"
           "avoid}\n"
           "svg{width:100%;height:auto}\nsection{break-before:page}\nsection:first-of-type{break-"
           "before:auto}\n"
           "a{color:inherit;text-decoration:none}\n"
           ".pass,.fail,.incomplete{-webkit-print-color-adjust:exact;print-color-adjust:exact}\n}\n"
           "</style>\n</head>\n<body>\n";
    out << "<h1>kra_report</h1>\n<p>" << report.runs.size()
        << (report.runs.size() == 1 ? " run" : " runs") << " from ";
    // A long series names its first and last files only.
    const size_t named = report.inputs.size() > 4 ? 2 : report.inputs.size();
    for (size_t i = 0; i < named; ++i) {
        out << (i ? ", " : "")
            << esc(report.inputs[i] == "-" ? "standard input" : report.inputs[i]);
    }
    if (named < report.inputs.size()) {
        out << ", " << report.inputs.size() - 3 << " more files and "
            << esc(report.inputs.back() == "-" ? "standard input" : report.inputs.back());
    }
    out << "; " << report.totals.lines << " lines, " << report.totals.foreign_lines
        << " not records.</p>\n";
    if (series) {
        write_series(out, report);
    }

    // Every run gets its section, heading and glance; only a page of at most kDetailedRunsMax runs
    // goes on to charts and tables.
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        const std::string verdict = run.verdict_text();
        out << "<section class=\"run\" id=\"" << anchor(i) << "\">\n<h2>" << esc(run_title(run, i))
            << ": <span class=\"" << verdict << "\">" << verdict_word(verdict) << "</span></h2>\n";
        write_glance(out, run);
        if (!detailed) {
            out << "</section>\n";
            continue;
        }
        const LatencySeries chart_series = inference_series(run);
        // A run with over-time intervals gets their trend chart, otherwise the timeline of its
        // inference series; either is followed by the histogram, all 900 by 320.
        out << "<div class=\"charts\">\n"
            << (chart_series.has_over_time() ? interval_trend_svg(chart_series.over_time, 900, 320)
                                             : inference_timeline_svg(chart_series, 900, 320))
            << "\n"
            << inference_histogram_svg(chart_series, 900, 320) << "\n</div>\n";

        out << "<h3>Run</h3>\n<table class=\"summary\">\n";
        // The verdict text doubles as the cell's class, which colours it.
        row(out, "verdict", verdict, verdict.c_str());
        row(out, "log", run.source + " to " + run.last_source);
        row(out, "thread id", std::to_string(run.tid));
        row(out, "started", or_dash(iso_time_us(run.start_stamp)));
        row(out, "ended", or_dash(iso_time_us(run.end_stamp)));
        row(out, "model", or_dash(run.model));
        row(out, "build version", or_dash(run.build_version));
        row(out, "UMD / KMD", or_dash(run.umd_version) + " / " + or_dash(run.kmd_version));
        row(out, "frames planned", num(run.planned));
        row(out, "frames run", std::to_string(run.frames_run));
        row(out, "frames passed", std::to_string(run.passed));
        row(out, "frames failed", std::to_string(run.failed));
        row(out, "passed in the second round", std::to_string(run.second_round_passed));
        row(out, "first failure", first_failure_text(run));
        row(out, "stopped by", run.stopped_by.empty() ? "unknown" : run.stopped_by);
        row(out, "frames per second", figure_text(fps_figure(run), 1));
        // When the summary supplied frames per second, the log's own figure, if there is one, is
        // shown beside it for comparison.
        if (run.figures().from_summary && run.log_figures().frames_per_s >= 0) {
            row(out, "frames per second (from the log)",
                format_fixed(run.log_figures().frames_per_s, 1));
        }
        std::string why;
        if (run.run_case_failed(&why)) {
            row(out, "run", why, "fail");
        }
        out << "</table>\n";
        out << "<h3>Latency (&micro;s), " << charts_source(run) << "</h3>\n";
        if (run.latency_source == LatencySource::Summary) {
            out << "<p class=\"note\">latency figures: summary only</p>\n";
        }
        out << "<table "
               "class=\"lat\">\n<tr><th></th><th>count</th>"
               "<th>min</th><th>mean</th><th>p50</th><th>p90</th><th>p99</th><th>p99.9</th>"
               "<th>max</th></tr>\n";
        stats_row(out, "frame period", run.period);
        stats_row(out, "inference", run.inference);
        stats_row(out, "check", run.verdict_time);
        out << "</table>\n";
        write_slowest(out, run);

        // This run's criteria results; the section is skipped when there are none.
        const std::vector<CriterionResult>& criteria = report.criteria_of(i);
        if (!criteria.empty()) {
            out << "<h3>Criteria and baseline</h3>\n<table class=\"criteria\">\n<tr><th>result</th>"
                   "<th>asked</th><th>measured</th></tr>\n";
            for (const CriterionResult& r : criteria) {
                // The name cell is coloured by whether the criterion held.
                const char* v = r.held ? "pass" : "fail";
                out << "<tr><td class=\"" << v << "\">" << esc(r.name) << "</td><td><code>"
                    << esc(r.expression) << "</code></td><td>" << esc(r.message) << "</td></tr>\n";
            }
            out << "</table>\n";
        }
        out << "<h3>Outputs</h3>\n";
        if (run.outputs.empty()) {
            out << "<p>No output was checked.</p>\n";
        } else {
            out << "<table class=\"outputs\">\n<tr><th>output</th><th>verdict</th><th>passed</th>"
                   "<th>failed</th><th>passed in the second round</th><th>failing "
                   "frames</th></tr>\n";
            for (size_t k = 0; k < run.outputs.size(); ++k) {
                const OutputSummary& o = run.outputs[k];
                const uint64_t passed = output_passed_frames(run, k);
                // An output fails with any failed frame, passes with at least one passed frame and
                // none failed, and is otherwise incomplete.
                const char* v = o.failed > 0 ? "fail" : (passed > 0 ? "pass" : "incomplete");
                out << "<tr><td>" << o.index << "</td><td class=\"" << v << "\">" << v
                    << "</td><td>" << passed << "</td><td>" << o.failed << "</td><td>"
                    << o.second_round_passed << "</td><td>"
                    << (o.failed > 0 ? esc(output_failure_text(run, k)) : "-") << "</td></tr>\n";
            }
            out << "</table>\n";
        }
        write_accuracy(out, run);
        // Kept outputs of failed frames, each with the command that compares it.
        bool any_kept = false;
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            for (const KeptDump& kept : run.outputs[k].kept) {
                // The heading and list open only before the first kept dump, so a run with none
                // writes nothing here.
                out << (any_kept ? "" : "<h3>Kept outputs</h3>\n<ul class=\"kept\">\n")
                    << "<li>frame " << esc(frame_and_sample(kept.frame, kept.sample)) << ", output "
                    << run.outputs[k].index << ": <code>"
                    << esc(kra_diff_command(kept, run.outputs[k].index)) << "</code></li>\n";
                any_kept = true;
            }
        }
        if (any_kept) {
            out << "</ul>\n";
        }

        // The table needs the frame rows kept in memory; without them only the counts above
        // describe the failures.
        if (run.failed > 0 && run.frames_kept) {
            out << "<h3>Failing frames</h3>\n<table class=\"failing\">\n<tr><th>frame</th>"
                   "<th>failing outputs</th><th>inference &micro;s</th></tr>\n";
            size_t shown = 0;
            for (const FrameRow& f : run.frames) {
                if (f.verdict != Verdict::Fail) {
                    continue;
                }
                // After 200 rows, the 201st failing frame closes the table with one row for the
                // rest: 250 failed frames give 200 rows and "50 more".
                if (shown++ == kFailingRowsShown) {
                    out << "<tr><td colspan=\"3\">" << run.failed - kFailingRowsShown
                        << " more</td></tr>\n";
                    break;
                }
                std::string outs;
                // A frame's outputs are a slice of run.frame_outputs starting at first_output. The
                // numbers listed are positions within the frame counted from 0, and a frame with
                // none marked failed reads "all".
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

        // Errors come before notes, each prefixed by where it was found.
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

        out << "</section>\n";
    }
    out << "</body>\n</html>\n";
}

}  // namespace kra_report

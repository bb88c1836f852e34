/*
 * Turns assembled runs into the text, ids, exit statuses, kra_diff commands and chart series that
 * a report shows. The status helpers return 1 on the first failing item and 0 otherwise. The
 * per-output helpers reconcile recorded frame counts with the run's closing summary, because a
 * quiet run leaves no records for passing frames. The chart helpers build a per-frame inference
 * series or, for a quiet run with latency records, a histogram plus an over-time series whose
 * slowest frames are placed by interpolating progress intervals.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "kra_report/report.h"

namespace kra_report {

namespace {

// Returns the fallback when the value is empty, so a missing field prints as, say, "-".
std::string or_none(const std::string& text, const char* none) {
    return text.empty() ? none : text;
}

// Decodes %XX escapes in either hex case, e.g. "a%20b" becomes "a b"; a '%' without two hex digits
// after it, as in "a%2" or "%zz", is copied unchanged.
std::string percent_decoded(const std::string& word) {
    std::string text;
    for (size_t i = 0; i < word.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
        };
        if (word[i] == '%' && i + 2 < word.size() && hex(word[i + 1]) >= 0 &&
            hex(word[i + 2]) >= 0) {
            text += static_cast<char>(hex(word[i + 1]) * 16 + hex(word[i + 2]));
            // Skips the two digits just consumed; the loop's ++i then moves past the escape.
            i += 2;
        } else {
            text += word[i];
        }
    }
    return text;
}

// Accepts only plain decimal digits, at most 19 of them, so the value always fits in uint64_t and
// stoull cannot throw; "", "+5", "-1" and "12a" all give nullopt.
std::optional<uint64_t> to_count(const std::string& text) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

}  // namespace

// An index past the criteria list yields one shared empty list instead of reading out of range.
const std::vector<CriterionResult>& Report::criteria_of(size_t run) const {
    static const std::vector<CriterionResult> none;
    return run < criteria.size() ? criteria[run] : none;
}

// Returns 1 if any criterion of any run did not hold, else 0, including when there are no criteria
// at all.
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

// An incomplete run counts as not passing; an empty list of runs gives 0.
int runs_status(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.verdict() != Verdict::Pass) {
            return 1;
        }
    }
    return 0;
}

// Keeps what follows the last '/' and turns every character that is not a letter, digit, '_', '.'
// or '-' into '_', e.g. "models/res net+v2.bin" becomes "res_net_v2.bin". Each byte of a
// multi-byte character becomes its own '_'; an empty model or one ending in '/' gives "".
std::string model_base_id(const std::string& model) {
    std::string id = model.substr(model.rfind('/') == std::string::npos ? 0 : model.rfind('/') + 1);
    for (char& c : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        c = plain ? c : '_';
    }
    return id;
}

// Runs without a usable model fall back to their 1-based position. Every id that occurs more than
// once, the first included, gets its position appended: two "m.bin" runs and one without a model
// give "m.bin.run1", "m.bin.run2", "run3".
std::vector<std::string> run_ids(const std::vector<Run>& runs) {
    std::vector<std::string> ids;
    ids.reserve(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string id = model_base_id(runs[i].model);
        ids.push_back(id.empty() ? "run" + std::to_string(i + 1) : id);
    }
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

// Requires output < run.outputs.size(). Any failure of this output gives Fail. A recorded pass, or
// a quiet run with agreeing counts that passed at least one frame, gives Pass; otherwise None.
Verdict output_case(const Run& run, size_t output) {
    const OutputSummary& o = run.outputs[output];
    if (o.failed > 0) {
        return Verdict::Fail;
    }
    // A --quiet run wrote no records for the frames that passed.
    const bool quiet_passed = !run.per_frame_figures && run.counts_agree && run.passed > 0;
    return o.passed > 0 || quiet_passed ? Verdict::Pass : Verdict::None;
}

std::string golden_placeholder(size_t output) {
    return "<golden file of output " + std::to_string(output) + ">";
}

// "DTYPE:atol=X,rtol=Y[,nan-equal]" as kra_diff's options; empty if not that form.
std::string tolerance_options(const std::string& check) {
    // The text before the first ':' becomes --dtype. Each comma-separated word after it maps as
    // follows: "nan-equal" becomes --nan-equal, atol=/rtol= become --atol/--rtol with the value
    // quoted, and any other word is dropped. "f32:atol=1e-3,rtol=0" yields the dtype, atol and
    // rtol options in that order.
    const size_t colon = check.find(':');
    if (colon == std::string::npos) {
        return "";
    }
    std::string options = " --dtype " + shell_quoted(check.substr(0, colon));
    size_t start = colon + 1;
    // Using <= lets the last word, which ends at check.size(), be read; after it start is size()+1
    // and the loop stops. A trailing "f32:" reads one empty word and adds nothing.
    while (start <= check.size()) {
        size_t comma = check.find(',', start);
        if (comma == std::string::npos) {
            comma = check.size();
        }
        const std::string word = check.substr(start, comma - start);
        if (word == "nan-equal") {
            options += " --nan-equal";
        } else if (word.rfind("atol=", 0) == 0 || word.rfind("rtol=", 0) == 0) {
            // The first four characters are "atol" or "rtol", and the value starts after the '='.
            options += " --" + word.substr(0, 4) + " " + shell_quoted(word.substr(5));
        }
        start = comma + 1;
    }
    return options;
}

// Without a golden path, a named placeholder for the output is printed in its place, so the
// command has to be edited before it can be run.
std::string kra_diff_command(const KeptDump& kept, size_t output) {
    return "kra_diff " + shell_quoted(kept.path) + " " +
           (kept.golden.empty() ? golden_placeholder(output) : shell_quoted(kept.golden)) +
           tolerance_options(kept.check);
}

// Runs are numbered from 1 in titles, matching run_ids.
std::string run_title(const Run& run, size_t index) {
    std::string title = "run " + std::to_string(index + 1);
    if (!run.model.empty()) {
        title += " (" + run.model + ")";
    }
    return title;
}

// Frames in which this output was checked, from its passed + failed + unchecked records. A quiet
// run with a summary and agreeing counts has no pass records, so the summary's passed + failed is
// used when larger; absent fields count as 0. Two recorded failures with a summary of 98 passed
// and 2 failed give 100.
uint64_t output_checked_frames(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    const uint64_t recorded = out.passed + out.failed + out.unchecked;
    // A --quiet run records only failures: every frame with a verdict checked every output.
    if (!run.per_frame_figures && run.summary && run.counts_agree) {
        const SummaryRecord& s = *run.summary;
        return std::max(recorded, s.count(kra_records::field::kPassed).value_or(0) +
                                      s.count(kra_records::field::kFailed).value_or(0));
    }
    return recorded;
}

uint64_t output_passed_frames(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    // This cannot go below zero, because the checked count is never under failed + unchecked.
    // Continuing the example, 100 - 2 - 0 gives 98, which is kept over zero recorded passes.
    return std::max(out.passed, output_checked_frames(run, output) - out.failed - out.unchecked);
}

// Lists the kept failing frames, each with the sample at the same position when one was kept, then
// "and N more" when failures outnumber them: 25 failures with 20 kept end in "and 5 more".
std::string failing_frames_text(const OutputSummary& out) {
    std::string text;
    for (size_t i = 0; i < out.failing_frames.size(); ++i) {
        text += (i == 0 ? "" : ", ") +
                frame_and_sample(out.failing_frames[i], i < out.failing_samples.size()
                                                            ? out.failing_samples[i]
                                                            : std::string());
    }
    if (out.failed > out.failing_frames.size()) {
        text += " and " + std::to_string(out.failed - out.failing_frames.size()) + " more";
    }
    return text;
}

std::string output_failure_text(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    std::string text =
        "output " + std::to_string(out.index) + " failed in " + std::to_string(out.failed) +
        " of " + std::to_string(output_checked_frames(run, output)) + " checked frames: frame";
    // Uses "frame" for exactly one failure and "frames" otherwise.
    text += out.failed == 1 ? " " : "s ";
    text += failing_frames_text(out);
    // A negative byte means the frame failed without any byte being compared; a missing first
    // failed frame prints as 0.
    if (out.first_failed_byte >= 0) {
        text += "; first differing byte " + std::to_string(out.first_failed_byte) + " in frame " +
                std::to_string(out.first_failed_frame.value_or(0));
    } else {
        text += "; frame " + std::to_string(out.first_failed_frame.value_or(0)) +
                " failed without a byte compared (golden data too short)";
    }
    return text;
}

// If the key repeats, the last match wins. No summary or no such key gives "". Only
// first_failed_sample is percent-decoded.
std::string summary_extra(const Run& run, const char* key) {
    std::string value;
    if (run.summary) {
        for (const auto& [name, text] : run.summary->fields) {
            if (name == key) {
                value = text;
            }
        }
    }
    // A sample's name is one word there: space, '%' and bytes from 0x80 as %XX.
    return std::string(key) == "first_failed_sample" ? percent_decoded(value) : value;
}

// Empty when there is neither a sample count nor any failed sample names. Otherwise it reads "N
// samples, M failed", with "-" for a missing count, then the names. It adds "and K more" only when
// the summary's failed count parses and exceeds the number of names listed.
std::string samples_text(const Run& run) {
    const std::string samples = summary_extra(run, "samples");
    if (samples.empty() && run.failed_sample_names.empty()) {
        return "";
    }
    std::string text = (samples.empty() ? "-" : samples) + " samples, " +
                       or_none(summary_extra(run, "failed_samples"), "-") + " failed";
    if (!run.failed_sample_names.empty()) {
        text += ": ";
        for (size_t i = 0; i < run.failed_sample_names.size(); ++i) {
            text += (i == 0 ? "" : ", ") + run.failed_sample_names[i];
        }
        const std::optional<uint64_t> count = to_count(summary_extra(run, "failed_samples"));
        if (count && *count > run.failed_sample_names.size()) {
            text += " and " + std::to_string(*count - run.failed_sample_names.size()) + " more";
        }
    }
    return text;
}

std::string within_tolerance_text(const Run& run) {
    const std::string within = summary_extra(run, "within_tolerance");
    // Empty when the summary has no within_tolerance field, so the caller can leave the line out.
    return within.empty() ? ""
                          : within + " output checks passed within tolerance, not bit-identical";
}

std::string output_check_text(const OutputSummary& output) {
    // An output without a tolerance check is compared exactly.
    return output.check.empty() ? "exact" : output.check;
}

// Shows the model by the part after its last '/', unless that part would be empty. Any verdict
// text other than pass or fail shows as INCOMPLETE; the time part is left out when empty.
std::string run_line(const Run& run) {
    std::string model = run.model.empty() ? "model unknown" : run.model;
    const size_t slash = model.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < model.size()) {
        model.erase(0, slash + 1);
    }
    const std::string verdict = run.verdict_text();
    std::string line = clean_text(model) + " \xc2\xb7 " +
                       (verdict == "pass"   ? "PASS"
                        : verdict == "fail" ? "FAIL"
                                            : "INCOMPLETE");
    const std::string when = run_time_text(run);
    if (!when.empty()) {
        line += " \xc2\xb7 " + when;
    }
    return line + " \xc2\xb7 " + std::to_string(run.frames_run) +
           (run.frames_run == 1 ? " frame" : " frames");
}

// Frames is the fallback: it breaks out of the switch, and so does any value outside the enum, to
// reach the final return.
const char* latency_source_name(LatencySource source) {
    switch (source) {
        case LatencySource::Records:
            return "latency records";
        case LatencySource::Summary:
            return "summary";
        case LatencySource::Frames:
            break;
    }
    return "frames";
}

// Only quiet runs get figures; per-frame runs get an empty list. The latency source always comes
// first, and inference figures appear only when there were samples. The max frame prefers latency
// records over the summary. Slowest frames form one "frame:us frame:us" item.
std::vector<NamedFigure> quiet_latency_figures(const Run& run) {
    std::vector<NamedFigure> figures;
    if (run.per_frame_figures) {
        return figures;
    }
    figures.push_back({"latency_from", latency_source_name(run.latency_source), ""});
    const StatSummary& s = run.inference;
    if (s.count > 0) {
        figures.push_back({"infer_us_min", std::to_string(s.min), "us"});
        figures.push_back({"infer_us_mean", format_fixed(s.mean, 0), "us"});
        figures.push_back({"infer_us_p90", std::to_string(s.p90), "us"});
        figures.push_back({"infer_us_p999", std::to_string(s.p999), "us"});
        figures.push_back({"infer_us_max", std::to_string(s.max), "us"});
    }
    std::optional<uint64_t> max_frame;
    if (run.latency) {
        max_frame = run.latency->max_frame;
    } else if (run.summary) {
        max_frame = run.summary->count(kra_records::field::kInferUsMaxFrame);
    }
    if (max_frame) {
        figures.push_back({"infer_us_max_frame", std::to_string(*max_frame), "frame"});
    }
    if (!run.slowest.empty()) {
        std::string items;
        for (const SlowFrame& slow : run.slowest) {
            items += (items.empty() ? "" : " ") + std::to_string(slow.frame) + ":" +
                     std::to_string(slow.us);
        }
        figures.push_back({"slowest_frames", items, ""});
    }
    return figures;
}

// Builds a piecewise-linear map from frames done to seconds, starting at (0,0). A progress point,
// and finally the summary's totals, is taken only when frames rise strictly and seconds do not
// fall. With points (0,0) and (100,2.0), frame 49 maps to x 49.5 and returns 0.99 s. It returns
// NaN with fewer than two points or past the last one.
double frame_elapsed_s(const Run& run, uint64_t frame) {
    // (frames done, seconds) from the loop's start to its end.
    std::vector<std::pair<double, double>> at{{0.0, 0.0}};
    for (const ProgressInterval& p : run.intervals) {
        if (static_cast<double>(p.frames_done) > at.back().first &&
            p.elapsed_s >= at.back().second) {
            at.emplace_back(static_cast<double>(p.frames_done), p.elapsed_s);
        }
    }
    if (run.summary) {
        const std::optional<uint64_t> frames = run.summary->count(kra_records::field::kFrames);
        const std::optional<double> elapsed = run.summary->decimal(kra_records::field::kElapsedS);
        if (frames && elapsed && static_cast<double>(*frames) > at.back().first &&
            *elapsed >= at.back().second) {
            at.emplace_back(static_cast<double>(*frames), *elapsed);
        }
    }
    // The middle of the frame, between its start and the next one's.
    const double x = static_cast<double>(frame) + 0.5;
    if (at.size() < 2 || x > at.back().first) {
        return std::nan("");
    }
    size_t k = 1;
    // This stops in range because x never exceeds the last point's frames, and frames rise
    // strictly, so f1 > f0 and the division is never by zero.
    while (at[k].first < x) {
        ++k;
    }
    const auto& [f0, t0] = at[k - 1];
    const auto& [f1, t1] = at[k];
    return t0 + (t1 - t0) * (x - f0) / (f1 - f0);
}

// Intervals with no frames or a negative elapsed time are skipped. Of the first 200 slowest
// frames, those without an interpolated time (NaN) are dropped.
IntervalSeries interval_series(const Run& run) {
    IntervalSeries series;
    series.run_line = run_line(run);
    for (const ProgressInterval& p : run.intervals) {
        if (p.frames == 0 || p.elapsed_s < 0) {
            continue;
        }
        series.elapsed_s.push_back(p.elapsed_s);
        series.p50_us.push_back(static_cast<double>(p.p50));
        series.p99_us.push_back(static_cast<double>(p.p99));
        series.max_us.push_back(static_cast<double>(p.max));
    }
    // The slowest few are what a chart can name; a long --longest list is the JSON's.
    constexpr size_t kMarked = 200;
    for (size_t k = 0; k < run.slowest.size() && k < kMarked; ++k) {
        const SlowFrame& slow = run.slowest[k];
        const double at = frame_elapsed_s(run, slow.frame);
        if (std::isfinite(at)) {
            series.slowest.push_back({at, static_cast<double>(slow.us), slow.frame});
        }
    }
    return series;
}

// Kept dumps and failed frames are marked by their index into values_us, and an unknown inference
// time becomes NaN so a chart leaves a gap. Frames with kept dumps are sorted for binary_search. A
// quiet run with latency records skips the frame rows and carries buckets and over_time instead.
LatencySeries inference_series(const Run& run) {
    LatencySeries series;
    series.run_line = run_line(run);
    series.values_us.reserve(run.frames.size());
    series.frame_numbers.reserve(run.frames.size());
    std::vector<uint64_t> kept;
    for (const OutputSummary& output : run.outputs) {
        for (const KeptDump& dump : output.kept) {
            kept.push_back(dump.frame);
        }
    }
    std::sort(kept.begin(), kept.end());
    // A quiet run's few failing frames are no line: its charts are kra_test's figures.
    const bool recorded = !run.per_frame_figures && run.latency_source == LatencySource::Records;
    static const std::vector<FrameRow> kNoRows;
    for (const FrameRow& row : recorded ? kNoRows : run.frames) {
        if (std::binary_search(kept.begin(), kept.end(), row.frame)) {
            series.kept.push_back(series.values_us.size());
        }
        if (row.verdict == Verdict::Fail) {
            series.failed.push_back(series.values_us.size());
        }
        series.frame_numbers.push_back(row.frame);
        series.values_us.push_back(row.inference_us >= 0 ? static_cast<double>(row.inference_us)
                                                         : std::nan(""));
    }
    if (run.inference.count > 0) {
        series.p50 = static_cast<double>(run.inference.p50);
        series.p90 = static_cast<double>(run.inference.p90);
        series.p99 = static_cast<double>(run.inference.p99);
        series.p999 = static_cast<double>(run.inference.p999);
    }
    if (recorded) {
        const StatSummary& s = run.inference;
        for (const LatencyBucket& b : run.latency_buckets) {
            // A bucket's middle may lie past the run's own extremes.
            uint64_t value = LatencyHistogram::bucket_value(LatencyHistogram::bucket_of(b.lower));
            if (s.count > 0 && s.min <= s.max) {
                value = std::clamp<uint64_t>(value, static_cast<uint64_t>(s.min),
                                             static_cast<uint64_t>(s.max));
            }
            series.buckets.emplace_back(static_cast<double>(value), b.count);
        }
        if (s.count > 0) {
            series.max_us = static_cast<double>(s.max);
        }
        series.over_time = interval_series(run);
    }
    return series;
}

}  // namespace kra_report

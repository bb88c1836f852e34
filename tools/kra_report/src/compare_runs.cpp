/*
 * Compares an OLD and a NEW set of runs and prints the result to a stream. write_compare pairs
 * each NEW run with the OLD run of the same model id, has judge_baseline judge NEW against OLD,
 * then per pair prints version differences, the table from write_table and one sentence per failed
 * latency or frame-rate result. It returns 1 when a NEW run does not pass, a judged result fails,
 * or the models differ without --allow-different, else 0. last_run_per_model can first reduce a
 * set to the last run of each model.
 */
#include <cmath>
#include <cstdio>
#include <map>

#include "kra_report/baseline.h"
#include "kra_report/report.h"

namespace kra_report {

namespace {

// Change of b against a in percent; NaN when either is unknown, infinite
// when a is 0 and b is not.
double change(double a, double b) {
    // Unknown figures arrive as NaN, so the change column shows "-" for them.
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nan("");
    }
    if (a == 0) {
        return b == 0 ? 0.0 : (b > 0 ? HUGE_VAL : -HUGE_VAL);
    }
    // Example: a = 200, b = 230 gives (230 - 200) / 200 * 100 = +15.0.
    return (b - a) / a * 100.0;
}

std::string change_text(double pct) {
    if (std::isnan(pct)) {
        return "-";
    }
    if (std::isinf(pct)) {
        return pct > 0 ? "+inf %" : "-inf %";
    }
    char text[32];
    // Always signed with one decimal: 15 prints as "+15.0 %".
    std::snprintf(text, sizeof(text), "%+.1f %%", pct);
    return text;
}

void line(std::ostream& out, const char* name, const std::string& a, const std::string& b,
          const std::string& delta) {
    // Fixed column widths line the table up; text past the 256-byte buffer is cut off by snprintf.
    char text[256];
    std::snprintf(text, sizeof(text), "  %-24s %14s %14s %10s\n", name, a.c_str(), b.c_str(),
                  delta.c_str());
    out << text;
}

// field picks the statistic through a pointer to member; a summary with no samples gives NaN
// instead of its stored value.
double figure(const StatSummary& s, int64_t StatSummary::*field) {
    return s.count > 0 ? static_cast<double>(s.*field) : std::nan("");
}

std::string figure_text(double v, int decimals = 0) {
    return std::isfinite(v) ? format_fixed(v, decimals) : "-";
}

// The table of one pair: verdicts, counts and every latency figure.
void write_table(std::ostream& out, const std::string& prefix, const std::string& old_name,
                 const Run& old_run, const std::string& new_name, const Run& new_run) {
    // Both names pass through console_text before reaching the terminal.
    out << prefix << "OLD " << console_text(old_name) << " (" << old_run.verdict_text()
        << ") against NEW " << console_text(new_name) << " (" << new_run.verdict_text() << ")\n";
    line(out, "figure", "old", "new", "change");
    line(out, "verdict", old_run.verdict_text(), new_run.verdict_text(), "");
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> counts[] = {
        {"frames run", {old_run.frames_run, new_run.frames_run}},
        {"frames passed", {old_run.passed, new_run.passed}},
        {"frames failed", {old_run.failed, new_run.failed}},
    };
    // Rows compare raw frame counts: 100 failed frames against 0 prints "-100.0 %", and 0 against
    // 5 prints "+inf %".
    for (const auto& [name, pair] : counts) {
        line(
            out, name, std::to_string(pair.first), std::to_string(pair.second),
            change_text(change(static_cast<double>(pair.first), static_cast<double>(pair.second))));
    }
    const std::pair<const char*, int64_t StatSummary::*> fields[] = {
        {"min", &StatSummary::min}, {"p50", &StatSummary::p50},    {"p90", &StatSummary::p90},
        {"p99", &StatSummary::p99}, {"p99.9", &StatSummary::p999}, {"max", &StatSummary::max}};
    const std::pair<const char*, std::pair<const StatSummary*, const StatSummary*>> series[] = {
        {"frame period", {&old_run.period, &new_run.period}},
        {"inference", {&old_run.inference, &new_run.inference}},
        {"check", {&old_run.verdict_time, &new_run.verdict_time}},
    };
    // For each series, six statistic rows and then its mean with one decimal, all in microseconds,
    // named e.g. "inference p99 us".
    for (const auto& [sname, pair] : series) {
        for (const auto& [fname, field] : fields) {
            const double a = figure(*pair.first, field);
            const double b = figure(*pair.second, field);
            const std::string name = std::string(sname) + " " + fname + " us";
            line(out, name.c_str(), figure_text(a), figure_text(b), change_text(change(a, b)));
        }
        // A series without samples shows "-" for its mean rather than a number.
        const double a = pair.first->count ? pair.first->mean : std::nan("");
        const double b = pair.second->count ? pair.second->mean : std::nan("");
        const std::string name = std::string(sname) + " mean us";
        line(out, name.c_str(), figure_text(a, 1), figure_text(b, 1), change_text(change(a, b)));
    }
    // The figures each run publishes (kra_test's own when it has them).
    const double fa =
        old_run.figures().frames_per_s >= 0 ? old_run.figures().frames_per_s : std::nan("");
    const double fb =
        new_run.figures().frames_per_s >= 0 ? new_run.figures().frames_per_s : std::nan("");
    // A negative frames_per_s means the run published no rate; it becomes NaN and prints as "-".
    line(out, "frames per second", figure_text(fa, 1), figure_text(fb, 1),
         change_text(change(fa, fb)));
    // Published latency figures also use negative values for "not published", turned into NaN the
    // same way.
    const auto published = [](int64_t value) {
        return value >= 0 ? static_cast<double>(value) : std::nan("");
    };
    const Figures old_figures = old_run.figures();
    const Figures new_figures = new_run.figures();
    const std::pair<const char*, std::pair<double, double>> watched[] = {
        {"p50", {published(old_figures.infer_us_p50), published(new_figures.infer_us_p50)}},
        {"p99", {published(old_figures.infer_us_p99), published(new_figures.infer_us_p99)}}};
    for (const auto& [name, pair] : watched) {
        line(out, (std::string("inference ") + name + " us (published)").c_str(),
             figure_text(pair.first), figure_text(pair.second),
             change_text(change(pair.first, pair.second)));
    }
}

// The first entry of r.numbers named key, or nullopt when no entry has that name.
std::optional<double> number_of(const JudgedResult& r, const char* key) {
    for (const auto& [name, value] : r.numbers) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

// What a failed figure says: "inference p50 is 14.6 % worse, more than the 5.0 % allowed".
void write_regression(std::ostream& out, const std::string& prefix, const JudgedResult& r) {
    const bool fps = r.name == "vs_baseline_frames_per_s";
    // Any name other than the frame-rate and p50 results is reported as p99.
    const std::string what =
        fps ? "frames per second"
            : std::string("inference ") + (r.name == "vs_baseline_infer_us_p50" ? "p50" : "p99");
    const std::optional<double> pct = number_of(r, "change_pct");
    const std::optional<double> value = number_of(r, "value");
    const std::optional<double> limit = number_of(r, "limit_pct");
    // A failed figure without a NEW value is reported as unmeasured, with no percentages.
    if (!value) {
        out << prefix << what << " not measured in NEW\n";
        return;
    }
    const std::string amount =
        pct ? format_fixed(fps ? -*pct : *pct, 1) : std::string("infinitely");
    out << prefix << what << (fps ? " dropped by " : " is ") << amount << (fps ? " %" : " % worse")
        << ", more than the " << format_fixed(limit.value_or(0), 1) << " % allowed\n";
}

// A failing baseline result, used when NEW's model has no run in OLD and comparing across models
// is not allowed.
JudgedResult different_model_result(const std::string& id, const std::string& old_name) {
    JudgedResult r;
    r.group = "baseline";
    r.name = "vs_baseline";
    r.expression = "a run of " + id + " in OLD";
    r.held = false;
    r.message = "different model: no run of " + id + " in OLD " + old_name +
                " (--allow-different to compare anyway)";
    return r;
}

// Comma-separated model names of all runs, each passed through console_text.
std::string models_text(const std::vector<Run>& runs) {
    std::string text;
    for (const Run& run : runs) {
        text += (text.empty() ? "" : ", ") + console_text(run.model);
    }
    return text;
}

}  // namespace

// Keeps only the last run of each model id, in original order: ids a, b, a keep the runs at
// positions 1 and 2. runs is taken by value so kept runs are moved out, not copied.
std::vector<Run> last_run_per_model(std::vector<Run> runs) {
    std::map<std::string, size_t> last;
    for (size_t i = 0; i < runs.size(); ++i) {
        // Later runs overwrite earlier ones, so each id maps to its last index.
        last[model_id(runs[i])] = i;
    }
    std::vector<Run> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (last[model_id(runs[i])] == i) {
            kept.push_back(std::move(runs[i]));
        }
    }
    return kept;
}

int write_compare(std::ostream& out, const std::string& old_name, const std::vector<Run>& old_runs,
                  const std::string& new_name, const std::vector<Run>& new_runs,
                  const CompareLimits& limits, std::vector<std::vector<JudgedResult>>* results) {
    int status = 0;
    // If OLD holds several runs of one id, the last of them becomes the partner of NEW's runs of
    // that id.
    std::map<std::string, const Run*> old_by_id;
    for (const Run& run : old_runs) {
        old_by_id[model_id(run)] = &run;
    }
    // partner[i] points into old_runs, or stays null when OLD has no run of NEW run i's model.
    std::vector<const Run*> partner(new_runs.size(), nullptr);
    size_t paired = 0;
    for (size_t i = 0; i < new_runs.size(); ++i) {
        const auto found = old_by_id.find(model_id(new_runs[i]));
        if (found != old_by_id.end()) {
            partner[i] = found->second;
            ++paired;
        }
    }
    BaselineLimits baseline_limits;
    baseline_limits.max_regression = limits.max_regression;
    baseline_limits.max_fps_drop = limits.max_fps_drop;
    baseline_limits.same_driver = limits.same_driver;
    baseline_limits.same_build = limits.same_build;
    baseline_limits.published = true;
    std::vector<std::string> missing;
    // Figures of two different models are no regression test: said first.
    const bool lone = old_runs.size() == 1 && new_runs.size() == 1;
    bool different_model = false;
    // No pair at all means the models differ; that is a failure unless allow_different is set.
    if (paired == 0) {
        out << "compare: different model: OLD " << models_text(old_runs) << ", NEW "
            << models_text(new_runs)
            << (limits.allow_different ? " (allowed)" : " (--allow-different to compare anyway)")
            << "\n";
        different_model = !limits.allow_different;
    }
    if (paired == 0 && lone) {
        // Judged as the same model (the run ids pair runs); shown even when it fails.
        std::vector<Run> renamed = {old_runs[0]};
        // OLD's run takes NEW's model name so judge_baseline pairs the two, and partner is set so
        // the table below is printed too.
        renamed[0].model = new_runs[0].model;
        *results = judge_baseline(renamed, new_runs, baseline_limits, nullptr);
        partner[0] = &old_runs[0];
        // The different-model failure is put first in that run's judged results.
        if (different_model) {
            (*results)[0].insert((*results)[0].begin(),
                                 different_model_result(model_id(new_runs[0]), old_name));
        }
    } else {
        *results = judge_baseline(old_runs, new_runs, baseline_limits, &missing);
    }
    // With one NEW run the prefix is plain "compare: "; with several it also names the run's model
    // id.
    const bool several = new_runs.size() > 1;
    for (size_t i = 0; i < new_runs.size(); ++i) {
        const Run& new_run = new_runs[i];
        const std::string id = model_id(new_run);
        const std::string prefix = several ? "compare: " + id + ": " : std::string("compare: ");
        // results is indexed by NEW run, one list per run.
        std::vector<JudgedResult>& judged = (*results)[i];
        if (partner[i] == nullptr) {
            if (different_model) {
                // A failure in every output too, not a pass for want of a baseline.
                judged = {different_model_result(id, old_name)};
                status = 1;
            } else {
                // Without a refused model difference an unpaired run is only noted; just its own
                // verdict below can fail it.
                out << prefix << "no run of " << console_text(id)
                    << " in OLD, nothing to compare\n";
            }
            if (new_run.verdict() != Verdict::Pass) {
                out << prefix << "NEW does not pass (" << new_run.verdict_text() << ")\n";
                status = 1;
            }
            continue;
        }
        const Run& old_run = *partner[i];
        const std::pair<const char*, std::pair<const std::string*, const std::string*>> versions[] =
            {
                {"build version", {&old_run.build_version, &new_run.build_version}},
                {"UMD version", {&old_run.umd_version, &new_run.umd_version}},
                {"KMD version", {&old_run.kmd_version, &new_run.kmd_version}},
            };
        for (const auto& [what, pair] : versions) {
            if (*pair.first == *pair.second) {
                continue;
            }
            // Only "build version" begins with 'b'; the UMD and KMD rows follow the driver
            // setting.
            const bool build = what[0] == 'b';
            const bool fatal = build ? limits.same_build : limits.same_driver;
            out << prefix << "different " << what << ": OLD " << console_text(*pair.first)
                << ", NEW " << console_text(*pair.second)
                << (fatal ? (build ? " (--same BUILD: a failure)" : " (--same DRIVER: a failure)")
                          : (build ? " (reported; --same BUILD to fail on it)"
                                   : " (reported; --same DRIVER to fail on it)"))
                << "\n";
        }
        write_table(out, prefix, old_name, old_run, new_name, new_run);
        if (new_run.verdict() != Verdict::Pass) {
            out << prefix << "NEW does not pass (" << new_run.verdict_text() << ")\n";
            status = 1;
        }
        // Every failed result sets the status, but only inference and frame-rate results get a
        // sentence here.
        for (const JudgedResult& r : judged) {
            if (r.held) {
                continue;
            }
            status = 1;
            if (r.name.rfind("vs_baseline_infer", 0) == 0 || r.name == "vs_baseline_frames_per_s") {
                write_regression(out, prefix, r);
            }
        }
    }
    // missing lists OLD models with no NEW run; it is filled only on the ordinary judging path, as
    // the lone path passes nullptr.
    for (const std::string& id : missing) {
        // Beside a model difference, which names them all, it says nothing more.
        if (paired == 0) {
            break;
        }
        out << "compare: " << console_text(id) << " of OLD has no run in NEW\n";
    }
    // A refused model difference fails even when every judged result held.
    status = different_model ? 1 : status;
    if (status == 0) {
        out << "compare: no regression beyond " << format_fixed(limits.max_regression, 1) << " %\n";
    }
    return status;
}

}  // namespace kra_report

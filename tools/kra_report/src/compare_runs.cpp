#include <cmath>
#include <cstdio>

#include "kra_report/report.h"

namespace kra_report {

namespace {

// Change of b against a in percent; NaN when either is unknown, infinite
// when a is 0 and b is not.
double change(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nan("");
    }
    if (a == 0) {
        return b == 0 ? 0.0 : (b > 0 ? HUGE_VAL : -HUGE_VAL);
    }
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
    std::snprintf(text, sizeof(text), "%+.1f %%", pct);
    return text;
}

void line(std::ostream& out, const char* name, const std::string& a, const std::string& b,
          const std::string& delta) {
    char text[256];
    std::snprintf(text, sizeof(text), "  %-24s %14s %14s %10s\n", name, a.c_str(), b.c_str(),
                  delta.c_str());
    out << text;
}

double figure(const StatSummary& s, int64_t StatSummary::*field) {
    return s.count > 0 ? static_cast<double>(s.*field) : std::nan("");
}

std::string figure_text(double v, int decimals = 0) {
    return std::isfinite(v) ? format_fixed(v, decimals) : "-";
}

}  // namespace

int write_compare(std::ostream& out, const std::string& old_name, const Run& old_run,
                  const std::string& new_name, const Run& new_run, const CompareLimits& limits) {
    const double max_regression = limits.max_regression;
    int status = 0;
    // Said first: figures of two different things are no regression test.
    const std::pair<const char*, std::pair<const std::string*, const std::string*>> identity[] = {
        {"model", {&old_run.model, &new_run.model}},
        {"build version", {&old_run.build_version, &new_run.build_version}},
        {"UMD version", {&old_run.umd_version, &new_run.umd_version}},
        {"KMD version", {&old_run.kmd_version, &new_run.kmd_version}},
    };
    for (const auto& [what, pair] : identity) {
        if (*pair.first != *pair.second) {
            out << "compare: different " << what << ": OLD " << console_text(*pair.first)
                << ", NEW " << console_text(*pair.second)
                << (limits.allow_different ? " (allowed)"
                                           : " (--allow-different to compare anyway)")
                << "\n";
            status = limits.allow_different ? status : 1;
        }
    }
    out << "compare: OLD " << console_text(old_name) << " (" << old_run.verdict_text()
        << ") against NEW " << console_text(new_name) << " (" << new_run.verdict_text() << ")\n";
    line(out, "figure", "old", "new", "change");
    line(out, "verdict", old_run.verdict_text(), new_run.verdict_text(), "");
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> counts[] = {
        {"frames run", {old_run.frames_run, new_run.frames_run}},
        {"frames passed", {old_run.passed, new_run.passed}},
        {"frames failed", {old_run.failed, new_run.failed}},
    };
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
    for (const auto& [sname, pair] : series) {
        for (const auto& [fname, field] : fields) {
            const double a = figure(*pair.first, field);
            const double b = figure(*pair.second, field);
            const std::string name = std::string(sname) + " " + fname + " us";
            line(out, name.c_str(), figure_text(a), figure_text(b), change_text(change(a, b)));
        }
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
    line(out, "frames per second", figure_text(fa, 1), figure_text(fb, 1),
         change_text(change(fa, fb)));

    if (new_run.verdict() != Verdict::Pass) {
        out << "compare: NEW does not pass (" << new_run.verdict_text() << ")\n";
        status = 1;
    }
    // The published figures: kra_test's own when the summary has them, so a
    // --quiet run (no per-frame records) is compared too.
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
    for (const auto& [name, pair] : watched) {
        const double pct = change(pair.first, pair.second);
        if (!std::isnan(pct) && pct > max_regression) {
            out << "compare: inference " << name << " is "
                << (std::isinf(pct) ? std::string("infinitely") : format_fixed(pct, 1))
                << " % worse, more than the " << format_fixed(max_regression, 1) << " % allowed\n";
            status = 1;
        }
    }
    const double fps_change = change(fa, fb);
    if (limits.max_fps_drop >= 0 && !std::isnan(fps_change) && -fps_change > limits.max_fps_drop) {
        out << "compare: frames per second dropped by " << format_fixed(-fps_change, 1)
            << " %, more than the " << format_fixed(limits.max_fps_drop, 1) << " % allowed\n";
        status = 1;
    }
    if (status == 0) {
        out << "compare: no regression beyond " << format_fixed(max_regression, 1) << " %\n";
    }
    return status;
}

}  // namespace kra_report

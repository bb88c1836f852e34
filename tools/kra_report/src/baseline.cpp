/*
 * Reads a baseline of earlier runs and judges new runs against it. The baseline is either a
 * kra_report --json document or a kra_test log, and each run is cut down to a BaselineRun holding
 * its id, driver and build versions and one value per watched figure. judge_baseline groups the
 * baseline by model id and takes, per figure, the median and a scaled median absolute deviation.
 * For each new run it then emits results for a missing baseline, for driver and build differences,
 * and for each figure's percentage change against the limits. The order of kWatched fixes each
 * figure's index in BaselineRun::figures.
 */
#include "kra_report/baseline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "kra_report/reader.h"
#include "kra_report/report.h"

namespace kra_report {

namespace {

using Json = nlohmann::json;

// The scatter counts only with this many baseline runs: fewer say nothing of the noise.
constexpr size_t kScatterRuns = 3;
// A worsening counts as beyond the noise only when it exceeds this many times the baseline's
// scatter.
constexpr double kScatterTimes = 3.0;

// A watched figure's name, whether a rise in it is a regression, and the units its messages print.
struct Watched {
    const char* figure;
    bool higher_is_worse;
    const char* units;
};
// The position here is the figure's index in BaselineRun::figures and in Model::references.
constexpr Watched kWatched[] = {
    {"infer_us_p50", true, "us"}, {"infer_us_p99", true, "us"}, {"frames_per_s", false, "fps"}};
constexpr size_t kWatchedCount = sizeof(kWatched) / sizeof(kWatched[0]);
// Ties the figure count of BaselineRun to the table, so adding a watched figure without widening
// the array fails to compile.
static_assert(kWatchedCount == std::tuple_size<decltype(BaselineRun::figures)>::value,
              "a baseline run keeps one figure per watched figure");

// A summary figure of a run; NaN when it has none.
double summary_figure(const Run& run, const std::string& figure) {
    // The whole text must parse and be finite: "812" gives 812, while "812us" gives NaN because
    // strtod stops before the 'u', and an absent field gives empty text and so NaN.
    const std::string text = summary_field_text(run, figure);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value)
               ? value
               : std::nan("");
}

// With published set, the figure comes from the run's Figures instead of its summary text, and a
// negative value there means absent. Any name other than the two latency figures maps to
// frames_per_s.
double judged_figure(const Run& run, const std::string& figure, bool published) {
    if (!published) {
        return summary_figure(run, figure);
    }
    const Figures f = run.figures();
    const double value = figure == "infer_us_p50"   ? static_cast<double>(f.infer_us_p50)
                         : figure == "infer_us_p99" ? static_cast<double>(f.infer_us_p99)
                                                    : f.frames_per_s;
    return value >= 0 ? value : std::nan("");
}

// Fixed decimals via printf rounding, e.g. 12.345 with 1 decimal gives "12.3".
std::string number_text(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// A kra_report --json document's runs, with their summaries as the records gave them.
bool runs_from_json(const std::string& path, std::istream& in, std::vector<Run>& runs,
                    std::string* error) {
    // Parsing with exceptions off turns malformed input into a discarded value, which the check
    // below reports as an error instead of throwing.
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("runs") ||
        !doc["runs"].is_array()) {
        *error = path + ": neither a kra_test log nor a kra_report --json output";
        return false;
    }
    for (const Json& j : doc["runs"]) {
        Run run;
        // An absent or non-string key yields an empty string, never an exception.
        const auto text = [&j](const char* key) {
            return j.contains(key) && j[key].is_string() ? j[key].get<std::string>()
                                                         : std::string();
        };
        run.model = text("model");
        run.umd_version = text("umd_version");
        run.kmd_version = text("kmd_version");
        run.build_version = text("build_version");
        run.start_stamp = text("start_time");
        run.source = path;
        if (j.contains("summary") && j["summary"].is_object()) {
            std::string text;
            // Rebuilds the summary as the space-separated key=value text a log carries, so
            // parse_summary reads both sources alike. Strings go in verbatim, null becomes "none",
            // and other values are dumped as JSON, e.g. {"infer_us_p50":812,"note":null} gives
            // "infer_us_p50=812 note=none".
            for (const auto& [key, value] : j["summary"].items()) {
                text += (text.empty() ? "" : " ") + key + "=" +
                        (value.is_string() ? value.get<std::string>()
                         : value.is_null() ? std::string("none")
                                           : value.dump());
            }
            run.summary = parse_summary(text);
        }
        runs.push_back(std::move(run));
    }
    return true;
}

}  // namespace

std::string model_id(const Run& run) {
    const std::string id = model_base_id(run.model);
    // Runs whose model yields no base id all share the id "run", and so one baseline group.
    return id.empty() ? "run" : id;
}

// Taken by value so the sort leaves the caller's vector as it was. Empty input gives NaN; e.g.
// {3,1,2,4} sorts to 1,2,3,4, middle is 2, and the result is (2+3)/2 = 2.5.
double median_of(std::vector<double> values) {
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Median absolute deviation scaled by 1.4826, which matches the standard deviation for normally
// distributed data. E.g. {10,12,14}: median 12, deviations 2,0,2, their median 2, scatter 2.9652.
// Empty input gives NaN.
double scatter_of(const std::vector<double>& values) {
    const double median = median_of(values);
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (double value : values) {
        deviations.push_back(std::fabs(value - median));
    }
    return 1.4826 * median_of(deviations);
}

BaselineRun baseline_run(const Run& run, bool published) {
    BaselineRun lean;
    lean.id = model_id(run);
    lean.umd_version = run.umd_version;
    lean.kmd_version = run.kmd_version;
    lean.build_version = run.build_version;
    for (size_t k = 0; k < kWatchedCount; ++k) {
        lean.figures[k] = judged_figure(run, kWatched[k].figure, published);
    }
    return lean;
}

// Appends to runs without clearing it. The format is chosen by the first non-space character: '{'
// means JSON, anything else a log.
bool read_baseline(const std::string& path, std::vector<BaselineRun>& runs, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read the baseline";
        return false;
    }
    char first = 0;
    // On an empty or all-whitespace file, get fails and first is not '{', so the log path reports
    // the file as holding no run.
    while (in.get(first) && std::isspace(static_cast<unsigned char>(first))) {
    }
    if (first == '{') {
        // Puts the '{' back so the JSON parser sees the whole document.
        in.unget();
        std::vector<Run> whole;
        if (!runs_from_json(path, in, whole, error)) {
            return false;
        }
        for (const Run& run : whole) {
            runs.push_back(baseline_run(run));
        }
        return true;
    }
    // read_log_file reads the file by its path, so this stream is no longer needed.
    in.close();
    // Each run is cut down as it closes: a night of thousands of runs is never held whole.
    std::vector<std::pair<uint64_t, BaselineRun>> read;
    RunAssembler assembler(false);
    // Each run is reduced to its BaselineRun the moment it closes, tagged with its order so the
    // original run order can be restored.
    assembler.on_close([&read](uint64_t order, Run& run) {
        read.emplace_back(order, baseline_run(run));
        return false;
    });
    if (!read_log_file(path, assembler, error)) {
        return false;
    }
    assembler.finish();
    if (read.empty()) {
        *error = path + ": holds no kra_test run";
        return false;
    }
    // Runs may close in a different order from the one they started in. Sorting by order restores
    // it, and the stable sort keeps ties in closing order.
    std::stable_sort(read.begin(), read.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& [order, lean] : read) {
        runs.push_back(std::move(lean));
    }
    return true;
}

std::vector<std::vector<JudgedResult>> judge_baseline(const std::vector<Run>& baseline,
                                                      const std::vector<Run>& runs,
                                                      const BaselineLimits& limits,
                                                      std::vector<std::string>* missing) {
    // Converts with limits.published so the baseline and the new runs take their figures from the
    // same source.
    std::vector<BaselineRun> lean;
    lean.reserve(baseline.size());
    for (const Run& run : baseline) {
        lean.push_back(baseline_run(run, limits.published));
    }
    return judge_baseline(lean, runs, limits, missing);
}

// Returns one result list per new run, indexed like runs.
std::vector<std::vector<JudgedResult>> judge_baseline(const std::vector<BaselineRun>& baseline,
                                                      const std::vector<Run>& runs,
                                                      const BaselineLimits& limits,
                                                      std::vector<std::string>* missing) {
    // Per model id, its baseline runs in order, and per figure the baseline's
    // median and scatter; one look-up per judged run.
    struct Reference {
        // Counts only the baseline runs that actually have this figure, so it can be smaller than
        // the member count.
        size_t runs = 0;
        double median = 0, scatter = 0;
    };
    struct Model {
        std::vector<const BaselineRun*> members;
        std::array<Reference, kWatchedCount> references{};
        // Set once any new run matches, so that unmatched baseline ids can be reported through
        // missing.
        bool judged = false;
    };
    std::map<std::string, Model> by_id;
    // std::map iterates in sorted order, so this vector keeps the ids in the order they first
    // appear in the baseline.
    std::vector<std::string> baseline_ids;
    for (const BaselineRun& run : baseline) {
        Model& model = by_id[run.id];
        if (model.members.empty()) {
            baseline_ids.push_back(run.id);
        }
        // Points into the caller's baseline vector, which outlives this call.
        model.members.push_back(&run);
    }
    for (auto& [id, model] : by_id) {
        for (size_t k = 0; k < kWatchedCount; ++k) {
            std::vector<double> values;
            for (const BaselineRun* run : model.members) {
                const double value = run->figures[k];
                // Skipping NaN keeps absent figures out of the median and scatter.
                if (!std::isnan(value)) {
                    values.push_back(value);
                }
            }
            model.references[k] = Reference{values.size(), median_of(values), scatter_of(values)};
        }
    }
    std::vector<std::vector<JudgedResult>> results(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const std::string id = model_id(run);
        const auto found = by_id.find(id);
        // A model with no baseline holds, so a new model never fails the judgement.
        if (found == by_id.end()) {
            JudgedResult r;
            r.group = "baseline";
            r.name = "vs_baseline";
            r.expression = "baseline runs of " + id;
            r.held = true;
            r.message = "no baseline run of " + id;
            results[i].push_back(std::move(r));
            continue;
        }
        found->second.judged = true;
        // A different driver or build is what a qualification compares: reported, fatal only if
        // asked.
        const BaselineRun& last = *found->second.members.back();
        const std::pair<const char*, std::pair<std::string, std::string>> versions[] = {
            {"driver",
             {"UMD " + last.umd_version + ", KMD " + last.kmd_version,
              "UMD " + run.umd_version + ", KMD " + run.kmd_version}},
            {"build", {last.build_version, run.build_version}},
        };
        for (const auto& [what, pair] : versions) {
            const bool same_wanted =
                std::string(what) == "driver" ? limits.same_driver : limits.same_build;
            const bool differs = pair.first != pair.second;
            // Identical versions are only reported when --same asks for them, so a row appears
            // when the versions differ, when sameness is wanted, or both.
            if (!differs && !same_wanted) {
                continue;
            }
            JudgedResult r;
            r.group = "baseline";
            r.name = std::string("vs_baseline_") + what;
            r.expression = same_wanted
                               ? std::string("--same ") + (what[0] == 'd' ? "DRIVER" : "BUILD")
                               : std::string("reported");
            // Fails only when the versions differ and sameness was asked for; otherwise the row
            // only reports.
            r.held = !(differs && same_wanted);
            r.measured = false;
            r.message = differs ? std::string("different ") + what + ": baseline " + pair.first +
                                      ", new " + pair.second
                                : std::string("same ") + what + ": " + pair.second;
            r.texts = {{"baseline", pair.first}, {"new", pair.second}};
            results[i].push_back(std::move(r));
        }
        for (size_t k = 0; k < kWatchedCount; ++k) {
            const Watched& watched = kWatched[k];
            const Reference& ref = found->second.references[k];
            const double value = judged_figure(run, watched.figure, limits.published);
            const double limit =
                watched.higher_is_worse ? limits.max_regression : limits.max_fps_drop;
            JudgedResult r;
            r.group = "baseline";
            r.name = std::string("vs_baseline_") + watched.figure;
            r.units = "%";
            const int decimals = watched.higher_is_worse ? 0 : 1;
            // A negative limit disables the gate for this figure, and the result then always
            // holds.
            const bool gated = limit >= 0;
            r.expression =
                !gated
                    ? std::string(watched.figure) + " not gated"
                    : std::string(watched.figure) + " at most " + number_text(limit, 1) + " % " +
                          (watched.higher_is_worse ? "above" : "below") + " the baseline's median" +
                          (ref.runs >= kScatterRuns ? " and beyond 3 x its scatter" : "");
            r.numbers = {{"baseline_runs", static_cast<double>(ref.runs)},
                         {"baseline_median", std::nullopt},
                         {"baseline_scatter", std::nullopt},
                         {"value", std::nullopt},
                         {"change_pct", std::nullopt},
                         {"limit_pct", gated ? std::optional<double>(limit) : std::nullopt}};
            r.texts = {{"figure", watched.figure}};
            if (ref.runs == 0) {
                r.held = true;
                r.message = std::string(watched.figure) + ": no baseline figure";
                results[i].push_back(std::move(r));
                continue;
            }
            // The slots are indexed by their order in the list above: 1 median, 2 scatter, 3
            // value, 4 change_pct.
            r.numbers[1].second = ref.median;
            r.numbers[2].second = ref.scatter;
            if (std::isnan(value)) {
                // A figure the new run does not report fails only when it is gated.
                r.held = !gated;
                r.message = std::string(watched.figure) + " not measured; baseline median " +
                            number_text(ref.median, decimals);
                results[i].push_back(std::move(r));
                continue;
            }
            r.numbers[3].second = value;
            // Positive means worse, in the figure's own units, whichever direction counts as a
            // regression.
            const double worse = watched.higher_is_worse ? value - ref.median : ref.median - value;
            // With a zero median, equal values give 0 % and any other value gives +infinity, which
            // then leaves measured false.
            const double change = ref.median != 0 ? (value - ref.median) / ref.median * 100.0
                                                  : (value == ref.median ? 0.0 : HUGE_VAL);
            // Puts regressions on the positive side: fps falling from 100 to 90 gives change -10,
            // so worse_pct is 10.
            const double worse_pct = watched.higher_is_worse ? change : -change;
            // With fewer than three baseline runs the limit alone decides. Example: a p99 median
            // of 1000 with scatter 20, value 1080 and limit 5: worse is 80, above 60, and
            // worse_pct is 8, above 5, so the result fails.
            const bool beyond_noise =
                ref.runs < kScatterRuns || worse > kScatterTimes * ref.scatter;
            r.held = !gated || !(worse_pct > limit && beyond_noise);
            r.measured = std::isfinite(change);
            if (r.measured) {
                r.numbers[4].second = change;
                r.value = number_text(change, 1);
            }
            // snprintf truncates a message that overflows the buffer rather than writing past it.
            char text[320];
            std::snprintf(
                text, sizeof(text),
                "%s %s %s against the baseline's median %s (scatter %s, %zu runs): %s%s %%%s",
                watched.figure, number_text(value, decimals).c_str(), watched.units,
                number_text(ref.median, decimals).c_str(),
                number_text(ref.scatter, decimals).c_str(), ref.runs, change >= 0 ? "+" : "",
                std::isfinite(change) ? number_text(change, 1).c_str() : "inf",
                r.held ? ""
                       : (beyond_noise && ref.runs >= kScatterRuns
                              ? ", a regression beyond the limit and the noise"
                              : ", a regression beyond the limit"));
            r.message = text;
            results[i].push_back(std::move(r));
        }
    }
    for (const std::string& id : baseline_ids) {
        // Skipped entirely when missing is null. The id is always in by_id, so operator[] inserts
        // nothing.
        if (missing != nullptr && !by_id[id].judged) {
            missing->push_back(id);
        }
    }
    return results;
}

}  // namespace kra_report

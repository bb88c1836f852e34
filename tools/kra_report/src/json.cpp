/*
 * Writes a Report as one JSON document: a head with the tool, inputs, line counts and status, then
 * a runs array of one object per run, optionally with each run's frame rows. The head and each run
 * are built as nlohmann ordered_json trees, which keep keys in insertion order, and dumped; the
 * document itself is assembled as text. The head's closing brace is cut off, runs are appended one
 * at a time, and frame rows are written line by line, so a long run's rows never become one tree.
 * Every dumped piece passes through without_signal_start, and absent numbers and empty texts
 * become null throughout.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kra_report/report.h"

namespace kra_report {

namespace {

using Json = nlohmann::ordered_json;

// A negative value marks an absent number, as in the run's fields, and becomes null.
Json number_or_null(int64_t value) {
    return value >= 0 ? Json(value) : Json(nullptr);
}
Json text_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// Whole microseconds; the mean to 0.1.
Json stats_json(const StatSummary& s) {
    Json j;
    j["count"] = s.count;
    // With no samples, every figure except count and exact is null.
    const bool any = s.count > 0;
    j["min"] = any ? Json(s.min) : Json(nullptr);
    // A mean of 12.34 becomes 123.4, rounds to 123 and reads 12.3.
    j["mean"] = any ? Json(std::round(s.mean * 10) / 10) : Json(nullptr);
    j["p50"] = any ? Json(s.p50) : Json(nullptr);
    j["p90"] = any ? Json(s.p90) : Json(nullptr);
    j["p99"] = any ? Json(s.p99) : Json(nullptr);
    j["p99_9"] = any ? Json(s.p999) : Json(nullptr);
    j["max"] = any ? Json(s.max) : Json(nullptr);
    j["exact"] = s.exact;
    return j;
}

// text_key lets errors and notes name their text differently ("message" and "text").
Json notes_json(const std::vector<Note>& notes, const char* text_key) {
    Json list = Json::array();
    for (const Note& note : notes) {
        list.push_back(Json{{"at", note.where}, {text_key, note.text}});
    }
    return list;
}

// A summary value typed: whole and decimal numbers as numbers, "none" as null,
// anything else as its text.
Json summary_value_json(const std::string& value) {
    if (value == "none") {
        return nullptr;
    }
    // Parsed without exceptions: text that is not JSON comes back as a discarded value.
    Json number = Json::parse(value, nullptr, false);
    // Only digits and dots, not starting with a dot, may become a number: "42" and "1.5" turn into
    // numbers, while "-3", "1e3" and ".5" stay text, and "1.2.3" stays text because it does not
    // parse.
    const bool plain = !value.empty() &&
                       value.find_first_not_of("0123456789.") == std::string::npos &&
                       value.front() != '.';
    if (plain && !number.is_discarded() && number.is_number()) {
        return number;
    }
    return value;
}

Json figures_json(const Figures& f) {
    return Json{{"from", f.from_summary ? "summary" : "log"},
                {"frames_per_s",
                 f.frames_per_s >= 0 ? Json(std::round(f.frames_per_s * 10) / 10) : Json(nullptr)},
                {"infer_us_p50", number_or_null(f.infer_us_p50)},
                {"infer_us_p99", number_or_null(f.infer_us_p99)}};
}

// The samples of failing frames and the frames failed by a runtime error.
void add_accuracy_json(Json& j, const Run& run) {
    j["failed_sample_names"] = run.failed_sample_names;
    Json frames = Json::array();
    for (const ErrorFrame& frame : run.error_frame_list) {
        frames.push_back(Json{{"frame", frame.frame}, {"sample", text_or_null(frame.sample)}});
    }
    j["error_frame_list"] = frames;
    // Fills in the outputs array that run_json has already built, so it must run after that array
    // is set; the bound on both sizes keeps every index inside it.
    for (size_t k = 0; k < run.outputs.size() && k < j["outputs"].size(); ++k) {
        const OutputSummary& o = run.outputs[k];
        Json& output = j["outputs"][k];
        Json samples = Json::array();
        for (const std::string& sample : o.failing_samples) {
            samples.push_back(text_or_null(sample));
        }
        output["failing_samples"] = samples;
        // Adds the sample to each kept entry already written for this output.
        for (size_t d = 0; d < o.kept.size() && d < output["kept"].size(); ++d) {
            output["kept"][d]["sample"] = text_or_null(o.kept[d].sample);
        }
    }
}

// A run whose passing frames wrote no records: the timing kra_test left.
void quiet_latency_json(Json& j, const Run& run) {
    // Called only for runs without per-frame figures; see run_json.
    j["latency_from"] = latency_source_name(run.latency_source);
    if (run.latency) {
        const LatencyRecord& l = *run.latency;
        j["latency_record"] = Json{{"frames", l.frames}, {"min", l.min}, {"p50", l.p50},
                                   {"p90", l.p90},       {"p95", l.p95}, {"p99", l.p99},
                                   {"p99_9", l.p999},    {"max", l.max}, {"max_frame", l.max_frame},
                                   {"mean", l.mean}};
    } else {
        j["latency_record"] = nullptr;
    }
    Json slowest = Json::array();
    for (const SlowFrame& f : run.slowest) {
        slowest.push_back(Json{{"frame", f.frame}, {"us", f.us}});
    }
    j["slowest_frames"] = std::move(slowest);
    Json buckets = Json::array();
    for (const LatencyBucket& b : run.latency_buckets) {
        // Each bucket is a pair: [lower bound, count].
        buckets.push_back(Json::array({b.lower, b.count}));
    }
    j["latency_histogram"] = std::move(buckets);
    Json intervals = Json::array();
    for (const ProgressInterval& p : run.intervals) {
        intervals.push_back(Json{{"elapsed_s", p.elapsed_s},
                                 {"frames_done", p.frames_done},
                                 {"frames", p.frames},
                                 {"p50", p.p50},
                                 {"p99", p.p99},
                                 {"max", p.max}});
    }
    j["intervals"] = std::move(intervals);
}

Json run_json(const Run& run, size_t index, const std::string& id) {
    Json j;
    // Counts from 1, matching the HTML anchors and run numbers.
    j["index"] = index + 1;
    j["id"] = id;
    j["verdict"] = run.verdict_text();
    j["source"] = run.source;
    j["source_end"] = run.last_source;
    j["thread_id"] = run.tid;
    j["start_time"] = run.start_stamp;
    j["end_time"] = run.end_stamp;
    j["start_time_iso"] = text_or_null(iso_time_us(run.start_stamp));
    j["end_time_iso"] = text_or_null(iso_time_us(run.end_stamp));
    j["model"] = text_or_null(run.model);
    j["umd_version"] = text_or_null(run.umd_version);
    j["kmd_version"] = text_or_null(run.kmd_version);
    j["build_version"] = text_or_null(run.build_version);
    j["frames"] = Json{{"planned", run.planned ? Json(*run.planned) : Json(nullptr)},
                       {"run", run.frames_run},
                       {"passed", run.passed},
                       {"failed", run.failed},
                       {"unchecked", run.unchecked},
                       {"second_round_passed", run.second_round_passed}};
    // Output and byte can still be null when only the frame of the first failure is known.
    if (run.first_failed_frame) {
        j["first_failure"] = Json{{"frame", *run.first_failed_frame},
                                  {"output", number_or_null(run.first_failed_output)},
                                  {"byte", number_or_null(run.first_failed_byte)}};
    } else {
        j["first_failure"] = nullptr;
    }
    j["stopped_by"] = text_or_null(run.stopped_by);
    std::string why;
    const bool run_failed = run.run_case_failed(&why);
    j["run_failure"] = run_failed ? Json(why) : Json(nullptr);
    if (run.summary) {
        Json summary = Json::object();
        for (const auto& [key, value] : run.summary->fields) {
            // Each summary field is typed by summary_value_json, so "none" becomes null and plain
            // numbers become numbers.
            summary[key] = summary_value_json(value);
        }
        j["summary"] = summary;
    } else {
        j["summary"] = nullptr;
    }
    j["released"] = run.released;
    j["error_records"] = run.error_records;
    j["errors"] = notes_json(run.errors, "message");
    j["errors_run_went_on"] = run.nonfatal_errors;
    j["clock_backwards"] = run.clock_backwards;
    j["notes"] = notes_json(run.notes, "text");
    j["error_frames"] = run.error_frames;
    // Null when there is no summary to compare the counts against.
    j["summary_agrees"] = run.summary ? Json(run.counts_agree) : Json(nullptr);
    j["per_frame_figures"] = run.per_frame_figures;
    // Seconds default to 0 when only the warm-up frame count is known.
    j["warmup"] = run.warmup_frames
                      ? Json{{"frames", *run.warmup_frames}, {"seconds", run.warmup_s.value_or(0)}}
                      : Json(nullptr);
    j["progress_records"] = run.progress_records;
    if (run.last_progress) {
        const ProgressRecord& p = *run.last_progress;
        j["last_progress"] = Json{{"frames", p.frames},
                                  {"passed", p.passed},
                                  {"failed", p.failed},
                                  {"elapsed_s", p.elapsed_s},
                                  {"frames_per_s", p.frames_per_s}};
    } else {
        j["last_progress"] = nullptr;
    }
    // The figures the run publishes (kra_test's own when it has a summary),
    // then the ones from the log's time stamps.
    const Figures figures = run.figures();
    j["figures"] = figures_json(figures);
    j["log_figures"] = figures_json(run.log_figures());
    // Repeats the published frames per second at the run's top level.
    j["frames_per_s"] = figures_json(figures)["frames_per_s"];
    j["latency_us"] = Json{{"frame_period", stats_json(run.period)},
                           {"inference", stats_json(run.inference)},
                           {"check", stats_json(run.verdict_time)}};
    if (!run.per_frame_figures) {
        quiet_latency_json(j, run);
    }
    Json outputs = Json::array();
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        const OutputSummary& o = run.outputs[k];
        Json kept = Json::array();
        for (const KeptDump& dump : o.kept) {
            kept.push_back(Json{{"frame", dump.frame},
                                {"path", dump.path},
                                {"golden", dump.golden.empty() ? Json(nullptr) : Json(dump.golden)},
                                {"kra_diff", kra_diff_command(dump, o.index)}});
        }
        const Verdict verdict = output_case(run, k);
        outputs.push_back(Json{{"index", o.index},
                               {"verdict", verdict_name(verdict)},
                               {"passed", o.passed},
                               {"failed", o.failed},
                               {"second_round_passed", o.second_round_passed},
                               {"unchecked", o.unchecked},
                               {"check", o.check.empty() ? Json(nullptr) : Json(o.check)},
                               {"failing_frames", o.failing_frames},
                               {"first_failed_frame",
                                o.first_failed_frame ? Json(*o.first_failed_frame) : Json(nullptr)},
                               {"first_failed_byte", number_or_null(o.first_failed_byte)},
                               {"kept", kept}});
    }
    j["outputs"] = outputs;
    // Must come after "outputs" is set, since it writes into that array.
    add_accuracy_json(j, run);
    return j;
}

// Appends ,"key":value; a negative value is written as null.
void append_number(std::string& line, const char* key, int64_t value) {
    line += ",\"";
    line += key;
    line += "\":";
    line += value >= 0 ? std::to_string(value) : "null";
}

// One frame row as one compact line: a long run has a million of them.
std::string frame_line(const Run& run, const FrameRow& row) {
    // Built by hand rather than through a Json tree, one string per row, with keys in a fixed
    // order.
    std::string line = "{\"frame\":" + std::to_string(row.frame);
    append_number(line, "period_us", row.period_us);
    append_number(line, "inference_us", row.inference_us);
    append_number(line, "check_us", row.verdict_us);
    line += ",\"verdict\":\"";
    line += verdict_name(row.verdict);
    line += row.second_round ? "\",\"second_round\":true" : "\",\"second_round\":false";
    line += ",\"outputs\":[";
    for (uint32_t k = 0; k < row.output_count; ++k) {
        line += k == 0 ? "\"" : ",\"";
        line += verdict_name(run.frame_outputs[row.first_output + k]);
        line += "\"";
    }
    line += "]}";
    return line;
}

}  // namespace

// '<' appears only inside strings of a dumped document: written as \u003c,
// a log text cannot start a LAVA signal on a console (as in the text
// output), and every JSON reader reads it back as '<'.
std::string without_signal_start(std::string text) {
    // Text without '<' is returned as it came, with no copy into a new buffer.
    size_t at = text.find('<');
    if (at == std::string::npos) {
        return text;
    }
    std::string out;
    // The extra 16 leave room for a few replacements, each five characters longer than the '<' it
    // replaces.
    out.reserve(text.size() + 16);
    size_t from = 0;
    for (; at != std::string::npos; at = text.find('<', from)) {
        out.append(text, from, at - from);
        out += "\\u003c";
        from = at + 1;
    }
    out.append(text, from, std::string::npos);
    return out;
}

void write_json(std::ostream& out, const Report& report, bool frames) {
    Json head;
    head["tool"] = "kra_report";
    head["version"] = kVersion;
    head["inputs"] = report.inputs;
    head["lines"] = report.totals.lines;
    head["records"] = report.totals.records;
    head["foreign_lines"] = report.totals.foreign_lines;
    head["long_lines"] = report.totals.long_lines;
    head["status"] = std::max(runs_status(report.runs), criteria_status(report));
    // The head is dumped with two-space indentation; invalid UTF-8 is replaced rather than thrown
    // on.
    std::string text =
        without_signal_start(head.dump(2, ' ', false, Json::error_handler_t::replace));
    // The runs are written one by one after the head's other keys, so the
    // frame rows never become one document tree in memory.
    text.erase(text.size() - 2);  // "\n}"
    // The runs key continues the head object at the same indentation.
    out << text << ",\n  \"runs\": [";
    const std::vector<std::string> ids = run_ids(report.runs);
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        Json j = run_json(run, i, ids[i]);
        // "criteria" is always present, even when empty.
        j["criteria"] = Json::array();
        for (const JudgedResult& r : report.criteria_of(i)) {
            Json result{{"name", r.name},
                        {"expression", r.expression},
                        {"units", r.units},
                        {"result", r.held ? "pass" : "fail"},
                        {"message", r.message}};
            for (const auto& [key, text] : r.texts) {
                result[key] = text;
            }
            for (const auto& [key, number] : r.numbers) {
                result[key] = number ? Json(*number) : Json(nullptr);
            }
            // Each result goes under its group's key. A push_back on a null value turns it into an
            // array, so a group other than "criteria" appears only when it has results.
            j[r.group].push_back(result);
        }
        // A run on one line, its frame rows one line each: indentation was
        // two fifths of a short run's document.
        std::string body =
            without_signal_start(j.dump(-1, ' ', false, Json::error_handler_t::replace));
        // Each run starts on its own line, indented by four.
        out << (i == 0 ? "\n    " : ",\n    ");
        if (frames && run.frames_kept) {
            // Drops the run's closing brace so frame_rows lands inside the run object; the final
            // "]}" closes both.
            body.pop_back();  // '}'
            out << body << ",\"frame_rows\":[";
            for (size_t f = 0; f < run.frames.size(); ++f) {
                out << (f == 0 ? "\n      " : ",\n      ")
                    << without_signal_start(frame_line(run, run.frames[f]));
            }
            // A run with no rows closes straight away as "frame_rows":[]}.
            out << (run.frames.empty() ? "]}" : "\n    ]}");
        } else {
            out << body;
        }
    }
    // With no runs the document ends "runs": [], so it stays valid JSON.
    out << (report.runs.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace kra_report

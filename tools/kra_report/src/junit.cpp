/*
 * Turns a Report into a JUnit XML document with pugixml. There is one testsuites root and one
 * testsuite per run, named by run_ids. Each suite holds a "run" case, one case per output and one
 * per criterion. Each suite first gets a properties block with the run's figures, versions and
 * accuracy counts, and then its cases. Its tests, failures and skipped counts go on as attributes
 * only after the cases are built, because they are counted while building. Suite counts and
 * durations are summed into the root's attributes, errors is written as 0 at both levels, and the
 * finished tree is saved to the stream.
 */
#include <pugixml.hpp>

#include "kra_report/report.h"

namespace kra_report {

namespace {

// Attribute values written through this helper pass through clean_text first, while the numeric
// count attributes in write_junit are set directly.
void set(pugi::xml_node node, const char* name, const std::string& value) {
    node.append_attribute(name).set_value(clean_text(value).c_str());
}

// Converts microseconds to seconds with six decimals, so no microsecond is lost: 1500000 us gives
// 1.5 s, and 250 us gives 0.00025 s.
std::string seconds(int64_t us) {
    return format_fixed(static_cast<double>(us) / 1e6, 6);
}

// The dataset's and the tolerances' figures, when the run had them.
void accuracy_properties(pugi::xml_node props, const Run& run) {
    // Each property is a property child of the suite's properties node, carrying name and value
    // attributes.
    const auto add = [&props](const std::string& name, const std::string& value) {
        pugi::xml_node prop = props.append_child("property");
        set(prop, "name", name);
        set(prop, "value", value);
    };
    // Only keys for which the summary holds a non-empty value become properties, unlike the fixed
    // fields in write_junit, which are written even when empty.
    for (const char* key :
         {"samples", "failed_samples", "first_failed_sample", "within_tolerance"}) {
        const std::string value = summary_extra(run, key);
        if (!value.empty()) {
            add(key, value);
        }
    }
    if (!run.failed_sample_names.empty()) {
        std::string names;
        for (const std::string& name : run.failed_sample_names) {
            // Joins the names with commas and no trailing comma: names a, b and c give "a,b,c".
            names += (names.empty() ? "" : ",") + name;
        }
        add("failing_samples", names);
    }
    if (run.error_frames > 0) {
        add("error_frames", std::to_string(run.error_frames));
    }
    // The property name uses the output's own index, not its position k, so an output with index 3
    // at position 0 gives output_3_check.
    for (size_t k = 0; k < run.outputs.size(); ++k) {
        if (!run.outputs[k].check.empty()) {
            add("output_" + std::to_string(run.outputs[k].index) + "_check", run.outputs[k].check);
        }
    }
}

// What a run that rode through runtime errors and used a dataset adds to its case.
std::string accuracy_run_detail(const Run& run) {
    // Each item that is present becomes one line ending in a newline, so an empty result means
    // there was no samples text, no within-tolerance text and no error frames.
    std::string detail;
    const std::string samples = samples_text(run);
    if (!samples.empty()) {
        detail += "samples: " + samples + "\n";
    }
    const std::string within = within_tolerance_text(run);
    if (!within.empty()) {
        detail += "within tolerance: " + within + "\n";
    }
    if (run.error_frames > 0) {
        detail += error_frames_text(run) + "\n";
    }
    return detail;
}

}  // namespace

void write_junit(std::ostream& out, const Report& report) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");

    pugi::xml_node suites = doc.append_child("testsuites");
    set(suites, "name", "kra_report");
    // These totals feed the root testsuites attributes and are summed over every run.
    size_t all_tests = 0, all_failures = 0, all_skipped = 0;
    int64_t all_time = 0;
    // ids[i] names run i and is indexed in step with report.runs below.
    const std::vector<std::string> ids = run_ids(report.runs);
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        // Named by the model, so a CI's history of one model is one series.
        const std::string classname = "kra_test." + ids[i];
        // A run whose end stamp is earlier than its start gets zero time rather than a negative
        // one.
        const int64_t duration = run.end_us >= run.start_us ? run.end_us - run.start_us : 0;
        pugi::xml_node suite = suites.append_child("testsuite");
        set(suite, "name", ids[i]);
        const std::vector<CriterionResult>& criteria = report.criteria_of(i);
        // One case for the run itself, one per output and one per criterion, so a run with 2
        // outputs and 3 criteria reports 6 tests.
        size_t tests = 1 + run.outputs.size() + criteria.size();
        size_t failures = 0;
        size_t skipped = 0;

        pugi::xml_node props = suite.append_child("properties");
        const Figures figures = run.figures();
        const Figures logged = run.log_figures();
        // Figures use negative values for absent ones; these lambdas turn such values into an
        // empty property value, but the property itself is still written.
        const auto decimal = [](double v) {
            return v >= 0 ? format_fixed(v, 1) : std::string();
        };
        const auto whole = [](int64_t v) {
            return v >= 0 ? std::to_string(v) : std::string();
        };
        // Each field is written in this order even when its value is empty, so every suite carries
        // the same property names; frames_planned is empty when the run has no planned count.
        const std::pair<const char*, std::string> fields[] = {
            {"verdict", run.verdict_text()},
            {"source", run.source},
            {"thread_id", std::to_string(run.tid)},
            {"model", run.model},
            {"umd_version", run.umd_version},
            {"kmd_version", run.kmd_version},
            {"build_version", run.build_version},
            {"frames_planned", run.planned ? std::to_string(*run.planned) : ""},
            {"frames_run", std::to_string(run.frames_run)},
            {"frames_passed", std::to_string(run.passed)},
            {"frames_failed", std::to_string(run.failed)},
            {"stopped_by", run.stopped_by},
            {"figures_from", figures.from_summary ? "summary" : "log"},
            {"frames_per_s", decimal(figures.frames_per_s)},
            {"inference_us_p50", whole(figures.infer_us_p50)},
            {"inference_us_p99", whole(figures.infer_us_p99)},
            {"log_frames_per_s", decimal(logged.frames_per_s)},
            {"log_inference_us_p50", whole(logged.infer_us_p50)},
            {"log_inference_us_p99", whole(logged.infer_us_p99)},
        };
        for (const auto& [name, value] : fields) {
            pugi::xml_node prop = props.append_child("property");
            set(prop, "name", name);
            set(prop, "value", value);
        }
        // The accuracy properties come next, each only when present, followed by the quiet latency
        // figures.
        accuracy_properties(props, run);
        for (const NamedFigure& figure : quiet_latency_figures(run)) {
            pugi::xml_node prop = props.append_child("property");
            set(prop, "name", figure.name);
            set(prop, "value", figure.value);
        }

        // The run itself: setup, the frames' own errors, release.
        pugi::xml_node run_case = suite.append_child("testcase");
        set(run_case, "name", "run");
        set(run_case, "classname", classname);
        set(run_case, "time", seconds(duration));
        // When run_case_failed returns true, it fills why with the failure message.
        std::string why;
        if (run.run_case_failed(&why)) {
            ++failures;
            pugi::xml_node failure = run_case.append_child("failure");
            set(failure, "message", why);
            set(failure, "type", run.summary ? "run" : "incomplete");
            std::string detail = accuracy_run_detail(run);
            for (const Note& error : run.errors) {
                detail += error.where + ": " + error.text + "\n";
            }
            // Error records beyond the listed notes are counted, not listed: 7 records with 5
            // notes add "... and 2 more Err records".
            if (run.error_records > run.errors.size()) {
                detail += "... and " + std::to_string(run.error_records - run.errors.size()) +
                          " more Err records\n";
            }
            failure.append_child(pugi::node_pcdata)
                .set_value(clean_text(detail, TextKeeps::Newlines).c_str());
        } else if (run.error_records > 0 || !accuracy_run_detail(run).empty()) {
            std::string detail = accuracy_run_detail(run);
            for (const Note& error : run.errors) {
                detail += error.where + ": " + error.text + "\n";
            }
            run_case.append_child("system-out")
                .append_child(pugi::node_pcdata)
                .set_value(clean_text(detail, TextKeeps::Newlines).c_str());
        }

        for (size_t k = 0; k < run.outputs.size(); ++k) {
            const OutputSummary& o = run.outputs[k];
            pugi::xml_node c = suite.append_child("testcase");
            set(c, "name", "output " + std::to_string(o.index));
            set(c, "classname", classname);
            set(c, "time", "0");
            // A verdict of None means the output was never checked, and it becomes a skipped case.
            // A Pass shows its check as system-out only when there is a check. A Pass without a
            // check, or any verdict other than None, Pass and Fail, leaves the case with only its
            // attributes.
            const Verdict verdict = output_case(run, k);
            if (verdict == Verdict::None) {
                ++skipped;
                set(c.append_child("skipped"), "message", "not checked in any frame");
            } else if (verdict == Verdict::Pass && !o.check.empty()) {
                c.append_child("system-out")
                    .append_child(pugi::node_pcdata)
                    .set_value(clean_text("check: " + o.check).c_str());
            } else if (verdict == Verdict::Fail) {
                ++failures;
                pugi::xml_node failure = c.append_child("failure");
                set(failure, "message", output_failure_text(run, k));
                set(failure, "type", "check");
                std::string detail = o.check.empty() ? "" : "check: " + o.check + "\n";
                detail += "failing frames:";
                // Frames and samples are paired by position, and a frame beyond the end of the
                // sample list is shown with an empty sample.
                for (size_t f = 0; f < o.failing_frames.size(); ++f) {
                    detail +=
                        " " + frame_and_sample(o.failing_frames[f], f < o.failing_samples.size()
                                                                        ? o.failing_samples[f]
                                                                        : std::string());
                }
                // Failed frames beyond those listed are only counted: 12 failed with 10 listed
                // appends " and 2 more".
                if (o.failed > o.failing_frames.size()) {
                    detail +=
                        " and " + std::to_string(o.failed - o.failing_frames.size()) + " more";
                }
                detail += "\npassed " + std::to_string(output_passed_frames(run, k)) + ", failed " +
                          std::to_string(o.failed) + ", passed in the second round " +
                          std::to_string(o.second_round_passed) + "\n";
                // Each kept dump adds a line naming its frame and sample, followed by the command
                // that kra_diff_command builds for it.
                for (const KeptDump& kept : o.kept) {
                    detail += "kept frame " + frame_and_sample(kept.frame, kept.sample) + ": " +
                              kra_diff_command(kept, o.index) + "\n";
                }
                failure.append_child(pugi::node_pcdata)
                    .set_value(clean_text(detail, TextKeeps::Newlines).c_str());
            }
        }
        for (const CriterionResult& r : criteria) {
            pugi::xml_node c = suite.append_child("testcase");
            set(c, "name", r.name);
            set(c, "classname", classname);
            set(c, "time", "0");
            // A criterion that does not hold fails. Its type is "not measured" when it had no
            // measurement and its group otherwise, and its expression becomes the failure body. A
            // criterion that holds shows its message as system-out.
            if (!r.held) {
                ++failures;
                pugi::xml_node failure = c.append_child("failure");
                set(failure, "message", r.message);
                set(failure, "type", !r.measured ? "not measured" : r.group);
                failure.append_child(pugi::node_pcdata).set_value(clean_text(r.expression).c_str());
            } else {
                c.append_child("system-out")
                    .append_child(pugi::node_pcdata)
                    .set_value(clean_text(r.message).c_str());
            }
        }
        // The count attributes are added after the children are built, because failures and
        // skipped are only known once every case exists.
        suite.append_attribute("tests").set_value(static_cast<unsigned long long>(tests));
        suite.append_attribute("failures").set_value(static_cast<unsigned long long>(failures));
        suite.append_attribute("errors").set_value(0);
        suite.append_attribute("skipped").set_value(static_cast<unsigned long long>(skipped));
        set(suite, "time", seconds(duration));
        // The timestamp attribute is left out when iso_time returns an empty string.
        const std::string timestamp = iso_time(run.start_stamp);
        if (!timestamp.empty()) {
            set(suite, "timestamp", timestamp);
        }
        all_tests += tests;
        all_failures += failures;
        all_skipped += skipped;
        all_time += duration;
    }
    suites.append_attribute("tests").set_value(static_cast<unsigned long long>(all_tests));
    suites.append_attribute("failures").set_value(static_cast<unsigned long long>(all_failures));
    suites.append_attribute("errors").set_value(0);
    suites.append_attribute("skipped").set_value(static_cast<unsigned long long>(all_skipped));
    set(suites, "time", seconds(all_time));
    // Saves the document as UTF-8 with two-space indentation; the declaration node built first
    // opens the output.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
}

}  // namespace kra_report

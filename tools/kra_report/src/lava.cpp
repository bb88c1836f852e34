/*
 * Writes a Report as LAVA_SIGNAL_TESTCASE lines, one per case, each ending in ">\n". For each run,
 * named by run_ids, it signals the run's verdict, its setup, each output, and the summary and log
 * figures as measurements. It then signals the accuracy counts, the quiet latency figures that
 * have units, and each criterion. Figures pass when present and are skipped when absent, so only
 * the verdict, setup, output, error-frame and criterion cases can fail.
 */
#include <string>
#include <utility>

#include "kra_report/report.h"

namespace kra_report {

namespace {

// The dataset's and the tolerances' counts as measurements, when the run had
// them; frames failed by a runtime error fail a case of their own.
void write_accuracy_cases(std::ostream& out, const Run& run, const std::string& id) {
    const std::pair<const char*, const char*> counts[] = {
        {"samples", "samples"}, {"failed_samples", "samples"}, {"within_tolerance", "checks"}};
    for (const auto& [key, units] : counts) {
        const std::string value = summary_extra(run, key);
        // Only non-empty, all-digit values become measurements: a count such as "40" is written,
        // and a value with any other character is left out.
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << "_" << key
                << " RESULT=pass MEASUREMENT=" << value << " UNITS=" << units << ">\n";
        }
    }
    // Error frames get a case of their own, which always fails when present.
    if (run.error_frames > 0) {
        out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id
            << "_error_frames RESULT=fail MEASUREMENT=" << run.error_frames << " UNITS=frames>\n";
    }
}

}  // namespace

void write_lava(std::ostream& out, const Report& report) {
    const std::vector<std::string> ids = run_ids(report.runs);
    // Starts a case line without closing it, so callers can add MEASUREMENT and UNITS before the
    // closing ">".
    const auto signal = [&](const std::string& id, const char* result) {
        out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << " RESULT=" << result;
    };
    // A figure passes when it exists: the run's verdict has its own case.
    const auto measurement = [&](const std::string& id, const std::string& value,
                                 const char* units) {
        if (value.empty()) {
            signal(id, "skip");
            out << ">\n";
        } else {
            signal(id, "pass");
            out << " MEASUREMENT=" << value << " UNITS=" << units << ">\n";
        }
    };
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        const std::string& id = ids[i];
        // Any verdict other than Pass, None included, makes the run's own case fail.
        signal(id, run.verdict() == Verdict::Pass ? "pass" : "fail");
        out << ">\n";
        // The setup case uses the same test as the JUnit run case, run_case_failed, without asking
        // for its message.
        signal(id + "_setup", run.run_case_failed(nullptr) ? "fail" : "pass");
        out << ">\n";
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            const Verdict v = output_case(run, k);
            signal(id + "_output" + std::to_string(run.outputs[k].index),
                   v == Verdict::Fail   ? "fail"
                   : v == Verdict::Pass ? "pass"
                                        : "skip");
            out << ">\n";
        }
        // The summary's figures use the bare names, and the log's figures get a _log infix, as in
        // id_log_frames_per_s.
        const std::pair<const char*, Figures> sets[] = {{"", run.figures()},
                                                        {"_log", run.log_figures()}};
        for (const auto& [prefix, f] : sets) {
            measurement(id + prefix + "_frames_per_s",
                        f.frames_per_s >= 0 ? format_fixed(f.frames_per_s, 1) : "", "fps");
            measurement(id + prefix + "_infer_us_p50",
                        f.infer_us_p50 >= 0 ? std::to_string(f.infer_us_p50) : "", "us");
            measurement(id + prefix + "_infer_us_p99",
                        f.infer_us_p99 >= 0 ? std::to_string(f.infer_us_p99) : "", "us");
        }
        write_accuracy_cases(out, run, id);
        for (const NamedFigure& figure : quiet_latency_figures(run)) {
            // Quiet latency figures without units are left out here, although the JUnit report
            // writes them all.
            if (!figure.units.empty()) {
                measurement(id + "_" + figure.name, figure.value, figure.units.c_str());
            }
        }
        // A criterion fails its own case; its value is the measurement.
        for (const JudgedResult& r : report.criteria_of(i)) {
            signal(id + "_" + r.name, r.held ? "pass" : "fail");
            // A criterion without a measurement signals only pass or fail, with no MEASUREMENT.
            if (r.measured) {
                out << " MEASUREMENT=" << r.value << " UNITS=" << r.units;
            }
            out << ">\n";
        }
    }
}

}  // namespace kra_report

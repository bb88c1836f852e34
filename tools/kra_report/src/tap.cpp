#include "report.h"

namespace kra_report {

namespace {

// A test point's description: '#' would start a directive, '\' escapes it.
std::string description(const std::string& text) {
    std::string out;
    for (char c : clean_text(text)) {
        if (c == '#' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A YAML double-quoted scalar.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : clean_text(text)) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c == '\t' ? ' ' : c;
    }
    return out + "\"";
}

}  // namespace

void write_tap(std::ostream& out, const Report& report) {
    size_t points = 0;
    for (const Run& run : report.runs) {
        points += 1 + run.outputs.size();
    }
    out << "TAP version 13\n1.." << points << "\n";
    size_t n = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        const std::string title = run_title(run, i);
        std::string why;
        const bool run_failed = run.run_case_failed(&why);
        out << (run_failed ? "not ok " : "ok ") << ++n << " - " << description(title + " run")
            << "\n";
        if (run_failed) {
            out << "  ---\n  message: " << quoted(why) << "\n  verdict: " << run.verdict_text()
                << "\n  stopped_by: " << quoted(run.stopped_by) << "\n";
            if (!run.errors.empty()) {
                out << "  errors:\n";
                for (const Note& error : run.errors) {
                    out << "    - " << quoted(error.where + ": " + error.text) << "\n";
                }
            }
            out << "  ...\n";
        }
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            const OutputSummary& o = run.outputs[k];
            const std::string name = title + " output " + std::to_string(k);
            if (o.failed == 0) {
                out << "ok " << ++n << " - " << description(name)
                    << (o.passed == 0 ? " # SKIP not checked in any frame" : "") << "\n";
                continue;
            }
            out << "not ok " << ++n << " - " << description(name) << "\n";
            out << "  ---\n  message: " << quoted(output_failure_text(run, k)) << "\n";
            out << "  failed: " << o.failed << "\n  passed: " << o.passed << "\n";
            out << "  failing_frames:\n";
            for (uint64_t frame : o.failing_frames) {
                out << "    - " << frame << "\n";
            }
            out << "  more_failing_frames: " << (o.failed - o.failing_frames.size()) << "\n";
            out << "  first_failed_frame: " << o.first_failed_frame << "\n";
            out << "  first_failed_byte: "
                << (o.first_failed_byte >= 0 ? std::to_string(o.first_failed_byte) : "~") << "\n";
            out << "  ...\n";
        }
    }
}

void write_lava(std::ostream& out, const Report& report) {
    for (size_t i = 0; i < report.runs.size(); ++i) {
        const Run& run = report.runs[i];
        const std::string id = "run" + std::to_string(i + 1);
        const bool run_failed = run.run_case_failed(nullptr);
        out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id
            << " RESULT=" << (run_failed ? "fail" : "pass") << ">\n";
        for (size_t k = 0; k < run.outputs.size(); ++k) {
            const OutputSummary& o = run.outputs[k];
            out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << "_output" << k << " RESULT="
                << (o.failed > 0 ? "fail" : o.passed > 0 ? "pass" : "skip") << ">\n";
        }
        const char* result = run.verdict() == Verdict::Pass ? "pass" : "fail";
        if (run.frames_per_s >= 0) {
            out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << "_frames_per_s RESULT=" << result
                << " MEASUREMENT=" << format_fixed(run.frames_per_s, 1) << " UNITS=fps>\n";
        } else {
            out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << "_frames_per_s RESULT=skip>\n";
        }
        const std::pair<const char*, int64_t> figures[] = {{"p50", run.inference.p50},
                                                           {"p99", run.inference.p99}};
        for (const auto& [name, value] : figures) {
            out << "<LAVA_SIGNAL_TESTCASE TEST_CASE_ID=" << id << "_infer_us_" << name;
            if (run.inference.count > 0) {
                out << " RESULT=" << result << " MEASUREMENT=" << value << " UNITS=us>\n";
            } else {
                out << " RESULT=skip>\n";
            }
        }
    }
}

}  // namespace kra_report

// Fuzzes kra_report's reading of a log (record parser, run assembly,
// statistics) and its JSON, JUnit, TAP and text writers. The same bytes are read
// twice, through the block reader keeping frame rows and line by line
// streaming, and both must count the same; the documents must parse back, the
// TAP with as many tests as it plans, and the text must carry no control byte.
// A run passes only from records kra_test could have written.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kra_report/reader.h"
#include "kra_report/record.h"
#include "kra_report/report.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_stats(const kra_report::StatSummary& s) {
    if (s.count == 0) {
        return;
    }
    require(s.min >= 0 && s.min <= s.p50 && s.p50 <= s.p90 && s.p90 <= s.p99 && s.p99 <= s.p999 &&
            s.p999 <= s.max);
    require(std::isfinite(s.mean) && s.mean >= static_cast<double>(s.min) - 1e-6 &&
            s.mean <= static_cast<double>(s.max) + 1e-6);
}

void check_run(const kra_report::Run& run) {
    require(run.passed + run.failed + run.unchecked == run.frames_run);
    require(run.second_round_passed <= run.passed);
    if (!run.summary) {
        require(run.verdict() == kra_report::Verdict::None);
    }
    if (run.verdict() == kra_report::Verdict::Pass) {
        require(run.failed == 0 && run.summary.has_value());
    }
    require(run.errors.size() <= kra_report::Run::kNotesKept &&
            run.notes.size() <= kra_report::Run::kNotesKept);
    require(run.outputs.size() <= 4096);
    for (const kra_report::OutputSummary& o : run.outputs) {
        require(o.passed + o.failed + o.unchecked <= run.passed + run.failed);
        require(o.failing_frames.size() <= kra_report::Run::kFailingFramesKept);
        require(o.failing_frames.size() <= o.failed);
    }
    check_stats(run.period);
    check_stats(run.inference);
    check_stats(run.verdict_time);
    // A --quiet run's counts are its summary's: its rows are the frames it wrote.
    if (run.frames_kept && run.per_frame_figures) {
        require(run.frames.size() == run.frames_run);
    }
    if (run.verdict() == kra_report::Verdict::Pass) {
        require(run.counts_agree);
    }
}

// A PASS only from a log kra_test could have written: set-up, release and
// summary records there, the summary consistent with itself, and one start
// (a second kra_init_context on the thread begins another run).
void check_pass_written(const kra_report::Run& run, const std::vector<std::string_view>& lines) {
    namespace field = kra_records::field;
    if (run.verdict() != kra_report::Verdict::Pass) {
        return;
    }
    require(run.context_opened && run.model_loaded && run.released && run.not_written.empty());
    const kra_report::SummaryRecord& s = *run.summary;
    require(s.text(field::kResult) == "PASS");
    const std::string* stopped = s.value(field::kStoppedBy);
    require(stopped == nullptr || *stopped == "none");
    if (s.value(field::kPlanned) != nullptr) {
        require(s.count(field::kPlanned).has_value() &&
                s.count(field::kPlanned) == s.count(field::kFrames));
    }
    require(s.count(field::kFailed).value_or(0) == 0);
    if (s.value(field::kRuntimeErrors) != nullptr) {
        require(s.count(field::kRuntimeErrors) == run.nonfatal_errors);
    }
    const std::string* released = s.value(field::kReleased);
    require(released == nullptr || *released == "yes");

    // "fuzz:N": the run's records lie on lines first..last of its thread.
    const auto line_of = [](const std::string& where) {
        return std::strtoull(where.c_str() + where.rfind(':') + 1, nullptr, 10);
    };
    const uint64_t first = line_of(run.source), last = line_of(run.last_source);
    require(first >= 1 && first <= last && last <= lines.size());
    kra_report::Record record;
    uint64_t starts = 0;
    for (uint64_t n = first; n <= last; ++n) {
        if (kra_report::parse_record(lines[n - 1], record) && record.tid == run.tid &&
            record.message.rfind("kra_init_context", 0) == 0) {
            ++starts;
        }
    }
    require(starts == 1);
}

bool same_counts(const kra_report::Run& a, const kra_report::Run& b) {
    return a.frames_run == b.frames_run && a.passed == b.passed && a.failed == b.failed &&
           a.unchecked == b.unchecked && a.verdict() == b.verdict() && a.tid == b.tid &&
           a.outputs.size() == b.outputs.size() && a.first_failed_frame == b.first_failed_frame &&
           a.first_failed_byte == b.first_failed_byte && a.period.count == b.period.count &&
           a.inference.min == b.inference.min && a.inference.max == b.inference.max;
}

// The TAP stream as a harness reads it: version line, plan, then test lines
// numbered 1.. in order, each YAML block between "  ---" and "  ..." with no
// line of its own at the left margin, and as many tests as planned.
bool tap_points_as_planned(const std::string& tap) {
    std::istringstream lines(tap);
    std::string line;
    if (!std::getline(lines, line) || line != "TAP version 13" || !std::getline(lines, line) ||
        line.rfind("1..", 0) != 0) {
        return false;
    }
    const unsigned long long planned = std::stoull(line.substr(3));
    unsigned long long n = 0;
    bool in_yaml = false;
    while (std::getline(lines, line)) {
        if (in_yaml) {
            if (line.rfind("  ", 0) != 0) {
                return false;
            }
            in_yaml = line != "  ...";
            continue;
        }
        if (line == "  ---") {
            in_yaml = true;
            continue;
        }
        const std::string number = std::to_string(n + 1) + " - ";
        if (line.rfind("ok " + number, 0) != 0 && line.rfind("not ok " + number, 0) != 0) {
            return false;
        }
        ++n;
    }
    return !in_yaml && n == planned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Every record the parser accepts is a line with its message at the end.
    kra_report::Record record;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (kra_report::parse_record(line, record)) {
            require(static_cast<unsigned>(record.level) <= 3);
            require(record.message.data() >= line.data() &&
                    record.message.data() + record.message.size() <= line.data() + line.size());
        }
        start = end + 1;
    }

    // Through the block reader, keeping the frame rows.
    const int fd = ::memfd_create("log", MFD_CLOEXEC);
    require(fd >= 0);
    require(::write(fd, data, size) == static_cast<ssize_t>(size));
    require(::lseek(fd, 0, SEEK_SET) == 0);
    kra_report::RunAssembler kept(true);
    std::string error;
    require(kra_report::read_log_fd(fd, "fuzz", kept, &error));
    ::close(fd);
    kra_report::Report report;
    report.inputs = {"fuzz"};
    report.totals = kept.totals();
    report.runs = kept.finish();
    require(report.totals.records + report.totals.foreign_lines == report.totals.lines);

    // Line by line, streaming.
    kra_report::RunAssembler streamed(false);
    streamed.begin_file("fuzz");
    std::vector<std::string_view> lines;
    start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        streamed.line(lines.back());
        start = end + 1;
    }
    const std::vector<kra_report::Run> runs = streamed.finish();
    for (const kra_report::Run& run : runs) {
        check_pass_written(run, lines);
    }
    require(runs.size() == report.runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        check_run(runs[i]);
        check_run(report.runs[i]);
        require(same_counts(runs[i], report.runs[i]));
    }

    std::ostringstream json, junit, tap, summary;
    kra_report::write_json(json, report, true);
    const nlohmann::json parsed = nlohmann::json::parse(json.str());
    require(parsed["runs"].size() == report.runs.size());
    kra_report::write_junit(junit, report);
    pugi::xml_document doc;
    require(static_cast<bool>(doc.load_string(junit.str().c_str())));
    kra_report::write_tap(tap, report);
    require(tap_points_as_planned(tap.str()));
    kra_report::write_text(summary, report);
    // The console summary forges no LAVA signal and carries no control byte.
    const std::string printed = summary.str();
    require(printed.find("<LAVA_SIGNAL") == std::string::npos);
    for (char c : printed) {
        require(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t');
    }
    return 0;
}

// The runs found in a log: what each reported, frame by frame, folded into
// counts and latency figures as the records stream past.
#ifndef KRA_REPORT_RUN_H
#define KRA_REPORT_RUN_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record.h"
#include "stats.h"

namespace kra_report {

enum class Verdict : uint8_t { None = 0, Pass = 1, Fail = 2 };
const char* verdict_name(Verdict verdict);

// -1 where a time is unknown (no such record, or a time stamp went back).
struct FrameRow {
    uint64_t frame = 0;
    int64_t period_us = -1;
    int64_t inference_us = -1;
    int64_t verdict_us = -1;
    Verdict verdict = Verdict::None;
    bool second_round = false;
    uint32_t first_output = 0;  // into Run::frame_outputs
    uint32_t output_count = 0;
};

struct OutputSummary {
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t second_round_passed = 0;
    uint64_t unchecked = 0;  // frames checked but this output got no verdict
    std::vector<uint64_t> failing_frames;  // the first kFailingFramesKept
    int64_t first_failed_frame = -1;
    int64_t first_failed_byte = -1;  // -1: failed without comparing bytes
};

struct Note {
    std::string where;  // "file:line"
    std::string text;
};

struct Run {
    static constexpr size_t kFailingFramesKept = 20;
    static constexpr size_t kNotesKept = 20;

    std::string source;      // "file:line" of the first record
    std::string last_source;
    int64_t tid = 0;
    std::string start_stamp, end_stamp;
    int64_t start_us = 0, end_us = 0;  // first and last record

    std::string model, umd_version, kmd_version, build_version;
    int64_t planned = -1;  // "frame count is" record; -1 when never reached

    uint64_t frames_run = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t unchecked = 0;
    uint64_t second_round_passed = 0;
    int64_t first_failed_frame = -1;
    int64_t first_failed_output = -1;
    int64_t first_failed_byte = -1;

    // kra_test's own closing record, in its order; empty when there is none.
    bool has_summary = false;
    std::vector<std::pair<std::string, std::string>> summary;
    std::string summary_value(const std::string& key) const;

    std::string stopped_by;  // from the summary, else what the records show
    uint64_t error_records = 0;     // Err records other than the check's own
    std::vector<Note> errors;       // the first kNotesKept of them
    uint64_t nonfatal_errors = 0;   // config, clean, unload: the run went on
    bool released = false;          // "kra_deinit_ctx success" seen
    uint64_t clock_backwards = 0;
    std::vector<Note> notes;        // the first kNotesKept

    std::vector<OutputSummary> outputs;

    StatSummary period, inference, verdict_time;
    double frames_per_s = -1;  // from the mean frame period; -1 without one

    bool frames_kept = false;
    std::vector<FrameRow> frames;
    std::vector<Verdict> frame_outputs;

    Verdict verdict() const;   // None means incomplete
    const char* verdict_text() const;  // "pass", "fail", "incomplete"
    // Failed for a reason other than output checks: setup, a stop, a cut.
    bool run_case_failed(std::string* why) const;
};

struct InputTotals {
    uint64_t lines = 0;
    uint64_t records = 0;
    uint64_t foreign_lines = 0;
    uint64_t long_lines = 0;  // cut at the line limit, counted as foreign
};

// Feeds lines in order, across any number of files; finish() closes the
// runs still open (incomplete) and hands back every run in order of start.
class RunAssembler {
public:
    explicit RunAssembler(bool keep_frames);
    ~RunAssembler();
    RunAssembler(const RunAssembler&) = delete;
    RunAssembler& operator=(const RunAssembler&) = delete;

    void begin_file(const std::string& name);
    void line(std::string_view text);
    void long_line();  // a line longer than the reader keeps, skipped
    std::vector<Run> finish();
    const InputTotals& totals() const { return totals_; }

    struct Open;  // a run still being read

private:
    void record(const Record& rec);
    void close(std::unique_ptr<Open> open);
    std::string where() const;

    bool keep_frames_;
    std::string file_;
    std::vector<std::string> files_;  // every name so far, for runs that span files
    uint64_t line_no_ = 0;
    InputTotals totals_;
    uint64_t next_order_ = 0;
    std::map<int64_t, std::unique_ptr<Open>> open_;
    std::vector<std::pair<uint64_t, Run>> done_;
};

}  // namespace kra_report

#endif  // KRA_REPORT_RUN_H

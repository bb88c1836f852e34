// The runs found in a log: what each reported, frame by frame, folded into
// counts and latency figures as the records stream past.
#ifndef KRA_REPORT_ASSEMBLE_H
#define KRA_REPORT_ASSEMBLE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kra_records/catalogue.h"
#include "kra_report/record.h"
#include "kra_report/stats.h"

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

// An output of a failed frame that kra_test kept ("Kept output tensor ...").
struct KeptDump {
    uint64_t frame = 0;
    std::string path;
    std::string golden;  // empty: the record did not name it
    std::string check;   // the output's --match ("DTYPE:atol=..."); empty: exact
    std::string sample;  // the --dataset sample the frame ran; empty: none named
};

// A frame that failed by a runtime error the run rode through (--max-errors).
struct ErrorFrame {
    uint64_t frame = 0;
    std::string sample;  // empty: none named
};

struct OutputSummary {
    uint64_t index = 0;  // the output's number in the model, from 0
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t second_round_passed = 0;
    uint64_t unchecked = 0;                // frames checked but this output got no verdict
    std::vector<uint64_t> failing_frames;  // the first kFailingFramesKept
    // The sample each of failing_frames ran, beside it; empty names without a dataset.
    std::vector<std::string> failing_samples;
    std::optional<uint64_t> first_failed_frame;
    int64_t first_failed_byte = -1;  // -1: failed without comparing bytes
    std::vector<KeptDump> kept;      // the first kFailingFramesKept
    std::string check;               // "Output J check: RULE"; empty: none given
};

struct Note {
    std::string where;  // "file:line"
    std::string text;
};

// kra_test's closing record: its fields as written, in their order, each
// field of kra_records::kSummaryFields read back typed through its place
// there (kra_records::field::k...). A field the record lacks, or whose
// value is "none", has no count or decimal.
struct SummaryRecord {
    std::vector<std::pair<std::string, std::string>> fields;
    // Per catalogue field, its place in fields (the last one written); -1: absent.
    std::array<int32_t, kra_records::kSummaryFieldCount> at{};

    const std::string* value(size_t field) const;  // null when absent
    std::string text(size_t field) const;          // empty when absent
    std::optional<uint64_t> count(size_t field) const;
    std::optional<double> decimal(size_t field) const;
    // A --quiet run: passing frames wrote no records.
    bool quiet() const;
};
// The text after "Summary: ".
SummaryRecord parse_summary(std::string_view text);

// A "Progress:" record of a long run.
struct ProgressRecord {
    uint64_t frames = 0, passed = 0, failed = 0;
    double elapsed_s = 0, frames_per_s = 0;
};

// The frames between two progress records, as kra_test timed them.
struct ProgressInterval {
    double elapsed_s = 0;  // at the record ending the interval
    uint64_t frames_done = 0;
    uint64_t frames = 0;
    uint64_t p50 = 0, p99 = 0, max = 0;  // microseconds of inference
};

// The "Latency:" record of a run whose passing frames write no records.
struct LatencyRecord {
    uint64_t frames = 0, min = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0, p999 = 0, max = 0;
    uint64_t max_frame = 0, mean = 0;
};

struct SlowFrame {
    uint64_t frame = 0;
    uint64_t us = 0;
};

// Where a run's inference figures (Run::inference) come from.
enum class LatencySource : uint8_t {
    Frames,   // the frames' own records
    Records,  // kra_test's latency records, the passing frames having written none
    Summary,  // the summary alone
};

// The run's frames per second and inference percentiles; -1 where unknown.
struct Figures {
    bool from_summary = false;  // kra_test's own timing, else the log's time stamps
    double frames_per_s = -1;
    int64_t infer_us_p50 = -1, infer_us_p99 = -1;
};

struct Run {
    static constexpr size_t kFailingFramesKept = 20;
    static constexpr size_t kNotesKept = 20;

    std::string source;  // "file:line" of the first record
    std::string last_source;
    int64_t tid = 0;
    std::string start_stamp, end_stamp;
    int64_t start_us = 0, end_us = 0;  // first and last record

    std::string model, umd_version, kmd_version, build_version;
    std::optional<uint64_t> planned;  // "frame count is" record; unset when never reached

    uint64_t frames_run = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t unchecked = 0;
    uint64_t second_round_passed = 0;
    std::optional<uint64_t> first_failed_frame;  // frame numbers are unsigned, up to 2^64-1
    int64_t first_failed_output = -1;
    int64_t first_failed_byte = -1;

    // kra_test's own closing record; unset when there is none.
    std::optional<SummaryRecord> summary;
    // The summary and the records agree on the frames (see RunAssembler::close).
    bool counts_agree = false;
    // Per-frame figures from the records (a --quiet run has none to give).
    bool per_frame_figures = true;

    std::optional<uint64_t> warmup_frames;  // "Warm-up done:" record
    std::optional<double> warmup_s;
    uint64_t progress_records = 0;
    std::optional<ProgressRecord> last_progress;
    // Every progress record's interval figures, in order.
    std::vector<ProgressInterval> intervals;

    LatencySource latency_source = LatencySource::Frames;
    std::optional<LatencyRecord> latency;  // "Latency:" record
    std::vector<SlowFrame> slowest;        // "Slowest frames:", slowest first
    // "Latency histogram:" records merged: ascending, one entry per bucket.
    std::vector<LatencyBucket> latency_buckets;
    std::vector<Note> stop_records;  // the first Err record of each kind of stop

    std::string stopped_by;                    // from the summary, else what the records show
    uint64_t error_records = 0;                // Err records other than the check's own
    std::vector<Note> errors;                  // the first kNotesKept of them
    uint64_t nonfatal_errors = 0;              // config, clean, unload: the run went on
    uint64_t error_frames = 0;                 // frames failed by a runtime error (--max-errors)
    std::vector<ErrorFrame> error_frame_list;  // the first kFailingFramesKept of them
    // Samples of a --dataset run whose frames failed a check or by an error,
    // each once, in order of first failure: the first kFailingFramesKept.
    std::vector<std::string> failed_sample_names;
    bool released = false;        // "kra_deinit_ctx success" seen
    bool context_opened = false;  // "kra_init_context success" seen
    bool model_loaded = false;    // "kra_load_graph_helper success" seen
    // Why kra_test could not have written this run's records as they stand
    // (set-up or release missing, a summary at odds with itself); empty: no
    // such fault. A PASS with one is reported as fail.
    std::string not_written;
    uint64_t clock_backwards = 0;
    std::vector<Note> notes;  // the first kNotesKept

    // One per output a record named, in order of index: a sparse table.
    std::vector<OutputSummary> outputs;

    StatSummary period, inference, verdict_time;
    double frames_per_s = -1;  // from the mean frame period; -1 without one

    bool frames_kept = false;
    std::vector<FrameRow> frames;
    std::vector<Verdict> frame_outputs;

    // What the run publishes: the summary's figures when it has them.
    Figures figures() const;
    Figures log_figures() const;  // from the records' time stamps
    // The Err record that ended the run, when one did and it was seen.
    const Note* stop_record() const;

    Verdict verdict() const;           // None means incomplete
    const char* verdict_text() const;  // "pass", "fail", "incomplete"
    // Failed for a reason other than output checks: setup, a stop, a cut.
    bool run_case_failed(std::string* why) const;
};

// "2 frames failed by a runtime error (frames 3, 7 (sample b)), apart from
// the frames that failed their check"; empty when none did.
std::string error_frames_text(const Run& run);
// "7 (sample b)", or "7" when no sample is named.
std::string frame_and_sample(uint64_t frame, const std::string& sample);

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
    std::string where() const;  // "file:line" of the line being read
    // Called with each run as it closes, and its place in the order of
    // start; false keeps it out of finish(). A reader that needs a few
    // figures of many runs takes them here instead of holding every run.
    using CloseHook = std::function<bool(uint64_t order, Run& run)>;
    void on_close(CloseHook hook) { on_close_ = std::move(hook); }

    struct Open;  // a run still being read

private:
    void record(const Record& rec);
    void close(std::unique_ptr<Open> open);

    bool keep_frames_;
    std::string file_;
    std::vector<std::string> files_;  // every name so far, for runs that span files
    uint64_t line_no_ = 0;
    InputTotals totals_;
    uint64_t next_order_ = 0;
    std::map<int64_t, std::unique_ptr<Open>> open_;
    std::vector<std::pair<uint64_t, Run>> done_;
    CloseHook on_close_;
};

}  // namespace kra_report

#endif  // KRA_REPORT_ASSEMBLE_H

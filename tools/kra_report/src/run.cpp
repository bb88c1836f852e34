/*
 * Builds Runs out of parsed records, keeping one open run per thread id. Between "Frame #" records
 * it tracks each frame's timings and the per-output verdicts of up to two check rounds; it also
 * collects errors, stop reasons and the closing Summary. A run closes on its Summary, when an init
 * record starts again on a thread whose open run has already seen one, or in finish(). close
 * derives statistics, the stop kind and whether the summary's counts agree with the records, and
 * Run's verdict methods judge from those fields. begin_file must come before a file's lines, and
 * finish() comes last, returning runs in the order they were opened.
 */
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kra_report {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A whole unsigned decimal number.
bool to_u64(std::string_view text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    // from_chars accepts no sign or leading space and reports overflow as an error, so only a
    // whole in-range number passes.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "(a/b)" at the end of the text, as the check and fetch records end.
bool trailing_pair(std::string_view text, uint64_t& a, uint64_t& b) {
    // Example: "get output tensor x (2/4)" gives a = 2 and b = 4. The last '(' and the last '/'
    // are used, and the slash must come after the parenthesis.
    if (text.empty() || text.back() != ')') {
        return false;
    }
    const size_t open = text.rfind('(');
    const size_t slash = text.rfind('/');
    if (open == std::string_view::npos || slash == std::string_view::npos || slash < open) {
        return false;
    }
    return to_u64(text.substr(open + 1, slash - open - 1), a) &&
           to_u64(text.substr(slash + 1, text.size() - slash - 2), b);
}

// Runtime calls whose failure ends the run, by the first word of their record.
constexpr std::string_view kFatalCalls[] = {
    "kra_init_context",     "kra_ioctl",       "kra_load_graph_helper", "kra_get_tensor_count",
    "kra_get_tensor_descriptor", "kra_create_job", "kra_load_tensor",   "kra_finish_job",
    "kra_get_tensor"};
// Err records from these calls count as errors the run goes on after, and never give a stop kind.
constexpr std::string_view kGoingOnCalls[] = {"kra_config_job", "kra_clean_job",
                                              "kra_unload_graph"};

// What an Err record's failure ends the run as, in the words of kra_test's
// stopped_by; empty for a failure the run goes on after.
std::string stop_kind_of(std::string_view msg) {
    // Fixed messages are tried first. Then the text before the first ": " must equal one of
    // kFatalCalls exactly, so "kra_ioctl: x" is a stop and "kra_ioctlx: y" is not.
    if (msg == "invalid command line options/args") {
        return "command_line";
    }
    if (starts_with(msg, "input file ") && msg.find(" < input tensor ") != std::string_view::npos) {
        return "input_file";
    }
    if (starts_with(msg, "output buffer allocation failed")) {
        return "output_buffer";
    }
    if (starts_with(msg, "Failed to dump file ")) {
        return "dump_file";
    }
    if (starts_with(msg, "dump file ") && msg.find(" is the same file as ") != std::string_view::npos) {
        return "dump_same_file";
    }
    const size_t colon = msg.find(": ");
    const std::string_view word = colon == std::string_view::npos ? std::string_view() : msg.substr(0, colon);
    for (std::string_view call : kFatalCalls) {
        if (word == call) {
            return std::string(call);
        }
    }
    return "";
}

// Marks an unknown time, interval or byte position; real values are never negative.
constexpr int64_t kUnknown = -1;
// Outputs beyond this are not believed: a damaged count must not allocate.
constexpr uint64_t kMaxOutputs = 4096;

}  // namespace

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::None: break;
    }
    return "none";
}

// The first field with this key wins. An absent key and an empty value both give "".
std::string Run::summary_value(const std::string& key) const {
    for (const auto& [name, value] : summary) {
        if (name == key) {
            return value;
        }
    }
    return "";
}

namespace {

// The copy gives strtod a terminated string. Partial parses, out-of-range values and inf or nan
// are rejected.
bool to_double(std::string_view text, double& value) {
    if (text.empty()) {
        return false;
    }
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(value);
}

}  // namespace

// Each field is matched against three tables of member pointers. A value that fails to parse
// leaves that member as it was, a repeated key with a valid value overwrites the earlier one, and
// unknown keys are ignored.
SummaryRecord parse_summary(const std::vector<std::pair<std::string, std::string>>& fields) {
    SummaryRecord s;
    const std::pair<const char*, std::optional<uint64_t> SummaryRecord::*> counts[] = {
        {"frames", &SummaryRecord::frames},
        {"planned", &SummaryRecord::planned},
        {"passed", &SummaryRecord::passed},
        {"failed", &SummaryRecord::failed},
        {"second_round_passed", &SummaryRecord::second_round_passed},
        {"first_failed_frame", &SummaryRecord::first_failed_frame},
        {"first_failed_output", &SummaryRecord::first_failed_output},
        {"first_failed_byte", &SummaryRecord::first_failed_byte},
        {"runtime_errors", &SummaryRecord::runtime_errors},
        {"infer_us_p50", &SummaryRecord::infer_us_p50},
        {"infer_us_p99", &SummaryRecord::infer_us_p99},
        {"infer_us_max", &SummaryRecord::infer_us_max},
        {"warmup", &SummaryRecord::warmup},
        {"kept", &SummaryRecord::kept},
        {"infer_us_min", &SummaryRecord::infer_us_min},
        {"infer_us_mean", &SummaryRecord::infer_us_mean},
    };
    const std::pair<const char*, std::optional<double> SummaryRecord::*> decimals[] = {
        {"elapsed_s", &SummaryRecord::elapsed_s}, {"frames_per_s", &SummaryRecord::frames_per_s}};
    const std::pair<const char*, std::string SummaryRecord::*> texts[] = {
        {"result", &SummaryRecord::result},
        {"stopped_by", &SummaryRecord::stopped_by},
        {"dumps", &SummaryRecord::dumps},
        {"records", &SummaryRecord::records}};
    for (const auto& [key, value] : fields) {
        for (const auto& [name, member] : counts) {
            uint64_t v = 0;
            if (key == name && to_u64(value, v)) {
                s.*member = v;
            }
        }
        for (const auto& [name, member] : decimals) {
            double v = 0;
            if (key == name && to_double(value, v)) {
                s.*member = v;
            }
        }
        for (const auto& [name, member] : texts) {
            if (key == name) {
                s.*member = value;
            }
        }
    }
    return s;
}

// Figures from the log's own time stamps. p50 and p99 are set only when some inference interval
// was measured.
Figures Run::log_figures() const {
    Figures f;
    f.frames_per_s = frames_per_s;
    if (inference.count > 0) {
        f.infer_us_p50 = inference.p50;
        f.infer_us_p99 = inference.p99;
    }
    return f;
}

// The summary's figures are used only when it carries frames_per_s; otherwise the log's figures
// stand in.
Figures Run::figures() const {
    // A summary without figures (not kra_test's whole record) gives none.
    if (!has_summary || !summary_record.frames_per_s) {
        return log_figures();
    }
    // kra_test timed the inference itself; the log's stamps add the records' own cost.
    Figures f;
    f.from_summary = true;
    const SummaryRecord& s = summary_record;
    // frames_per_s is taken only when the summary counts more than zero frames.
    if (s.frames_per_s && s.frames.value_or(0) > 0) {
        f.frames_per_s = *s.frames_per_s;
    }
    // An absent percentile becomes -1, and a value above INT64_MAX is clamped to it.
    const auto as_figure = [](const std::optional<uint64_t>& v) {
        return v ? static_cast<int64_t>(std::min<uint64_t>(*v, INT64_MAX)) : int64_t{-1};
    };
    f.infer_us_p50 = as_figure(s.infer_us_p50);
    f.infer_us_p99 = as_figure(s.infer_us_p99);
    return f;
}

// The first kept stop record whose kind equals stopped_by. It is null when the kind never came
// from an Err record kept here, as with "second_round".
const Note* Run::stop_record() const {
    for (const Note& note : stop_records) {
        if (stop_kind_of(note.text) == stopped_by) {
            return &note;
        }
    }
    return nullptr;
}

// Pass needs all three: the summary's result "PASS", no frame failed in the records, and counts
// that agree.
Verdict Run::verdict() const {
    if (!has_summary) {
        return Verdict::None;
    }
    return summary_value("result") == "PASS" && failed == 0 && counts_agree ? Verdict::Pass
                                                                            : Verdict::Fail;
}

// The same judgement as verdict(), but a run without a summary reads "incomplete".
const char* Run::verdict_text() const {
    switch (verdict()) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::None: break;
    }
    return "incomplete";
}

// Judges the run as a whole, in the order shown: missing summary, stop, disagreeing counts, then a
// FAIL with no failed check. Frames that merely failed their check (failed > 0) give no reason
// here and return false.
bool Run::run_case_failed(std::string* why) const {
    std::string reason;
    // "none" and "second_round" are not treated as stops.
    const bool stopped = !stopped_by.empty() && stopped_by != "none" && stopped_by != "second_round";
    if (!has_summary) {
        reason = "incomplete: no summary record, the log ends before the run does";
        if (stopped) {
            reason += "; stopped by " + stopped_by;
        }
    } else if (stopped) {
        reason = "stopped by " + stopped_by;
    } else if (!counts_agree) {
        reason = "the summary and the records disagree on the frames";
    } else if (verdict() == Verdict::Fail && failed == 0) {
        reason = "kra_test reports FAIL with no failed check";
    }
    if (reason.empty()) {
        return false;
    }
    // The record that stopped the run, not merely the first error: a run
    // goes on after some failures.
    if (stopped) {
        // Nothing is appended when no kept record has the stop's kind.
        if (const Note* record = stop_record()) {
            reason += " (" + record->text + ")";
        }
    } else if (!errors.empty()) {
        reason += " (" + errors.front().text + ")";
    }
    if (why != nullptr) {
        *why = reason;
    }
    return true;
}

struct RunAssembler::Open {
    // Opening sequence number; finish sorts by it.
    uint64_t order = 0;
    Run run;
    // last_line and last_file give the run's last_source when it closes.
    uint64_t last_line = 0;
    size_t last_file = 0;  // into files_
    StreamingStats period, inference, verdict_time;

    // The minimum value means no record has been seen yet, so the first record is never taken as a
    // step back.
    int64_t last_time = std::numeric_limits<int64_t>::min();
    uint64_t epoch = 0;  // counts backward steps of the clock
    bool seen_init = false;
    std::string derived_stop;

    bool in_frame = false;
    bool pending_error_frame = false;  // a runtime error in the frame, not yet known to be ridden through
    uint64_t frame_no = 0;
    int64_t t_frame = 0;
    uint64_t e_frame = 0;
    int64_t t_start_infer = 0;
    uint64_t e_start_infer = 0;
    int64_t t_infer_end = kUnknown;
    uint64_t e_infer_end = 0;
    int64_t t_verdict = kUnknown;
    uint64_t e_verdict = 0;
    bool frame_error = false;
    bool fetched = false;
    int round = 0;  // 0 first, 1 second
    struct Round {
        bool checked = false;
        bool broken = false;  // the check failed without a verdict for every output
        uint64_t verdicts = 0;
        // Byte position from an "error happen at" record, waiting for the next verdict line to
        // claim it.
        int64_t pending_byte = kUnknown;
        std::vector<Verdict> verdict;
        std::vector<int64_t> byte;
    } rounds[2];

    uint64_t output_count() const { return run.outputs.size(); }
    // Never shrinks, and never grows past kMaxOutputs, however large the announced count.
    void ensure_outputs(uint64_t n) {
        n = std::min(n, kMaxOutputs);
        if (n > run.outputs.size()) {
            run.outputs.resize(n);
        }
    }
};

RunAssembler::RunAssembler(bool keep_frames) : keep_frames_(keep_frames) {}
RunAssembler::~RunAssembler() = default;

// files_ keeps every name, so a run that spans files can name the file where it was last seen.
void RunAssembler::begin_file(const std::string& name) {
    file_ = name;
    files_.push_back(name);
    line_no_ = 0;
}

std::string RunAssembler::where() const { return file_ + ":" + std::to_string(line_no_); }

// A long line counts as a line and as a foreign line, and is never parsed.
void RunAssembler::long_line() {
    ++line_no_;
    ++totals_.lines;
    ++totals_.foreign_lines;
    ++totals_.long_lines;
}

// Lines that do not parse are only counted; they never reach record.
void RunAssembler::line(std::string_view text) {
    ++line_no_;
    ++totals_.lines;
    Record rec;
    if (!parse_record(text, rec)) {
        ++totals_.foreign_lines;
        return;
    }
    ++totals_.records;
    record(rec);
}

namespace {

// Notes beyond kNotesKept are dropped silently.
void add_note(Run& run, std::string where, std::string text) {
    if (run.notes.size() < Run::kNotesKept) {
        run.notes.push_back({std::move(where), std::move(text)});
    }
}

// An interval from a mark to now, or unknown when the clock stepped back in between.
int64_t interval(int64_t from, uint64_t from_epoch, int64_t to, uint64_t to_epoch) {
    if (from_epoch != to_epoch || to < from) {
        return kUnknown;
    }
    return to - from;
}

// An output's first differing byte in its frame's first round, where that
// round failed it too; else the byte of the round that decided.
int64_t first_round_byte(const RunAssembler::Open& o, uint64_t j, int64_t decided) {
    const RunAssembler::Open::Round& first = o.rounds[0];
    if (o.rounds[1].checked && j < first.verdict.size() && first.verdict[j] == Verdict::Fail) {
        return first.byte[j];
    }
    return decided;
}

// Ends the current frame; next_frame_time is the start of the next one, or
// kUnknown. normal: the run went on past it (not cut off by the log's end).
void end_frame(RunAssembler::Open& o, bool keep_frames, int64_t next_frame_time, uint64_t next_epoch,
               bool normal) {
    if (!o.in_frame) {
        return;
    }
    o.in_frame = false;
    Run& run = o.run;
    FrameRow row;
    row.frame = o.frame_no;
    if (next_frame_time != kUnknown) {
        row.period_us = interval(o.t_frame, o.e_frame, next_frame_time, next_epoch);
    }
    if (o.t_infer_end != kUnknown) {
        row.inference_us = interval(o.t_start_infer, o.e_start_infer, o.t_infer_end, o.e_infer_end);
        if (o.t_verdict != kUnknown) {
            row.verdict_us = interval(o.t_infer_end, o.e_infer_end, o.t_verdict, o.e_verdict);
        }
    }

    // The second round decides when it was checked, otherwise the first; -1 means no verdict line
    // and no broken check came at all.
    const int final_round = o.rounds[1].checked ? 1 : (o.rounds[0].checked ? 0 : -1);
    const uint64_t n = o.output_count();
    Verdict verdict = Verdict::None;
    if (final_round >= 0) {
        const RunAssembler::Open::Round& r = o.rounds[final_round];
        bool any_fail = r.broken;
        for (Verdict v : r.verdict) {
            any_fail = any_fail || v == Verdict::Fail;
        }
        if (any_fail) {
            verdict = Verdict::Fail;
        } else if (r.verdicts >= n) {
            verdict = Verdict::Pass;
        }
    } else if (normal && !o.frame_error && o.t_infer_end != kUnknown && !o.fetched && n == 0) {
        // No outputs: the check passes without a line.
        verdict = Verdict::Pass;
    }
    row.verdict = verdict;
    row.second_round = final_round == 1;

    const bool second = final_round == 1;
    if (verdict == Verdict::Pass) {
        ++run.passed;
        if (second) {
            ++run.second_round_passed;
        }
    } else if (verdict == Verdict::Fail) {
        ++run.failed;
    } else {
        ++run.unchecked;
    }

    // A row carries the outputs the frame's records gave a verdict, not every
    // output a count announced (one "(1/4096)" must not make 4096 per row).
    uint64_t seen = 0;
    if (final_round >= 0) {
        const RunAssembler::Open::Round& r = o.rounds[final_round];
        for (uint64_t j = 0; j < r.verdict.size() && j < n; ++j) {
            seen = r.verdict[j] != Verdict::None ? j + 1 : seen;
        }
    }
    // The row's outputs start at this index into frame_outputs.
    row.first_output = static_cast<uint32_t>(run.frame_outputs.size());
    row.output_count = keep_frames ? static_cast<uint32_t>(seen) : 0;
    for (uint64_t j = 0; j < n; ++j) {
        Verdict v = Verdict::None;
        int64_t byte = kUnknown;
        if (final_round >= 0) {
            const RunAssembler::Open::Round& r = o.rounds[final_round];
            if (j < r.verdict.size()) {
                v = r.verdict[j];
                byte = r.byte[j];
            }
        }
        if (keep_frames && j < seen) {
            run.frame_outputs.push_back(v);
        }
        if (verdict == Verdict::None) {
            continue;  // an unchecked frame says nothing about its outputs
        }
        // j < n = outputs.size(), so the entry exists.
        OutputSummary& out = run.outputs[j];
        if (v == Verdict::Pass) {
            ++out.passed;
            if (second && j < o.rounds[0].verdict.size() && o.rounds[0].verdict[j] == Verdict::Fail) {
                ++out.second_round_passed;
            }
        } else if (v == Verdict::Fail) {
            ++out.failed;
            if (out.failing_frames.size() < Run::kFailingFramesKept) {
                out.failing_frames.push_back(o.frame_no);
            }
            if (!out.first_failed_frame) {
                out.first_failed_frame = o.frame_no;
                out.first_failed_byte = first_round_byte(o, j, byte);
            }
        } else {
            ++out.unchecked;
        }
    }
    if (verdict == Verdict::Fail && !run.first_failed_frame) {
        // As kra_test's summary has it: the first failing output of the
        // frame's first round and its first differing byte (none when the
        // frame failed as a whole, e.g. output and descriptor counts disagree).
        run.first_failed_frame = o.frame_no;
        // The first round when it was checked, otherwise the round that decided, as in a second
        // round with no first-round verdict.
        const int first = o.rounds[0].checked ? 0 : final_round;
        const RunAssembler::Open::Round& r = o.rounds[first];
        for (size_t j = 0; j < r.verdict.size() && j < n; ++j) {
            if (r.verdict[j] == Verdict::Fail) {
                run.first_failed_output = static_cast<int64_t>(j);
                run.first_failed_byte = r.byte[j];
                break;
            }
        }
    }

    // The streaming statistics are fed whether or not frames are kept; close uses them only when
    // rows were not kept.
    if (row.period_us >= 0) {
        o.period.add(row.period_us);
    }
    if (row.inference_us >= 0) {
        o.inference.add(row.inference_us);
    }
    if (row.verdict_us >= 0) {
        o.verdict_time.add(row.verdict_us);
    }
    if (keep_frames) {
        run.frames.push_back(row);
    }
}

// Resets a round, keeping its vectors' storage: this runs once per frame.
void reset_round(RunAssembler::Open::Round& r, uint64_t outputs) {
    r.checked = false;
    r.broken = false;
    r.verdicts = 0;
    r.pending_byte = kUnknown;
    r.verdict.assign(outputs, Verdict::None);
    r.byte.assign(outputs, kUnknown);
}

void start_check_round(RunAssembler::Open& o, int round) {
    o.round = round;
    reset_round(o.rounds[round], o.output_count());
}

// The round being checked, sized for every output known so far (the first
// frame learns the count only from its fetch records).
RunAssembler::Open::Round& current_round(RunAssembler::Open& o) {
    RunAssembler::Open::Round& r = o.rounds[o.round];
    if (r.verdict.size() < o.output_count()) {
        r.verdict.resize(o.output_count(), Verdict::None);
        r.byte.resize(o.output_count(), kUnknown);
    }
    return r;
}

// A verdict line for output index j (0-based) of n.
void output_verdict(RunAssembler::Open& o, uint64_t j, uint64_t n, Verdict v, int64_t now,
                    uint64_t epoch) {
    o.ensure_outputs(n);
    RunAssembler::Open::Round& r = current_round(o);
    r.checked = true;
    ++r.verdicts;
    if (j < r.verdict.size()) {
        r.verdict[j] = v;
        // The byte waiting from the error record goes only to a failing output; any verdict clears
        // it.
        r.byte[j] = v == Verdict::Fail ? r.pending_byte : kUnknown;
    }
    r.pending_byte = kUnknown;
    o.t_verdict = now;
    o.e_verdict = epoch;
}

// Larger than any vector index, so an end-of-check record with it changes no output entry.
constexpr uint64_t kNoOutput = std::numeric_limits<uint64_t>::max();

// A check that ended without comparing bytes: output j (kNoOutput: none
// known) failed with its byte unknown, and the round is broken.
void end_check_without_bytes(RunAssembler::Open& o, RunAssembler::Open::Round& r, uint64_t j,
                             int64_t now) {
    if (j < r.verdict.size()) {
        r.verdict[j] = Verdict::Fail;
        r.byte[j] = kUnknown;
    }
    r.checked = true;
    r.broken = true;
    o.t_verdict = now;
    o.e_verdict = o.epoch;
}

// Splits space-separated key=value words. Words without '=' or beginning with '=' are skipped, and
// a value keeps any later '='. Example: "frames=10 x result=PASS" gives (frames, 10) and (result,
// PASS).
std::vector<std::pair<std::string, std::string>> summary_fields(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') {
            ++pos;
        }
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view word = text.substr(pos, end - pos);
        const size_t eq = word.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            fields.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
        }
        pos = end;
    }
    return fields;
}

// "K of failed frame F as PATH (golden GOLDEN)", or without the golden.
void kept_dump(RunAssembler::Open& o, std::string_view rest) {
    std::string golden;
    const size_t golden_at = rest.rfind(" (golden ");
    if (golden_at != std::string_view::npos && !rest.empty() && rest.back() == ')') {
        golden = std::string(rest.substr(golden_at + 9, rest.size() - golden_at - 10));
        rest = rest.substr(0, golden_at);
    }
    const size_t of = rest.find(" of failed frame ");
    const size_t as = rest.find(" as ", of == std::string_view::npos ? 0 : of);
    uint64_t output = 0, frame = 0;
    if (of == std::string_view::npos || as == std::string_view::npos ||
        !to_u64(rest.substr(0, of), output) || !to_u64(rest.substr(of + 17, as - of - 17), frame) ||
        output >= kMaxOutputs) {
        return;
    }
    o.ensure_outputs(output + 1);
    OutputSummary& out = o.run.outputs[output];
    if (out.kept.size() < Run::kFailingFramesKept) {
        out.kept.push_back({frame, std::string(rest.substr(as + 4)), golden == "none" ? "" : golden,
                            out.check == "exact" ? "" : out.check});
    }
}

}  // namespace

// The central dispatch: finds or opens the run for the record's thread, updates its clock, then
// tests the message against the known records in a fixed order.
void RunAssembler::record(const Record& rec) {
    const std::string_view msg = rec.message;
    const bool err = rec.level == Level::Err;

    // A new start on a thread whose run never closed: that run was cut.
    const bool starts_run = starts_with(msg, "kra_init_context") ||
                            (err && msg == "invalid command line options/args");
    auto found = open_.find(rec.tid);
    // Only a run that has already seen a start is cut. Earlier records on the thread, such as
    // version lines, stay in the run their start record then opens.
    if (found != open_.end() && starts_run && found->second->seen_init) {
        std::unique_ptr<Open> old = std::move(found->second);
        open_.erase(found);
        close(std::move(old));
        found = open_.end();
    }
    if (found == open_.end()) {
        auto fresh = std::make_unique<Open>();
        fresh->order = next_order_++;
        fresh->run.tid = rec.tid;
        // source names the file and line of the run's first record.
        fresh->run.source = where();
        fresh->run.start_stamp = std::string(rec.stamp);
        fresh->run.start_us = rec.time_us;
        fresh->run.frames_kept = keep_frames_;
        found = open_.emplace(rec.tid, std::move(fresh)).first;
    }
    Open& o = *found->second;
    Run& run = o.run;
    o.last_line = line_no_;
    o.last_file = files_.empty() ? 0 : files_.size() - 1;
    run.end_stamp.assign(rec.stamp);
    run.end_us = rec.time_us;

    const int64_t now = rec.time_us;
    // A step back starts a new epoch, so no interval is measured across it.
    if (o.last_time != std::numeric_limits<int64_t>::min() && now < o.last_time) {
        ++o.epoch;
        ++run.clock_backwards;
        add_note(run, where(),
                 "time stamp goes back by " + std::to_string(o.last_time - now) +
                     " us; the intervals across it are left out");
    }
    o.last_time = now;
    if (starts_run) {
        o.seen_init = true;
    }

    uint64_t a = 0, b = 0;
    // "Frame #N" closes the previous frame, giving it this record's time as the end of its period.
    if (starts_with(msg, "Frame #")) {
        uint64_t frame = 0;
        if (to_u64(msg.substr(7), frame)) {
            end_frame(o, keep_frames_, now, o.epoch, true);
            // A runtime error the run rode through (--max-errors) failed its frame.
            if (o.pending_error_frame) {
                ++run.error_frames;
                o.pending_error_frame = false;
            }
            o.in_frame = true;
            o.frame_no = frame;
            o.t_frame = now;
            o.e_frame = o.epoch;
            // Inference timing starts with the frame by default; a "load input tensor" record
            // moves its start later.
            o.t_start_infer = now;
            o.e_start_infer = o.epoch;
            o.t_infer_end = kUnknown;
            o.t_verdict = kUnknown;
            o.frame_error = false;
            o.fetched = false;
            start_check_round(o, 0);
            // The second round is emptied to size 0 and is sized only if its check starts.
            reset_round(o.rounds[1], 0);
            ++run.frames_run;
            return;
        }
    }
    // Records of a frame's check are matched only inside a frame; outside one they fall through to
    // the checks below.
    if (o.in_frame) {
        if (starts_with(msg, "load input tensor ")) {
            o.t_start_infer = now;
            o.e_start_infer = o.epoch;
            return;
        }
        if (msg == "kra_finish_job success") {
            o.t_infer_end = now;
            o.e_infer_end = o.epoch;
            return;
        }
        if (starts_with(msg, "get output tensor ") && trailing_pair(msg, a, b)) {
            o.fetched = true;
            o.ensure_outputs(b);
            return;
        }
        if (starts_with(msg, "Saved output tensor ")) {
            return;
        }
        // a is 1-based, so a = 0 is rejected and not taken as output -1.
        if (starts_with(msg, "Test Result Check PASS! ") && trailing_pair(msg, a, b) && a >= 1) {
            output_verdict(o, a - 1, b, Verdict::Pass, now, o.epoch);
            return;
        }
        if (starts_with(msg, "Test Result Check FAILED! ") && trailing_pair(msg, a, b) && a >= 1) {
            output_verdict(o, a - 1, b, Verdict::Fail, now, o.epoch);
            return;
        }
        // 36 is the length of the prefix. Only the first byte position before a verdict is kept.
        if (starts_with(msg, "is_output_correct: error happen at (")) {
            const std::string_view inner = msg.substr(36);
            const size_t slash = inner.find('/');
            uint64_t byte = 0;
            Open::Round& r = o.rounds[o.round];
            if (slash != std::string_view::npos && to_u64(inner.substr(0, slash), byte) &&
                r.pending_byte == kUnknown) {
                r.pending_byte = static_cast<int64_t>(byte);
            }
            return;
        }
        if (starts_with(msg, "gt file length (") && ends_with(msg, "< output tensor size!")) {
            Open::Round& r = current_round(o);
            // The output after the last verdict of this check has too short a golden file.
            const uint64_t j = r.verdicts;
            end_check_without_bytes(o, r, j < o.output_count() ? j : kNoOutput, now);
            return;
        }
        if (starts_with(msg, "gt file count (") && ends_with(msg, ")!")) {
            // Outputs from the golden file count on have no golden data.
            Open::Round& r = current_round(o);
            // 15 is the length of "gt file count ("; the number inside is taken as the first
            // output without golden data.
            const size_t close_paren = msg.find(')');
            uint64_t first = 0;
            if (close_paren == std::string_view::npos ||
                !to_u64(msg.substr(15, close_paren - 15), first)) {
                first = kNoOutput;
            }
            end_check_without_bytes(o, r, first, now);
            return;
        }
        if (starts_with(msg, "output data count (") &&
            msg.find(") != benchmark tensor count (") != std::string_view::npos) {
            end_check_without_bytes(o, o.rounds[o.round], kNoOutput, now);
            return;
        }
        if (starts_with(msg, "usleep for ") && ends_with(msg, "2th round dump and check start")) {
            start_check_round(o, 1);
            return;
        }
    }
    // A second-round stop is recorded only when no other stop came first.
    if (msg == "ERROR check result twice, BREAK loop now!!!") {
        if (o.derived_stop.empty()) {
            o.derived_stop = "second_round";
        }
        return;
    }
    // The Summary ends the frame normally and closes the run at once, so later records on this
    // thread open a new run.
    if (starts_with(msg, "Summary: ")) {
        end_frame(o, keep_frames_, kUnknown, o.epoch, true);
        run.has_summary = true;
        run.summary = summary_fields(msg.substr(9));
        run.summary_record = parse_summary(run.summary);
        // An error frame pending at the summary counts only when the summary reports no stop;
        // otherwise that error ended the run.
        if (o.pending_error_frame && run.summary_record.stopped_by == "none") {
            ++run.error_frames;
        }
        o.pending_error_frame = false;
        std::unique_ptr<Open> closing = std::move(found->second);
        open_.erase(found);
        close(std::move(closing));
        return;
    }
    // Records that are not Err only fill in run details; an unrecognised one is ignored.
    if (!err) {
        if (starts_with(msg, "Driver UMD: ")) {
            const std::string_view rest = msg.substr(12);
            // rfind, so the UMD part may itself contain ", KMD: "; 7 is that separator's length.
            const size_t sep = rest.rfind(", KMD: ");
            if (sep != std::string_view::npos) {
                run.umd_version = std::string(rest.substr(0, sep));
                run.kmd_version = std::string(rest.substr(sep + 7));
            }
        } else if (starts_with(msg, "kra_load_graph_helper success: ")) {
            // 31 is the length of "kra_load_graph_helper success: ".
            run.model = std::string(msg.substr(31));
        } else if (starts_with(msg, "KRA BIN buildversion: ")) {
            run.build_version = std::string(msg.substr(22));
        } else if (starts_with(msg, "frame count is : ")) {
            uint64_t planned = 0;
            if (to_u64(msg.substr(17), planned)) {
                run.planned = planned;
            }
        } else if (msg == "kra_clean_job success" || msg == "kra_unload_graph success") {
            end_frame(o, keep_frames_, kUnknown, o.epoch, true);
        } else if (msg == "kra_deinit_ctx success") {
            end_frame(o, keep_frames_, kUnknown, o.epoch, true);
            run.released = true;
        } else if (starts_with(msg, "input file count (")) {
            add_note(run, where(), std::string(msg));
        } else if (starts_with(msg, "Kept output tensor ")) {
            kept_dump(o, msg.substr(19));
        } else if (starts_with(msg, "Output ") && msg.find(" check: ") != std::string_view::npos) {
            const size_t at = msg.find(" check: ");
            uint64_t output = 0;
            if (to_u64(msg.substr(7, at - 7), output) && output < kMaxOutputs) {
                o.ensure_outputs(output + 1);
                run.outputs[output].check = std::string(msg.substr(at + 8));
            }
        } else if (starts_with(msg, "Warm-up done: ")) {
            // Example: "Warm-up done: 5 frames in 0.25 s" gives 5 frames and 0.25 s; 13 is the 11
            // characters of " frames in " plus the 2 of " s".
            const std::string_view rest = msg.substr(14);
            const size_t in = rest.find(" frames in ");
            uint64_t frames = 0;
            double seconds = 0;
            if (in != std::string_view::npos && to_u64(rest.substr(0, in), frames) &&
                ends_with(rest, " s") &&
                to_double(rest.substr(in + 11, rest.size() - in - 13), seconds)) {
                run.warmup_frames = frames;
                run.warmup_s = seconds;
            }
        } else if (starts_with(msg, "Progress: ")) {
            // Counted only when every known field present parses; a missing key leaves its default
            // and still counts as whole.
            ProgressRecord p;
            bool whole = true;
            for (const auto& [key, value] : summary_fields(msg.substr(10))) {
                if (key == "frames") whole = to_u64(value, p.frames) && whole;
                if (key == "passed") whole = to_u64(value, p.passed) && whole;
                if (key == "failed") whole = to_u64(value, p.failed) && whole;
                if (key == "elapsed_s") whole = to_double(value, p.elapsed_s) && whole;
                if (key == "frames_per_s") whole = to_double(value, p.frames_per_s) && whole;
            }
            if (whole) {
                ++run.progress_records;
                run.last_progress = p;
            }
        }
        return;
    }

    // Err records other than the check's own.
    ++run.error_records;
    if (run.errors.size() < Run::kNotesKept) {
        run.errors.push_back({where(), std::string(msg)});
    }
    const size_t colon = msg.find(": ");
    const std::string_view word = colon == std::string_view::npos ? std::string_view() : msg.substr(0, colon);
    for (std::string_view call : kGoingOnCalls) {
        if (word == call) {
            ++run.nonfatal_errors;
        }
    }
    // An in-frame error from one of these calls fails the frame only once a following frame shows
    // the run went on.
    if (o.in_frame && (word == "kra_load_tensor" || word == "kra_finish_job" || word == "kra_get_tensor")) {
        o.pending_error_frame = true;
    }
    if (word == "kra_deinit_ctx") {
        end_frame(o, keep_frames_, kUnknown, o.epoch, true);
    }
    const std::string stop = stop_kind_of(msg);
    if (!stop.empty()) {
        // One record is kept per stop kind: the first.
        const bool seen = std::any_of(run.stop_records.begin(), run.stop_records.end(),
                                      [&](const Note& n) { return stop_kind_of(n.text) == stop; });
        if (!seen) {
            run.stop_records.push_back({where(), std::string(msg)});
        }
    }
    if (!stop.empty()) {
        if (o.in_frame) {
            o.frame_error = true;
        }
        // The first stop seen decides the derived stop.
        if (o.derived_stop.empty()) {
            o.derived_stop = stop;
        }
    }
}

namespace {

// A run passes only when the records show the frames its summary counts: a
// lone summary line, or lines lost, must not pass. A --quiet run's passing
// frames wrote nothing, so only what it did write is held against the summary,
// and its counts are the summary's.
void check_counts(Run& run) {
    const SummaryRecord& s = run.summary_record;
    const auto text = [](const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; };
    const std::string counted = "the summary counts frames=" + text(s.frames) + " passed=" +
                                text(s.passed) + " failed=" + text(s.failed);
    const std::string shown = "the records show frames=" + std::to_string(run.frames_run) +
                              " passed=" + std::to_string(run.passed) +
                              " failed=" + std::to_string(run.failed);
    if (!s.frames || !s.passed || !s.failed) {
        run.counts_agree = false;
        add_note(run, run.last_source, counted + ": not kra_test's whole summary; reported as fail");
    } else if (s.quiet()) {
        run.per_frame_figures = false;
        run.counts_agree = run.failed + run.error_frames == *s.failed && run.passed <= *s.passed &&
                           run.frames_run <= *s.frames && *s.passed + *s.failed <= *s.frames;
        add_note(run, run.last_source,
                 "a --quiet run: passing frames wrote no records, so the counts are the "
                 "summary's and per-frame figures are not available");
        if (!run.counts_agree) {
            add_note(run, run.last_source, counted + ", " + shown + " (lines lost?): reported as fail");
        } else {
            // Example: summary frames=100 passed=97 failed=3 against records of 3 failed frames
            // agrees, and the run then holds 100 frames, 97 passed and 0 unchecked.
            run.frames_run = *s.frames;
            run.passed = *s.passed;
            run.unchecked = *s.frames - *s.passed - *s.failed;
        }
        // Without the passing frames the log's intervals measure nothing.
        run.period = StatSummary{};
        run.inference = StatSummary{};
        run.verdict_time = StatSummary{};
        run.frames_per_s = -1;
    } else {
        run.counts_agree = run.frames_run == *s.frames && run.passed == *s.passed &&
                           run.failed + run.error_frames == *s.failed;
        if (!run.counts_agree) {
            add_note(run, run.last_source, counted + ", " + shown + " (lines lost?): reported as fail");
        }
    }
    // Only a note: verdict() already fails because failed > 0.
    if (s.result == "PASS" && run.failed > 0) {
        add_note(run, run.last_source,
                 "the summary says PASS but frames failed their check: reported as fail");
    }
}

}  // namespace

// Finishes a run: ends any open frame as cut off, computes statistics, the stop kind and count
// agreement, and stores the run under its opening order.
void RunAssembler::close(std::unique_ptr<Open> open) {
    Open& o = *open;
    end_frame(o, keep_frames_, kUnknown, o.epoch, false);
    Run& run = o.run;
    // Set before check_counts, whose notes cite it.
    run.last_source = (o.last_file < files_.size() ? files_[o.last_file] : file_) + ":" + std::to_string(o.last_line);
    // Exact statistics come from the kept rows; otherwise the streaming ones are used.
    if (keep_frames_) {
        std::vector<int64_t> period, inference, verdict_time;
        for (const FrameRow& row : run.frames) {
            if (row.period_us >= 0) period.push_back(row.period_us);
            if (row.inference_us >= 0) inference.push_back(row.inference_us);
            if (row.verdict_us >= 0) verdict_time.push_back(row.verdict_us);
        }
        run.period = summarize_exact(period);
        run.inference = summarize_exact(inference);
        run.verdict_time = summarize_exact(verdict_time);
    } else {
        run.period = o.period.summary();
        run.inference = o.inference.summary();
        run.verdict_time = o.verdict_time.summary();
    }
    if (run.period.count > 0 && run.period.mean > 0) {
        // Frames per second from the mean period: a mean of 20000 us gives 50.
        run.frames_per_s = 1e6 / run.period.mean;
    }
    if (run.has_summary) {
        const std::string stopped = run.summary_value("stopped_by");
        // The summary's stopped_by is preferred; the stop derived from the records is used only
        // when the summary gives none or is absent.
        run.stopped_by = stopped.empty() ? o.derived_stop : stopped;
        check_counts(run);
    } else {
        run.stopped_by = o.derived_stop;
    }
    done_.emplace_back(o.order, std::move(run));
}

// Runs still open here were cut off by the end of the input. Sorting by opening order makes the
// result independent of the map's order, and done_ is left empty.
std::vector<Run> RunAssembler::finish() {
    while (!open_.empty()) {
        std::unique_ptr<Open> open = std::move(open_.begin()->second);
        open_.erase(open_.begin());
        close(std::move(open));
    }
    std::sort(done_.begin(), done_.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<Run> runs;
    runs.reserve(done_.size());
    for (auto& [order, run] : done_) {
        runs.push_back(std::move(run));
    }
    done_.clear();
    return runs;
}

}  // namespace kra_report

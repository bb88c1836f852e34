#include "kra_report/assemble.h"

#include "kra_records/catalogue.h"
#include "kra_records/scan.h"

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

// A whole unsigned decimal number.
bool to_u64(std::string_view text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

namespace rec = kra_records;

// The runtime call an Err record's failure names, by its first word; null
// when the record names none.
const rec::RuntimeCall* failed_call(std::string_view msg) {
    rec::Values v;
    if (!rec::scan(rec::kFailedCall, msg, v)) {
        return nullptr;
    }
    for (const rec::RuntimeCall* call : rec::kRuntimeCalls) {
        if (v[0].text == call->name) {
            return call;
        }
    }
    return nullptr;
}

// What an Err record's failure ends the run as, in the words of kra_test's
// stopped_by; empty for a failure the run goes on after.
std::string stop_kind_of(std::string_view msg) {
    rec::Values v;
    for (const rec::StopCause* cause : rec::kStopCauses) {
        if (cause->record != nullptr && rec::scan(*cause->record, msg, v)) {
            return cause->name;
        }
    }
    const rec::RuntimeCall* call = failed_call(msg);
    return call != nullptr && call->ends_run ? call->name : "";
}

constexpr int64_t kUnknown = -1;
// Outputs beyond this are not believed: a damaged count must not allocate.
constexpr uint64_t kMaxOutputs = 4096;

}  // namespace

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::None:
            break;
    }
    return "none";
}

namespace {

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

SummaryRecord parse_summary(std::string_view text) {
    SummaryRecord s;
    s.at.fill(-1);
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
            const std::string_view name = word.substr(0, eq);
            const size_t field = rec::summary_field(name);
            if (field < rec::kSummaryFieldCount) {
                s.at[field] = static_cast<int32_t>(s.fields.size());
            }
            s.fields.emplace_back(std::string(name), std::string(word.substr(eq + 1)));
        }
        pos = end;
    }
    return s;
}

const std::string* SummaryRecord::value(size_t field) const {
    return field < at.size() && at[field] >= 0 ? &fields[static_cast<size_t>(at[field])].second
                                               : nullptr;
}

std::string SummaryRecord::text(size_t field) const {
    const std::string* v = value(field);
    return v != nullptr ? *v : std::string();
}

std::optional<uint64_t> SummaryRecord::count(size_t field) const {
    const std::string* v = value(field);
    uint64_t n = 0;
    if (v == nullptr || !to_u64(*v, n)) {
        return std::nullopt;
    }
    return n;
}

std::optional<double> SummaryRecord::decimal(size_t field) const {
    const std::string* v = value(field);
    double d = 0;
    if (v == nullptr || !to_double(*v, d)) {
        return std::nullopt;
    }
    return d;
}

bool SummaryRecord::quiet() const {
    return text(rec::field::kRecords) == rec::kRecordsQuiet;
}

Figures Run::log_figures() const {
    Figures f;
    f.frames_per_s = frames_per_s;
    // A quiet run's inference figures are kra_test's, not the stamps'.
    if (inference.count > 0 && per_frame_figures) {
        f.infer_us_p50 = inference.p50;
        f.infer_us_p99 = inference.p99;
    }
    return f;
}

Figures Run::figures() const {
    // A summary without figures (not kra_test's whole record) gives none.
    const std::optional<double> frames_per_s =
        summary ? summary->decimal(rec::field::kFramesPerS) : std::nullopt;
    if (!frames_per_s) {
        return log_figures();
    }
    // kra_test timed the inference itself; the log's stamps add the records' own cost.
    Figures f;
    f.from_summary = true;
    const SummaryRecord& s = *summary;
    if (s.count(rec::field::kFrames).value_or(0) > 0) {
        f.frames_per_s = *frames_per_s;
    }
    const auto as_figure = [](const std::optional<uint64_t>& v) {
        return v ? static_cast<int64_t>(std::min<uint64_t>(*v, INT64_MAX)) : int64_t{-1};
    };
    f.infer_us_p50 = as_figure(s.count(rec::field::kInferUsP50));
    f.infer_us_p99 = as_figure(s.count(rec::field::kInferUsP99));
    return f;
}

const Note* Run::stop_record() const {
    for (const Note& note : stop_records) {
        if (stop_kind_of(note.text) == stopped_by) {
            return &note;
        }
    }
    return nullptr;
}

Verdict Run::verdict() const {
    if (!summary) {
        return Verdict::None;
    }
    return summary->text(rec::field::kResult) == rec::kPass && failed == 0 && counts_agree &&
                   not_written.empty()
               ? Verdict::Pass
               : Verdict::Fail;
}

const char* Run::verdict_text() const {
    switch (verdict()) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::None:
            break;
    }
    return "incomplete";
}

std::string frame_and_sample(uint64_t frame, const std::string& sample) {
    return sample.empty() ? std::to_string(frame)
                          : std::to_string(frame) + " (sample " + sample + ")";
}

std::string error_frames_text(const Run& run) {
    if (run.error_frames == 0) {
        return "";
    }
    std::string text = std::to_string(run.error_frames) +
                       (run.error_frames == 1 ? " frame" : " frames") +
                       " failed by a runtime error (frame";
    text += run.error_frame_list.size() == 1 ? " " : "s ";
    for (size_t i = 0; i < run.error_frame_list.size(); ++i) {
        text += (i == 0 ? "" : ", ") +
                frame_and_sample(run.error_frame_list[i].frame, run.error_frame_list[i].sample);
    }
    if (run.error_frames > run.error_frame_list.size()) {
        text += " and " + std::to_string(run.error_frames - run.error_frame_list.size()) + " more";
    }
    return text + "), apart from the frames that failed their check";
}

bool Run::run_case_failed(std::string* why) const {
    std::string reason;
    const bool stopped =
        !stopped_by.empty() && stopped_by != rec::kNone && stopped_by != rec::kStopSecondRound.name;
    if (!summary) {
        reason = "incomplete: no summary record, the log ends before the run does";
        if (stopped) {
            reason += "; stopped by " + stopped_by;
        }
    } else if (stopped) {
        reason = "stopped by " + stopped_by;
    } else if (!counts_agree) {
        reason = "the summary and the records disagree on the frames";
    } else if (!not_written.empty()) {
        reason = not_written;
    } else if (error_frames > 0) {
        // Ridden through (--max-errors), yet each such frame failed.
        reason = error_frames_text(*this);
    } else if (verdict() == Verdict::Fail && failed == 0) {
        reason = "kra_test reports FAIL with no failed check";
    }
    if (reason.empty()) {
        return false;
    }
    // The record that stopped the run, not merely the first error: a run
    // goes on after some failures.
    if (stopped) {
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

namespace {

// A record's time and the clock's epoch it belongs to (see Open::epoch).
struct Stamp {
    int64_t time = kUnknown;
    uint64_t epoch = 0;
    bool known() const { return time != kUnknown; }
};

}  // namespace

struct RunAssembler::Open {
    uint64_t order = 0;
    Run run;
    uint64_t last_line = 0;
    size_t last_file = 0;  // into files_
    StreamingStats period, inference, verdict_time;

    int64_t last_time = std::numeric_limits<int64_t>::min();
    uint64_t epoch = 0;  // counts backward steps of the clock
    bool seen_init = false;
    // A record kra_test writes only after its context opened: the run's
    // start was cut off, and a new start on its thread is another run.
    bool past_start = false;
    std::string derived_stop;

    bool in_frame = false;
    bool pending_error_frame =
        false;  // a runtime error in the frame, not yet known to be ridden through
    uint64_t frame_no = 0;
    std::string frame_sample;  // "Sample %u: %s" of the current frame
    // The current frame's marks.
    Stamp frame_start, infer_start, infer_end, verdict;
    bool frame_error = false;
    bool fetched = false;
    int round = 0;  // 0 first, 1 second
    struct Round {
        bool checked = false;
        bool broken = false;  // the check failed without a verdict for every output
        uint64_t verdicts = 0;
        int64_t pending_byte = kUnknown;
        std::vector<Verdict> verdict;
        std::vector<int64_t> byte;
    } rounds[2];

    // "Latency histogram:" buckets by index (a fixed table, so bounded).
    std::map<size_t, LatencyBucket> buckets;

    // The most outputs a record announced ("(a/b)"): what a frame's check
    // must give verdicts for, not a table size.
    uint64_t announced = 0;
    void announce(uint64_t n) { announced = std::max(announced, n); }
    // Outputs a record named: the rows kept, in the order first named (a
    // round's vectors follow that order; close() sorts the rows by index).
    uint64_t output_count() const { return run.outputs.size(); }
    // One past the highest output index named: a check gives at least that many verdicts.
    uint64_t named_end = 0;
    std::map<uint64_t, uint32_t> slot_of_index;  // for rows whose slot is not their index
    static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
    uint32_t slot(uint64_t index) const {
        if (index < run.outputs.size() && run.outputs[index].index == index) {
            return static_cast<uint32_t>(index);  // outputs named in order, as kra_test does
        }
        const auto it = slot_of_index.find(index);
        return it == slot_of_index.end() ? kNoSlot : it->second;
    }
    // The row of output index, made when first named; kNoSlot beyond kMaxOutputs.
    uint32_t name_output(uint64_t index) {
        if (index >= kMaxOutputs) {
            return kNoSlot;
        }
        uint32_t at = slot(index);
        if (at == kNoSlot) {
            at = static_cast<uint32_t>(run.outputs.size());
            run.outputs.emplace_back();
            run.outputs.back().index = index;
            if (at != index) {
                slot_of_index.emplace(index, at);
            }
            named_end = std::max(named_end, index + 1);
        }
        return at;
    }
};

RunAssembler::RunAssembler(bool keep_frames) : keep_frames_(keep_frames) {}
RunAssembler::~RunAssembler() = default;

void RunAssembler::begin_file(const std::string& name) {
    file_ = name;
    files_.push_back(name);
    line_no_ = 0;
}

std::string RunAssembler::where() const {
    return file_ + ":" + std::to_string(line_no_);
}

void RunAssembler::long_line() {
    ++line_no_;
    ++totals_.lines;
    ++totals_.foreign_lines;
    ++totals_.long_lines;
}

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

void add_note(Run& run, std::string where, std::string text) {
    if (run.notes.size() < Run::kNotesKept) {
        run.notes.push_back({std::move(where), std::move(text)});
    }
}

// An interval between two marks, or unknown when the clock stepped back in between.
int64_t interval(const Stamp& from, const Stamp& to) {
    if (from.epoch != to.epoch || to.time < from.time) {
        return kUnknown;
    }
    return to.time - from.time;
}

// An output's first differing byte in its frame's first round, where that
// round failed it too; else the byte of the round that decided.
int64_t first_round_byte(const RunAssembler::Open& o, uint64_t j, int64_t decided) {
    const RunAssembler::Open::Round& first = o.rounds[0];
    if (o.rounds[1].checked && j < first.verdict.size() && first.verdict[j] == Verdict::Fail) {
        return first.byte[j];  // j: the output's slot
    }
    return decided;
}

// A sample whose frame failed, kept once.
void note_failed_sample(Run& run, const std::string& sample) {
    if (sample.empty() || run.failed_sample_names.size() >= Run::kFailingFramesKept ||
        std::find(run.failed_sample_names.begin(), run.failed_sample_names.end(), sample) !=
            run.failed_sample_names.end()) {
        return;
    }
    run.failed_sample_names.push_back(sample);
}

// The current frame failed by a runtime error the run rode through.
void count_error_frame(RunAssembler::Open& o) {
    ++o.run.error_frames;
    if (o.run.error_frame_list.size() < Run::kFailingFramesKept) {
        o.run.error_frame_list.push_back({o.frame_no, o.frame_sample});
    }
    note_failed_sample(o.run, o.frame_sample);
}

// Ends the current frame; next_frame is the start of the next one, unknown
// when none follows. normal: the run went on past it (not cut off by the log's end).
void end_frame(RunAssembler::Open& o, bool keep_frames, const Stamp& next_frame, bool normal) {
    if (!o.in_frame) {
        return;
    }
    o.in_frame = false;
    Run& run = o.run;
    FrameRow row;
    row.frame = o.frame_no;
    if (next_frame.known()) {
        row.period_us = interval(o.frame_start, next_frame);
    }
    if (o.infer_end.known()) {
        row.inference_us = interval(o.infer_start, o.infer_end);
        if (o.verdict.known()) {
            row.verdict_us = interval(o.infer_end, o.verdict);
        }
    }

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
        } else if (r.verdicts >= std::max(o.named_end, o.announced)) {
            verdict = Verdict::Pass;
        }
    } else if (normal && !o.frame_error && o.infer_end.known() && !o.fetched && n == 0 &&
               o.announced == 0) {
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
        // From the first output up to the first left without a verdict: kra_test
        // checks them in order, so a row is never longer than its verdicts.
        for (uint32_t at = o.slot(seen); at < r.verdict.size() && r.verdict[at] != Verdict::None;
             at = o.slot(seen)) {
            if (keep_frames) {
                run.frame_outputs.push_back(r.verdict[at]);
            }
            ++seen;
        }
    }
    row.first_output = static_cast<uint32_t>(run.frame_outputs.size() - (keep_frames ? seen : 0));
    row.output_count = keep_frames ? static_cast<uint32_t>(seen) : 0;
    for (uint64_t j = 0; j < n; ++j) {  // j: a slot
        Verdict v = Verdict::None;
        int64_t byte = kUnknown;
        if (final_round >= 0) {
            const RunAssembler::Open::Round& r = o.rounds[final_round];
            if (j < r.verdict.size()) {
                v = r.verdict[j];
                byte = r.byte[j];
            }
        }
        if (verdict == Verdict::None) {
            continue;  // an unchecked frame says nothing about its outputs
        }
        OutputSummary& out = run.outputs[j];
        if (v == Verdict::Pass) {
            ++out.passed;
            if (second && j < o.rounds[0].verdict.size() &&
                o.rounds[0].verdict[j] == Verdict::Fail) {
                ++out.second_round_passed;
            }
        } else if (v == Verdict::Fail) {
            ++out.failed;
            if (out.failing_frames.size() < Run::kFailingFramesKept) {
                out.failing_frames.push_back(o.frame_no);
                out.failing_samples.push_back(o.frame_sample);
            }
            if (!out.first_failed_frame) {
                out.first_failed_frame = o.frame_no;
                out.first_failed_byte = first_round_byte(o, j, byte);
            }
        } else {
            ++out.unchecked;
        }
    }
    if (verdict == Verdict::Fail) {
        note_failed_sample(run, o.frame_sample);
    }
    if (verdict == Verdict::Fail && !run.first_failed_frame) {
        // As kra_test's summary has it: the first failing output of the
        // frame's first round and its first differing byte (none when the
        // frame failed as a whole, e.g. output and descriptor counts disagree).
        run.first_failed_frame = o.frame_no;
        const int first = o.rounds[0].checked ? 0 : final_round;
        const RunAssembler::Open::Round& r = o.rounds[first];
        for (size_t j = 0; j < r.verdict.size() && j < n; ++j) {
            const auto index = static_cast<int64_t>(run.outputs[j].index);
            if (r.verdict[j] == Verdict::Fail &&
                (run.first_failed_output < 0 || index < run.first_failed_output)) {
                run.first_failed_output = index;
                run.first_failed_byte = r.byte[j];
            }
        }
    }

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
void output_verdict(RunAssembler::Open& o, uint64_t j, uint64_t n, Verdict v, const Stamp& now) {
    o.announce(n);
    const uint32_t at = j < n ? o.name_output(j) : o.slot(j);
    RunAssembler::Open::Round& r = current_round(o);
    r.checked = true;
    ++r.verdicts;
    if (at < r.verdict.size()) {
        r.verdict[at] = v;
        r.byte[at] = v == Verdict::Fail ? r.pending_byte : kUnknown;
    }
    r.pending_byte = kUnknown;
    o.verdict = now;
}

constexpr uint64_t kNoOutput = std::numeric_limits<uint64_t>::max();

// A check that ended without comparing bytes: output j (kNoOutput: none
// known) failed with its byte unknown, and the round is broken.
void end_check_without_bytes(RunAssembler::Open& o, RunAssembler::Open::Round& r, uint64_t j,
                             const Stamp& now) {
    const uint32_t at = j == kNoOutput ? RunAssembler::Open::kNoSlot : o.slot(j);
    if (at < r.verdict.size()) {
        r.verdict[at] = Verdict::Fail;
        r.byte[at] = kUnknown;
    }
    r.checked = true;
    r.broken = true;
    o.verdict = now;
}

// What a handler sees of a record matched to its entry.
struct Seen {
    RunAssembler::Open& o;
    const Record& rec;
    const rec::Values& v;
    Stamp now;
    bool keep_frames;
    const RunAssembler& assembler;
    bool closes = false;  // the record ends its run
};

void frame_start(Seen& s) {
    RunAssembler::Open& o = s.o;
    end_frame(o, s.keep_frames, s.now, true);
    // A runtime error the run rode through (--max-errors) failed its frame.
    if (o.pending_error_frame) {
        count_error_frame(o);
        o.pending_error_frame = false;
    }
    o.in_frame = true;
    o.frame_no = s.v[0].u;
    o.frame_sample.clear();
    o.frame_start = s.now;
    o.infer_start = s.now;
    o.infer_end = Stamp{};
    o.verdict = Stamp{};
    o.frame_error = false;
    o.fetched = false;
    start_check_round(o, 0);
    reset_round(o.rounds[1], 0);
    ++o.run.frames_run;
}

// A check record "(a/b)": output a (from 1) of b.
bool check_verdict(Seen& s, Verdict verdict) {
    if (s.v[0].u < 1) {
        return false;
    }
    output_verdict(s.o, s.v[0].u - 1, s.v[1].u, verdict, s.now);
    return true;
}

// The first differing byte of the check that follows.
void output_difference(Seen& s) {
    RunAssembler::Open::Round& r = s.o.rounds[s.o.round];
    if (s.v[0].i >= 0 && r.pending_byte == kUnknown) {
        r.pending_byte = s.v[0].i;
    }
}

void golden_too_short(Seen& s) {
    RunAssembler::Open::Round& r = current_round(s.o);
    // The output after the last verdict of this check has too short a golden file.
    const uint64_t j = r.verdicts;
    if (j < s.o.announced) {
        s.o.name_output(j);
    }
    end_check_without_bytes(s.o, current_round(s.o), j, s.now);
}

void kept_output(Seen& s) {
    const uint32_t at = s.o.name_output(s.v[0].u);
    if (at == RunAssembler::Open::kNoSlot) {
        return;
    }
    OutputSummary& out = s.o.run.outputs[at];
    if (out.kept.size() < Run::kFailingFramesKept) {
        const std::string golden(s.v[3].text);
        out.kept.push_back({s.v[1].u, std::string(s.v[2].text),
                            golden == kra_records::kNone ? "" : golden,
                            out.check == "exact" ? "" : out.check,
                            s.o.in_frame && s.v[1].u == s.o.frame_no ? s.o.frame_sample : ""});
    }
}

void warmup_done(Seen& s) {
    double seconds = 0;
    if (to_double(s.v[1].text, seconds)) {
        s.o.run.warmup_frames = s.v[0].u;
        s.o.run.warmup_s = seconds;
    }
}

void progress(Seen& s) {
    ProgressRecord p;
    p.frames = s.v[0].u;
    p.passed = s.v[1].u;
    p.failed = s.v[2].u;
    if (to_double(s.v[3].text, p.elapsed_s) && to_double(s.v[4].text, p.frames_per_s)) {
        ++s.o.run.progress_records;
        s.o.run.last_progress = p;
        s.o.run.intervals.push_back(
            {p.elapsed_s, p.frames, s.v[5].u, s.v[6].u, s.v[7].u, s.v[8].u});
    }
}

// "A:B A:B ..." of a slowest-frames or histogram record, each pair to add;
// an item that is not two whole numbers is skipped.
template <class Add>
void number_pairs(std::string_view text, Add add) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view item = text.substr(pos, end - pos);
        const size_t colon = item.find(':');
        uint64_t first = 0, second = 0;
        if (colon != std::string_view::npos && to_u64(item.substr(0, colon), first) &&
            to_u64(item.substr(colon + 1), second)) {
            add(first, second);
        }
        pos = end + 1;
    }
}

// More would be a forged log: kra_test names the --longest few.
constexpr size_t kSlowestKept = 10000;

void latency(Seen& s) {
    LatencyRecord l;
    l.frames = s.v[0].u;
    l.min = s.v[1].u;
    l.p50 = s.v[2].u;
    l.p90 = s.v[3].u;
    l.p95 = s.v[4].u;
    l.p99 = s.v[5].u;
    l.p999 = s.v[6].u;
    l.max = s.v[7].u;
    l.max_frame = s.v[8].u;
    l.mean = s.v[9].u;
    s.o.run.latency = l;
}

void slowest_frames(Seen& s) {
    std::vector<SlowFrame>& slowest = s.o.run.slowest;
    number_pairs(s.v[0].text, [&slowest](uint64_t frame, uint64_t us) {
        if (slowest.size() < kSlowestKept) {
            slowest.push_back({frame, us});
        }
    });
}

void latency_histogram(Seen& s) {
    std::map<size_t, LatencyBucket>& buckets = s.o.buckets;
    number_pairs(s.v[0].text, [&buckets](uint64_t lower, uint64_t count) {
        if (count == 0) {
            return;  // kra_test lists only buckets with frames in them
        }
        const size_t index = LatencyHistogram::bucket_of(lower);
        LatencyBucket& b = buckets[index];
        b.lower = LatencyHistogram::bucket_lower(index);
        b.count = count > UINT64_MAX - b.count ? UINT64_MAX : b.count + count;
    });
}

// Which records an entry is looked for among.
enum class Among : uint8_t {
    Any,      // every record
    InFrame,  // records inside a frame
    NotErr,   // records of a level other than Err
};

struct Handler {
    Among among;
    rec::Pattern pattern;
    // False: the record is not this entry's after all; the search goes on.
    bool (*handle)(Seen&);
    constexpr Handler(Among a, const rec::Entry* entry, bool (*h)(Seen&))
        : among(a), pattern(*entry), handle(h) {}
};

// In the order they are looked for; the first whose entry reads the record
// and whose handler takes it wins. An Err record no handler takes is one of
// the run's errors (see RunAssembler::record).
// Built once before main; an allocation failure there ends the program anyway.
// NOLINTNEXTLINE(cert-err58-cpp)
const Handler kHandlers[] = {
    {Among::Any, &rec::kFrame,
     [](Seen& s) {
         frame_start(s);
         return true;
     }},
    {Among::InFrame, &rec::kLoadedInput,
     [](Seen& s) {
         s.o.infer_start = s.now;
         return true;
     }},
    {Among::InFrame, &rec::kFinishJobSuccess,
     [](Seen& s) {
         s.o.infer_end = s.now;
         return true;
     }},
    {Among::InFrame, &rec::kGotOutput,
     [](Seen& s) {
         s.o.fetched = true;
         s.o.announce(s.v[2].u);
         if (s.v[0].u < s.v[2].u) {
             s.o.name_output(s.v[0].u);
         }
         return true;
     }},
    {Among::InFrame, &rec::kSavedOutput,
     [](Seen&) {
         return true;
     }},
    {Among::InFrame, &rec::kCheckPass,
     [](Seen& s) {
         return check_verdict(s, Verdict::Pass);
     }},
    {Among::InFrame, &rec::kCheckFailed,
     [](Seen& s) {
         return check_verdict(s, Verdict::Fail);
     }},
    {Among::InFrame, &rec::kOutputDifference,
     [](Seen& s) {
         output_difference(s);
         return true;
     }},
    {Among::InFrame, &rec::kGoldenTooShort,
     [](Seen& s) {
         golden_too_short(s);
         return true;
     }},
    {Among::InFrame, &rec::kTooFewGoldens,
     [](Seen& s) {
         // Outputs from the golden file count on have no golden data.
         if (s.v[0].u < s.o.announced) {
             s.o.name_output(s.v[0].u);
         }
         end_check_without_bytes(s.o, current_round(s.o), s.v[0].u, s.now);
         return true;
     }},
    {Among::InFrame, &rec::kOutputCountMismatch,
     [](Seen& s) {
         end_check_without_bytes(s.o, s.o.rounds[s.o.round], kNoOutput, s.now);
         return true;
     }},
    {Among::InFrame, &rec::kSecondRoundStart,
     [](Seen& s) {
         start_check_round(s.o, 1);
         return true;
     }},
    {Among::Any, &rec::kSecondRoundFailed,
     [](Seen& s) {
         if (s.o.derived_stop.empty()) {
             s.o.derived_stop = rec::kStopSecondRound.name;
         }
         return true;
     }},
    {Among::InFrame, &rec::kSample,
     [](Seen& s) {
         s.o.frame_sample = std::string(s.v[1].text);
         return true;
     }},
    {Among::NotErr, &rec::kOutputCheck,
     [](Seen& s) {
         const uint32_t at = s.o.name_output(s.v[0].u);
         if (at != RunAssembler::Open::kNoSlot) {
             s.o.run.outputs[at].check = std::string(s.v[1].text);
         }
         return true;
     }},
    {Among::Any, &rec::kSummary,
     [](Seen& s) {
         end_frame(s.o, s.keep_frames, Stamp{}, true);
         s.o.run.summary = parse_summary(s.v[0].text);
         if (s.o.pending_error_frame && s.o.run.summary &&
             s.o.run.summary->text(kra_records::field::kStoppedBy) == rec::kNone) {
             count_error_frame(s.o);
         }
         s.o.pending_error_frame = false;
         s.closes = true;
         return true;
     }},
    {Among::NotErr, &rec::kDriverVersions,
     [](Seen& s) {
         s.o.run.umd_version = std::string(s.v[0].text);
         s.o.run.kmd_version = std::string(s.v[1].text);
         return true;
     }},
    {Among::NotErr, &rec::kInitContextSuccess,
     [](Seen& s) {
         s.o.run.context_opened = true;
         return true;
     }},
    {Among::NotErr, &rec::kLoadGraphSuccess,
     [](Seen& s) {
         s.o.run.model_loaded = true;
         s.o.run.model = std::string(s.v[0].text);
         return true;
     }},
    {Among::NotErr, &rec::kBuildVersion,
     [](Seen& s) {
         s.o.run.build_version = std::string(s.v[0].text);
         return true;
     }},
    {Among::NotErr, &rec::kFrameCount,
     [](Seen& s) {
         if (s.v[0].text.front() != '-') {
             s.o.run.planned = s.v[0].u;
         }
         return true;
     }},
    {Among::NotErr, &rec::kCleanJobSuccess,
     [](Seen& s) {
         end_frame(s.o, s.keep_frames, Stamp{}, true);
         return true;
     }},
    {Among::NotErr, &rec::kUnloadGraphSuccess,
     [](Seen& s) {
         end_frame(s.o, s.keep_frames, Stamp{}, true);
         return true;
     }},
    {Among::NotErr, &rec::kDeinitCtxSuccess,
     [](Seen& s) {
         end_frame(s.o, s.keep_frames, Stamp{}, true);
         s.o.run.released = true;
         return true;
     }},
    {Among::NotErr, &rec::kInputCountMismatch,
     [](Seen& s) {
         add_note(s.o.run, s.assembler.where(), std::string(s.rec.message));
         return true;
     }},
    {Among::NotErr, &rec::kKeptOutput,
     [](Seen& s) {
         kept_output(s);
         return true;
     }},
    {Among::NotErr, &rec::kWarmupDone,
     [](Seen& s) {
         warmup_done(s);
         return true;
     }},
    {Among::NotErr, &rec::kProgress,
     [](Seen& s) {
         progress(s);
         return true;
     }},
    {Among::NotErr, &rec::kLatency,
     [](Seen& s) {
         latency(s);
         return true;
     }},
    {Among::NotErr, &rec::kSlowestFrames,
     [](Seen& s) {
         slowest_frames(s);
         return true;
     }},
    {Among::NotErr, &rec::kLatencyHistogram,
     [](Seen& s) {
         latency_histogram(s);
         return true;
     }},
    // The same counts, with the runtime errors a run rides through after them.
    {Among::NotErr, &rec::kProgressWithErrors,
     [](Seen& s) {
         progress(s);
         return true;
     }},
};

}  // namespace

void RunAssembler::record(const Record& rec) {
    const std::string_view msg = rec.message;
    const bool err = rec.level == Level::Err;

    // A new start on a thread whose run never closed: that run was cut.
    static constexpr std::string_view kInitContextCall = rec::kInitContext.name;
    rec::Values v;
    const bool starts_run =
        starts_with(msg, kInitContextCall) || (err && rec::scan(rec::kCommandLineInvalid, msg, v));
    auto found = open_.find(rec.tid);
    if (found != open_.end() && starts_run &&
        (found->second->seen_init || found->second->past_start)) {
        std::unique_ptr<Open> old = std::move(found->second);
        open_.erase(found);
        close(std::move(old));
        found = open_.end();
    }
    if (found == open_.end()) {
        auto fresh = std::make_unique<Open>();
        fresh->order = next_order_++;
        fresh->run.tid = rec.tid;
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

    Seen seen{o, rec, v, Stamp{now, o.epoch}, keep_frames_, *this};
    for (const Handler& h : kHandlers) {
        if ((h.among == Among::InFrame && !o.in_frame) || (h.among == Among::NotErr && err)) {
            continue;
        }
        if (rec::scan(h.pattern, msg, v) && h.handle(seen)) {
            o.past_start = true;
            if (seen.closes) {
                std::unique_ptr<Open> closing = std::move(found->second);
                open_.erase(found);
                close(std::move(closing));
            }
            return;
        }
    }
    if (!err) {
        return;
    }

    // Err records other than the check's own.
    ++run.error_records;
    if (run.errors.size() < Run::kNotesKept) {
        run.errors.push_back({where(), std::string(msg)});
    }
    const rec::RuntimeCall* call = failed_call(msg);
    if (call != nullptr && !call->ends_run && call != &rec::kDeinitCtx) {
        ++run.nonfatal_errors;
    }
    if (call == &rec::kDeinitCtx) {
        end_frame(o, keep_frames_, Stamp{}, true);
    }
    if (o.in_frame &&
        (call == &rec::kLoadTensor || call == &rec::kFinishJob || call == &rec::kGetTensor)) {
        o.pending_error_frame = true;
    }
    const std::string stop = stop_kind_of(msg);
    if (!stop.empty()) {
        const bool seen_before =
            std::any_of(run.stop_records.begin(), run.stop_records.end(),
                        [&](const Note& n) { return stop_kind_of(n.text) == stop; });
        if (!seen_before) {
            run.stop_records.push_back({where(), std::string(msg)});
        }
        if (o.in_frame) {
            o.frame_error = true;
        }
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
    const SummaryRecord& summary = *run.summary;
    const std::optional<uint64_t> frames = summary.count(rec::field::kFrames);
    const std::optional<uint64_t> passed = summary.count(rec::field::kPassed);
    const std::optional<uint64_t> failed = summary.count(rec::field::kFailed);
    const auto text = [](const std::optional<uint64_t>& v) {
        return v ? std::to_string(*v) : "none";
    };
    const std::string counted = "the summary counts frames=" + text(frames) +
                                " passed=" + text(passed) + " failed=" + text(failed);
    const std::string shown = "the records show frames=" + std::to_string(run.frames_run) +
                              " passed=" + std::to_string(run.passed) +
                              " failed=" + std::to_string(run.failed);
    if (!frames || !passed || !failed) {
        run.counts_agree = false;
        add_note(run, run.last_source,
                 counted + ": not kra_test's whole summary; reported as fail");
    } else if (summary.quiet()) {
        run.per_frame_figures = false;
        run.counts_agree = run.failed + run.error_frames == *failed && run.passed <= *passed &&
                           run.frames_run <= *frames && *passed + *failed <= *frames;
        add_note(run, run.last_source,
                 "a --quiet run: passing frames wrote no records, so the counts are the "
                 "summary's and per-frame figures are not available");
        if (!run.counts_agree) {
            add_note(run, run.last_source,
                     counted + ", " + shown + " (lines lost?): reported as fail");
        } else {
            run.frames_run = *frames;
            run.passed = *passed;
            run.unchecked = *frames - *passed - *failed;
        }
        // Without the passing frames the log's intervals measure nothing.
        run.period = StatSummary{};
        run.inference = StatSummary{};
        run.verdict_time = StatSummary{};
        run.frames_per_s = -1;
    } else {
        run.counts_agree = run.frames_run == *frames && run.passed == *passed &&
                           run.failed + run.error_frames == *failed;
        if (!run.counts_agree) {
            add_note(run, run.last_source,
                     counted + ", " + shown + " (lines lost?): reported as fail");
        }
    }
    if (summary.text(rec::field::kResult) == rec::kPass && run.failed > 0) {
        add_note(run, run.last_source,
                 "the summary says PASS but frames failed their check: reported as fail");
    }
}

// A PASS that kra_test could not have written: it writes one only after
// opening its context, loading the model and releasing both, and only with a
// summary whose own fields agree. A field the summary lacks is not held
// against it (the counts' check above covers the ones every summary has).
void check_written(Run& run) {
    const SummaryRecord& summary = *run.summary;
    if (summary.text(rec::field::kResult) != rec::kPass) {
        return;
    }
    std::vector<std::string> faults;
    if (!run.context_opened) {
        faults.emplace_back("no \"kra_init_context success\" record");
    }
    if (!run.model_loaded) {
        faults.emplace_back("no \"kra_load_graph_helper success\" record");
    }
    if (!run.released) {
        faults.emplace_back("no \"kra_deinit_ctx success\" record");
    }
    const std::string* stopped = summary.value(rec::field::kStoppedBy);
    if (stopped != nullptr && *stopped != rec::kNone) {
        faults.push_back("stopped_by=" + *stopped);
    }
    const std::optional<uint64_t> frames = summary.count(rec::field::kFrames);
    const std::string* planned_text = summary.value(rec::field::kPlanned);
    const std::optional<uint64_t> planned = summary.count(rec::field::kPlanned);
    if (planned_text != nullptr && (!planned || planned != frames)) {
        faults.push_back("frames=" + summary.text(rec::field::kFrames) +
                         " planned=" + *planned_text);
    }
    const std::optional<uint64_t> failed = summary.count(rec::field::kFailed);
    // Frames the records show failing have their own note already.
    if (failed && *failed != 0 && run.failed == 0) {
        faults.push_back("failed=" + std::to_string(*failed));
    }
    // Failures the run goes on after (config, clean, unload) leave a PASS
    // with their count; more than the log shows were not kra_test's.
    const std::string* errors_text = summary.value(rec::field::kRuntimeErrors);
    const std::optional<uint64_t> errors = summary.count(rec::field::kRuntimeErrors);
    if (errors_text != nullptr && (!errors || *errors != run.nonfatal_errors)) {
        faults.push_back("runtime_errors=" + *errors_text + " against " +
                         std::to_string(run.nonfatal_errors) + " failed calls in the records");
    }
    const std::string* released = summary.value(rec::field::kReleased);
    if (released != nullptr && *released != rec::kReleasedYes) {
        faults.push_back("released=" + *released);
    }
    if (faults.empty()) {
        return;
    }
    std::string text = "not a log kra_test writes for a PASS: ";
    for (size_t i = 0; i < faults.size(); ++i) {
        text += (i > 0 ? ", " : "") + faults[i];
    }
    run.not_written = text;
    add_note(run, run.last_source, text + "; reported as fail");
}

// A run whose passing frames wrote no records: its inference figures from
// kra_test's latency records, else from its summary.
void quiet_figures_from_records(Run& run) {
    run.latency_source = LatencySource::Records;
    StatSummary& s = run.inference;
    s = StatSummary{};
    s.exact = false;
    const auto figure = [](uint64_t v) {
        return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
    };
    if (run.latency) {
        const LatencyRecord& l = *run.latency;
        s.count = l.frames;
        s.min = figure(l.min);
        s.max = figure(l.max);
        s.mean = static_cast<double>(l.mean);
        s.p50 = figure(l.p50);
        s.p90 = figure(l.p90);
        s.p99 = figure(l.p99);
        s.p999 = figure(l.p999);
        return;
    }
    if (!run.latency_buckets.empty()) {
        // The figures' record lost: redrawn from the buckets.
        const std::vector<LatencyBucket>& b = run.latency_buckets;
        const uint64_t lo = b.front().lower;
        // Never under the lowest bucket, whatever the summary says.
        const uint64_t hi = std::max(lo, run.summary->count(rec::field::kInferUsMax)
                                             .value_or(LatencyHistogram::bucket_value(
                                                 LatencyHistogram::bucket_of(b.back().lower))));
        long double sum = 0;
        for (const LatencyBucket& bucket : b) {
            s.count += bucket.count;
            sum += static_cast<long double>(bucket.count) *
                   LatencyHistogram::bucket_value(LatencyHistogram::bucket_of(bucket.lower));
        }
        s.min = figure(lo);
        s.max = figure(hi);
        // Buckets' values are estimates: the mean stays within the figures it sits between.
        s.mean = std::clamp(
            static_cast<double>(sum / static_cast<long double>(std::max<uint64_t>(s.count, 1))),
            static_cast<double>(s.min), static_cast<double>(s.max));
        s.p50 = figure(bucket_percentile(b, 50, lo, hi));
        s.p90 = figure(bucket_percentile(b, 90, lo, hi));
        s.p99 = figure(bucket_percentile(b, 99, lo, hi));
        s.p999 = figure(bucket_percentile(b, 99.9, lo, hi));
        return;
    }
    run.latency_source = LatencySource::Summary;
    const SummaryRecord& summary = *run.summary;
    const std::optional<uint64_t> frames = summary.count(rec::field::kFrames);
    const size_t fields[] = {rec::field::kInferUsMin, rec::field::kInferUsMean,
                             rec::field::kInferUsP50, rec::field::kInferUsP90,
                             rec::field::kInferUsP99, rec::field::kInferUsP999,
                             rec::field::kInferUsMax};
    std::optional<uint64_t> v[7];
    for (size_t k = 0; k < 7; ++k) {
        v[k] = summary.count(fields[k]);
        if (!v[k]) {
            return;  // an older summary: only what figures() publishes
        }
    }
    if (!frames || *frames == 0) {
        return;
    }
    s.count = *frames;
    s.min = figure(*v[0]);
    s.mean = static_cast<double>(*v[1]);
    s.p50 = figure(*v[2]);
    s.p90 = figure(*v[3]);
    s.p99 = figure(*v[4]);
    s.p999 = figure(*v[5]);
    s.max = figure(*v[6]);
}

// As above, kept only when they are in the order kra_test's figures always
// are: a forged record must not put a p99 under the p50 into every writer.
void quiet_figures(Run& run) {
    quiet_figures_from_records(run);
    const StatSummary& s = run.inference;
    if (s.count == 0) {
        return;
    }
    const bool ordered = s.min >= 0 && s.min <= s.p50 && s.p50 <= s.p90 && s.p90 <= s.p99 &&
                         s.p99 <= s.p999 && s.p999 <= s.max && std::isfinite(s.mean) &&
                         s.mean >= static_cast<double>(s.min) &&
                         s.mean <= static_cast<double>(s.max);
    if (!ordered) {
        run.inference = StatSummary{};
        add_note(
            run, run.last_source,
            std::string("the ") +
                (run.latency_source == LatencySource::Records ? "latency records'" : "summary's") +
                " inference figures are out of order (min, percentiles, max, mean): left "
                "out");
    }
}

}  // namespace

void RunAssembler::close(std::unique_ptr<Open> open) {
    Open& o = *open;
    end_frame(o, keep_frames_, Stamp{}, false);
    Run& run = o.run;
    std::stable_sort(
        run.outputs.begin(), run.outputs.end(),
        [](const OutputSummary& a, const OutputSummary& b) { return a.index < b.index; });
    run.last_source = (o.last_file < files_.size() ? files_[o.last_file] : file_) + ":" +
                      std::to_string(o.last_line);
    if (keep_frames_) {
        std::vector<int64_t> period, inference, verdict_time;
        for (const FrameRow& row : run.frames) {
            if (row.period_us >= 0)
                period.push_back(row.period_us);
            if (row.inference_us >= 0)
                inference.push_back(row.inference_us);
            if (row.verdict_us >= 0)
                verdict_time.push_back(row.verdict_us);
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
        run.frames_per_s = 1e6 / run.period.mean;
    }
    if (run.summary) {
        const std::string stopped = run.summary->text(rec::field::kStoppedBy);
        run.stopped_by = stopped.empty() ? o.derived_stop : stopped;
        check_counts(run);
        check_written(run);
        if (!run.per_frame_figures) {
            run.latency_buckets.reserve(o.buckets.size());
            for (const auto& [index, bucket] : o.buckets) {
                run.latency_buckets.push_back(bucket);
            }
            quiet_figures(run);
        }
    } else {
        run.stopped_by = o.derived_stop;
    }
    if (on_close_ && !on_close_(o.order, run)) {
        return;
    }
    done_.emplace_back(o.order, std::move(run));
}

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

// Shared by kra_report's tests: hand-made record streams and the report of one.
#ifndef KRA_REPORT_TEST_SUPPORT_H
#define KRA_REPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kra_records/catalogue.h"
#include "kra_records/scan.h"
#include "kra_report/assemble.h"
#include "kra_report/report.h"

namespace kra_report_test {

using Json = nlohmann::json;

// Records as kra_test writes them, on a clock that moves 10 us per record
// unless told otherwise. Day 0 is 2026-03-05.
class Stream {
public:
    // start_us counts microseconds from the midnight of day 0; the default start is 14:07:09.
    explicit Stream(long tid = 4242, int64_t start_us = (14 * 3600 + 7 * 60 + 9) * 1000000LL)
        : tid_(tid), t_(start_us) {}

    Stream& tid(long tid) {
        tid_ = tid;
        return *this;
    }
    // Adds a gap before the next record, on top of each record's own step.
    Stream& wait(int64_t us) {
        t_ += us;
        return *this;
    }
    // Sets the clock to an absolute time, which can also move it backwards to interleave runs.
    Stream& set_time(int64_t us) {
        t_ = us;
        return *this;
    }

    // Splits us into day, hour, minute, second and microseconds. Example: 90061000042 gives day 1
    // at 01:01:01 with micro 42, written ":42" without leading zeros as the logger does. The day
    // field is 5 plus the day count.
    static std::string stamp(int64_t us) {
        const int64_t day = us / 86400000000LL;
        int64_t rest = us % 86400000000LL;
        const int h = static_cast<int>(rest / 3600000000LL);
        rest %= 3600000000LL;
        const int m = static_cast<int>(rest / 60000000LL);
        rest %= 60000000LL;
        const int s = static_cast<int>(rest / 1000000LL);
        const long micro = static_cast<long>(rest % 1000000LL);
        char text[64];
        std::snprintf(text, sizeof(text), "2026-03-%02d %02d:%02d:%02d:%ld",
                      5 + static_cast<int>(day), h, m, s, micro);
        return text;
    }

    Stream& rec(const char* level, const std::string& message, int64_t step = 10) {
        char head[80];
        // %26s right-aligns the stamp in 26 columns, and two spaces separate the thread id from
        // the message.
        std::snprintf(head, sizeof(head), "%26s [%s] <%ld>  ", stamp(t_).c_str(), level, tid_);
        text_ += head + message + "\n";
        t_ += step;
        // A message that starts with the frame record's literal prefix closes the previous frame's
        // verdict into passed_ or failed_ and counts a new frame. Counts therefore follow the text
        // written, whichever helper wrote it.
        if (message.rfind(std::string(kra_records::literal_prefix(kra_records::kFrame)), 0) == 0) {
            end_frame();
            ++frames_;
        }
        return *this;
    }
    // A record of the catalogue, at its level, from its format and values.
    template <typename... Args>
    Stream& put(const kra_records::Entry& entry, const Args&... args) {
        return put_step(10, entry, args...);
    }
    template <typename... Args>
    Stream& put_step(int64_t step, const kra_records::Entry& entry, const Args&... args) {
        // The level text comes from the entry's numeric level through kra_report::level_name.
        return rec(level_text(entry.level), kra_records::message(entry, args...), step);
    }
    static const char* level_text(int level) {
        return kra_report::level_name(static_cast<kra_report::Level>(level));
    }
    Stream& info(const std::string& m, int64_t step = 10) { return rec("Info", m, step); }
    Stream& err(const std::string& m, int64_t step = 10) { return rec("Err", m, step); }
    Stream& crit(const std::string& m, int64_t step = 10) { return rec("Crit", m, step); }
    // Appends raw text as it is: no stamp, no clock step and no frame counting.
    Stream& line(const std::string& raw) {
        text_ += raw + "\n";
        return *this;
    }

    // Writes the records kra_test writes before its first frame, ending with the frame count.
    // model goes into the load-graph record.
    Stream& setup(unsigned frames = 3, const std::string& model = "m.zel") {
        namespace kr = kra_records;
        put(kr::kInitContextSuccess);
        put(kr::kDriverVersions, "1.4.2", "5.10.0");
        put(kr::kLoadGraphSuccess, model.c_str());
        put(kr::kBuildVersion, 0x2a5f01U);
        put(kr::kCreateJobSuccess);
        return put(kr::kFrameCount, static_cast<int>(frames));
    }

    // One frame of two inputs and `outputs` outputs; fail_byte[k] >= 0 makes
    // output k fail at that byte in the first round.
    Stream& frame(unsigned i, unsigned outputs = 2, std::vector<long> fail_byte = {},
                  int64_t infer_us = 50) {
        namespace kr = kra_records;
        put(kr::kFrame, i);
        put(kr::kLoadedInput, 0, "in0.bin", 1U, 2U);
        // infer_us is the step after the second input load, so it becomes the gap before the
        // finish record.
        put_step(infer_us, kr::kLoadedInput, 1, "in1.bin", 2U, 2U);
        put(kr::kFinishJobSuccess);
        return fetch_and_check(outputs, fail_byte, 1);
    }

    Stream& fetch_and_check(unsigned outputs, const std::vector<long>& fail_byte, int round) {
        namespace kr = kra_records;
        for (unsigned k = 0; k < outputs; ++k) {
            put(kr::kGotOutput, k, k + 1, outputs);
            // The round number is part of the dump path, so second-round dumps get names of their
            // own.
            const std::string path =
                ".//Output_" + std::to_string(round) + "round_dump_" + std::to_string(k) + ".bin";
            put(kr::kSavedOutput, k, path.c_str());
        }
        for (unsigned k = 0; k < outputs; ++k) {
            const auto count = static_cast<unsigned long>(outputs);
            // A fail_byte shorter than outputs leaves the remaining outputs passing, and a
            // negative entry also passes.
            if (k < fail_byte.size() && fail_byte[k] >= 0) {
                put(kr::kOutputDifference, static_cast<int>(fail_byte[k]), 1024);
                put(kr::kCheckFailed, k + 1, count);
            } else {
                put(kr::kCheckPass, k + 1, count);
            }
        }
        // The verdict is 2 if any entry of fail_byte is non-negative, even one past outputs;
        // otherwise it is 1. A second round overwrites the first round's verdict before the next
        // frame record or summary counts it.
        frame_verdict_ = 1;
        for (long byte : fail_byte) {
            frame_verdict_ = byte >= 0 ? 2 : frame_verdict_;
        }
        return *this;
    }

    Stream& second_round(unsigned outputs, const std::vector<long>& fail_byte) {
        put(kra_records::kSecondRoundStart);
        return fetch_and_check(outputs, fail_byte, 2);
    }

    Stream& release() {
        put(kra_records::kCleanJobSuccess);
        put(kra_records::kUnloadGraphSuccess);
        return put(kra_records::kDeinitCtxSuccess);
    }

    // The fields frames, passed and failed that rest leaves out are those
    // the stream's own frames give, as kra_test always writes them.
    Stream& summary(bool pass, const std::string& rest = "") {
        namespace kr = kra_records;
        // Closes the last frame so its verdict reaches passed_ or failed_ before the counts are
        // written.
        end_frame();
        const auto name = [](size_t field) {
            return kr::kSummaryFields[field].name;
        };
        std::string text =
            std::string(name(kr::field::kResult)) + "=" + (pass ? kr::kPass : kr::kFail);
        const std::pair<const char*, unsigned> counts[] = {{name(kr::field::kFrames), frames_},
                                                           {name(kr::field::kPassed), passed_},
                                                           {name(kr::field::kFailed), failed_}};
        for (const auto& [key, value] : counts) {
            // The leading space matches only whole keys. For example, rest
            // "first_failed_frame=none" does not count as giving failed, but " failed=0" does.
            if ((" " + rest).find(std::string(" ") + key + "=") == std::string::npos) {
                text += std::string(" ") + key + "=" + std::to_string(value);
            }
        }
        text += rest.empty() ? "" : " " + rest;
        // Counts restart so that a later run in the same stream is counted on its own.
        frames_ = passed_ = failed_ = 0;
        // A passing summary uses kSummary's level and a failing one uses kSummaryFailedLevel.
        return rec(level_text(pass ? kr::kSummary.level : kr::kSummaryFailedLevel),
                   kr::message(kr::kSummary, text.c_str()));
    }

    // The usual whole run: setup, frames 0..n-1 passing, release, summary.
    Stream& passing_run(unsigned n = 3, unsigned outputs = 2) {
        setup(n);
        for (unsigned i = 0; i < n; ++i) {
            frame(i, outputs);
        }
        release();
        // rest gives frames, passed and failed explicitly, so summary adds none of the counts it
        // derives.
        return summary(true, "frames=" + std::to_string(n) + " planned=" + std::to_string(n) +
                                 " passed=" + std::to_string(n) + " failed=0 stopped_by=none");
    }

    const std::string& text() const { return text_; }

private:
    void end_frame() {
        passed_ += frame_verdict_ == 1 ? 1 : 0;
        failed_ += frame_verdict_ == 2 ? 1 : 0;
        frame_verdict_ = 0;
    }

    unsigned frames_ = 0, passed_ = 0, failed_ = 0;
    int frame_verdict_ = 0;  // of the frame being written: 0 unchecked, 1 passed, 2 failed
    long tid_;
    int64_t t_;
    std::string text_;
};

// Feeds the log to the assembler line by line as one file named "log". It then takes the totals
// and, last, the runs that finish() returns.
inline kra_report::Report report_of(const std::string& log, bool keep_frames = true) {
    kra_report::RunAssembler assembler(keep_frames);
    assembler.begin_file("log");
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        assembler.line(line);
    }
    kra_report::Report report;
    report.inputs = {"log"};
    report.totals = assembler.totals();
    report.runs = assembler.finish();
    return report;
}

// The report of a log text as kra_report's JSON (frames kept unless told).
inline Json json_of(const std::string& log, bool keep_frames = true) {
    std::ostringstream out;
    // Goes through kra_report's own JSON writer and parses the result back, so tests check the
    // written form rather than the structs.
    kra_report::write_json(out, report_of(log, keep_frames), keep_frames);
    return Json::parse(out.str());
}

// Where actual differs from what expected names (every key of an object in
// expected must be in actual with a matching value; arrays match whole).
inline std::string mismatch(const Json& expected, const Json& actual,
                            const std::string& path = "") {
    // Returns the first difference as a path such as "/runs/0/name: expected ..., got ...", or
    // empty when expected is contained in actual. Keys that only actual has are ignored; arrays
    // must have equal length and are compared element by element.
    if (expected.is_object()) {
        if (!actual.is_object()) {
            return path + ": not an object: " + actual.dump();
        }
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (!actual.contains(it.key())) {
                return path + "/" + it.key() + ": missing";
            }
            const std::string inner =
                mismatch(it.value(), actual.at(it.key()), path + "/" + it.key());
            if (!inner.empty()) {
                return inner;
            }
        }
        return "";
    }
    if (expected.is_array()) {
        if (!actual.is_array() || actual.size() != expected.size()) {
            return path + ": expected " + expected.dump() + ", got " + actual.dump();
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string inner =
                mismatch(expected[i], actual[i], path + "/" + std::to_string(i));
            if (!inner.empty()) {
                return inner;
            }
        }
        return "";
    }
    return expected == actual ? ""
                              : path + ": expected " + expected.dump() + ", got " + actual.dump();
}

}  // namespace kra_report_test

#endif  // KRA_REPORT_TEST_SUPPORT_H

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

#include "report.h"
#include "run.h"

namespace kra_report_test {

using Json = nlohmann::json;

// Records as kra_test writes them, on a clock that moves 10 us per record
// unless told otherwise. Day 0 is 2026-03-05.
class Stream {
public:
    explicit Stream(long tid = 4242, int64_t start_us = (14 * 3600 + 7 * 60 + 9) * 1000000LL)
        : tid_(tid), t_(start_us) {}

    Stream& tid(long tid) { tid_ = tid; return *this; }
    Stream& wait(int64_t us) { t_ += us; return *this; }
    Stream& set_time(int64_t us) { t_ = us; return *this; }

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
        std::snprintf(text, sizeof(text), "2026-03-%02d %02d:%02d:%02d:%ld", 5 + static_cast<int>(day), h,
                      m, s, micro);
        return text;
    }

    Stream& rec(const char* level, const std::string& message, int64_t step = 10) {
        char head[80];
        std::snprintf(head, sizeof(head), "%26s [%s] <%ld>  ", stamp(t_).c_str(), level, tid_);
        text_ += head + message + "\n";
        t_ += step;
        if (message.rfind("Frame #", 0) == 0) {
            end_frame();
            ++frames_;
        }
        return *this;
    }
    Stream& info(const std::string& m, int64_t step = 10) { return rec("Info", m, step); }
    Stream& err(const std::string& m, int64_t step = 10) { return rec("Err", m, step); }
    Stream& crit(const std::string& m, int64_t step = 10) { return rec("Crit", m, step); }
    Stream& line(const std::string& raw) { text_ += raw + "\n"; return *this; }

    Stream& setup(unsigned frames = 3, const std::string& model = "m.zel") {
        info("kra_init_context success");
        info("Driver UMD: 1.4.2, KMD: 5.10.0");
        info("kra_load_graph_helper success: " + model);
        info("KRA BIN buildversion: 2a5f01");
        info("kra_create_job success");
        return info("frame count is : " + std::to_string(frames));
    }

    // One frame of two inputs and `outputs` outputs; fail_byte[k] >= 0 makes
    // output k fail at that byte in the first round.
    Stream& frame(unsigned i, unsigned outputs = 2, std::vector<long> fail_byte = {},
                  int64_t infer_us = 50) {
        info("Frame #" + std::to_string(i));
        info("load input tensor 0 from in0.bin (1/2)");
        info("load input tensor 1 from in1.bin (2/2)", infer_us);
        info("kra_finish_job success");
        return fetch_and_check(outputs, fail_byte, 1);
    }

    Stream& fetch_and_check(unsigned outputs, const std::vector<long>& fail_byte, int round) {
        for (unsigned k = 0; k < outputs; ++k) {
            info("get output tensor " + std::to_string(k) + " success (" + std::to_string(k + 1) +
                 "/" + std::to_string(outputs) + ")");
            info("Saved output tensor " + std::to_string(k) + " to .//Output_" + std::to_string(round) +
                 "round_dump_" + std::to_string(k) + ".bin");
        }
        for (unsigned k = 0; k < outputs; ++k) {
            const std::string count = "(" + std::to_string(k + 1) + "/" + std::to_string(outputs) + ")";
            if (k < fail_byte.size() && fail_byte[k] >= 0) {
                err("is_output_correct: error happen at (" + std::to_string(fail_byte[k]) + "/1024) ");
                err("Test Result Check FAILED! " + count);
            } else {
                crit("Test Result Check PASS! " + count);
            }
        }
        frame_verdict_ = 1;
        for (long byte : fail_byte) {
            frame_verdict_ = byte >= 0 ? 2 : frame_verdict_;
        }
        return *this;
    }

    Stream& second_round(unsigned outputs, const std::vector<long>& fail_byte) {
        info("usleep for 100000, and now 2th round dump and check start");
        return fetch_and_check(outputs, fail_byte, 2);
    }

    Stream& release() {
        info("kra_clean_job success");
        info("kra_unload_graph success");
        return info("kra_deinit_ctx success");
    }

    // The fields frames, passed and failed that rest leaves out are those
    // the stream's own frames give, as kra_test always writes them.
    Stream& summary(bool pass, const std::string& rest = "") {
        end_frame();
        std::string text = std::string("Summary: result=") + (pass ? "PASS" : "FAIL");
        const std::pair<const char*, unsigned> counts[] = {
            {"frames", frames_}, {"passed", passed_}, {"failed", failed_}};
        for (const auto& [key, value] : counts) {
            if ((" " + rest).find(std::string(" ") + key + "=") == std::string::npos) {
                text += std::string(" ") + key + "=" + std::to_string(value);
            }
        }
        text += rest.empty() ? "" : " " + rest;
        frames_ = passed_ = failed_ = 0;
        return pass ? crit(text) : err(text);
    }

    // The usual whole run: setup, frames 0..n-1 passing, release, summary.
    Stream& passing_run(unsigned n = 3, unsigned outputs = 2) {
        setup(n);
        for (unsigned i = 0; i < n; ++i) {
            frame(i, outputs);
        }
        release();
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
    kra_report::write_json(out, report_of(log, keep_frames), keep_frames);
    return Json::parse(out.str());
}

// Where actual differs from what expected names (every key of an object in
// expected must be in actual with a matching value; arrays match whole).
inline std::string mismatch(const Json& expected, const Json& actual, const std::string& path = "") {
    if (expected.is_object()) {
        if (!actual.is_object()) {
            return path + ": not an object: " + actual.dump();
        }
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            if (!actual.contains(it.key())) {
                return path + "/" + it.key() + ": missing";
            }
            const std::string inner = mismatch(it.value(), actual.at(it.key()), path + "/" + it.key());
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
            const std::string inner = mismatch(expected[i], actual[i], path + "/" + std::to_string(i));
            if (!inner.empty()) {
                return inner;
            }
        }
        return "";
    }
    return expected == actual ? "" : path + ": expected " + expected.dump() + ", got " + actual.dump();
}

}  // namespace kra_report_test

#endif  // KRA_REPORT_TEST_SUPPORT_H

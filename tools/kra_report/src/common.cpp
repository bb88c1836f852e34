#include <cmath>
#include <cstdio>

#include "report.h"

namespace kra_report {

int runs_status(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.verdict() != Verdict::Pass) {
            return 1;
        }
    }
    return 0;
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string clean_text(const std::string& text) {
    std::string clean;
    clean.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            clean += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead byte, then its continuation bytes; shortest forms only.
        size_t n = 0;
        unsigned cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        }
        bool ok = n > 0 && i + n < text.size();
        for (size_t k = 1; ok && k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        ok = ok && !(n == 2 && cp < 0x800) && !(n == 3 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        if (ok) {
            clean.append(text, i, n + 1);
            i += n + 1;
        } else {
            clean += '?';
            ++i;
        }
    }
    return clean;
}

std::string run_title(const Run& run, size_t index) {
    std::string title = "run " + std::to_string(index + 1);
    if (!run.model.empty()) {
        title += " (" + run.model + ")";
    }
    return title;
}

std::string output_failure_text(const Run& run, size_t output) {
    const OutputSummary& out = run.outputs[output];
    std::string text = "output " + std::to_string(output) + " failed in " +
                       std::to_string(out.failed) + " of " +
                       std::to_string(out.passed + out.failed + out.unchecked) +
                       " checked frames: frame";
    text += out.failed == 1 ? " " : "s ";
    for (size_t i = 0; i < out.failing_frames.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(out.failing_frames[i]);
    }
    if (out.failed > out.failing_frames.size()) {
        text += " and " + std::to_string(out.failed - out.failing_frames.size()) + " more";
    }
    if (out.first_failed_byte >= 0) {
        text += "; first differing byte " + std::to_string(out.first_failed_byte) + " in frame " +
                std::to_string(out.first_failed_frame);
    } else {
        text += "; frame " + std::to_string(out.first_failed_frame) +
                " failed without a byte compared (golden data too short)";
    }
    return text;
}

std::string iso_time(const std::string& stamp) {
    if (stamp.size() < 19) {
        return "";
    }
    std::string iso = stamp.substr(0, 19);
    iso[10] = 'T';
    return iso;
}

std::string iso_time_us(const std::string& stamp) {
    std::string iso = iso_time(stamp);
    if (iso.empty() || stamp.size() == 19) {
        return iso;
    }
    // The logger writes the microseconds without leading zeros.
    const std::string micro = stamp.substr(20);
    if (stamp[19] != ':' || micro.empty() || micro.size() > 6 ||
        micro.find_first_not_of("0123456789") != std::string::npos) {
        return "";
    }
    return iso + "." + std::string(6 - micro.size(), '0') + micro;
}

std::string run_time_text(const Run& run) {
    std::string text = iso_time(run.start_stamp);
    if (!text.empty()) {
        text[10] = ' ';
    }
    return text;
}

std::string run_line(const Run& run) {
    std::string model = run.model.empty() ? "model unknown" : run.model;
    const size_t slash = model.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < model.size()) {
        model.erase(0, slash + 1);
    }
    const std::string verdict = run.verdict_text();
    std::string line = clean_text(model) + " \xc2\xb7 " +
                       (verdict == "pass" ? "PASS" : verdict == "fail" ? "FAIL" : "INCOMPLETE");
    const std::string when = run_time_text(run);
    if (!when.empty()) {
        line += " \xc2\xb7 " + when;
    }
    return line + " \xc2\xb7 " + std::to_string(run.frames_run) +
           (run.frames_run == 1 ? " frame" : " frames");
}

LatencySeries inference_series(const Run& run) {
    LatencySeries series;
    series.run_line = run_line(run);
    series.values_us.reserve(run.frames.size());
    series.frame_numbers.reserve(run.frames.size());
    for (const FrameRow& row : run.frames) {
        if (row.verdict == Verdict::Fail) {
            series.failed.push_back(series.values_us.size());
        }
        series.frame_numbers.push_back(row.frame);
        series.values_us.push_back(row.inference_us >= 0 ? static_cast<double>(row.inference_us)
                                                          : std::nan(""));
    }
    if (run.inference.count > 0) {
        series.p50 = static_cast<double>(run.inference.p50);
        series.p90 = static_cast<double>(run.inference.p90);
        series.p99 = static_cast<double>(run.inference.p99);
        series.p999 = static_cast<double>(run.inference.p999);
    }
    return series;
}

}  // namespace kra_report

/*
 * Lays out report charts as Scene values (pixel-placed grid lines, lines, boxes, polylines, dots,
 * marks and labels) and turns a Scene into SVG text. Each layout function does the same steps in
 * order. It starts the scene with its title lines and picks the y axis. Where the x ticks depend
 * on the plot's width, it sizes a probe frame from the tick texts first. It then fixes the frame,
 * draws the axes, adds the data marks and finally the legend. Text widths are estimated from
 * per-character em widths, not measured, so every overlap test works from those estimates. The
 * *_svg functions at the end join one layout to to_svg.
 */
#include "kra_report/charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>

namespace kra_report {
namespace chart {
namespace {

// Channels are fractions from 0 to 1; rgb() scales each by 255 and rounds, so 0.13 becomes 33,
// written as 21 in hex.
constexpr Colour kInk{0.13, 0.13, 0.13};
constexpr Colour kGrid{0.88, 0.88, 0.88};
constexpr Colour kSeries{0.12, 0.40, 0.71};
constexpr Colour kOutlier{0.05, 0.18, 0.42};
// The failure colour: a pure, strong red that no other mark uses.
constexpr Colour kFailure{0.85, 0.05, 0.05};
// Kept-dump lines and texts on the timeline; kPass and kIncomplete colour the verdict dots of the
// trend charts, and kOutlier marks values above the axis and the histogram's beyond bar.
constexpr Colour kKept{0.50, 0.0, 0.0};
constexpr Colour kPass{0.10, 0.55, 0.20};
constexpr Colour kIncomplete{0.80, 0.50, 0.0};
// p50, p90, p99, p99.9
constexpr Colour kPercentileColours[4] = {
    {0.10, 0.55, 0.20}, {0.85, 0.50, 0.05}, {0.55, 0.27, 0.07}, {0.50, 0.15, 0.60}};
// Same order as kPercentileColours and the percentiles array in layout_histogram; layout_intervals
// reuses colours 0, 2 and 3 for its p50 line, its p99 line and its slowest frames.
const char* const kPercentileNames[4] = {"p50", "p90", "p99", "p99.9"};

// Font sizes in SVG pixels; text_width multiplies em widths by these to estimate how much room a
// text takes.
constexpr double kTitleSize = 14;
constexpr double kRunLineSize = 12;
constexpr double kTickSize = 11;
constexpr double kAxisLabelSize = 12;
const char* const kMicro = "\xC2\xB5";        // U+00B5, UTF-8
const char* const kAtLeast = "\xE2\x89\xA5";  // U+2265, UTF-8
// kSide is also the right margin: legend entries end at width - kSide, and title lines are fitted
// to width - 2 * kSide.
constexpr double kSide = 12;                  // left edge of the title lines

// Top-left corner and size of the plot area, as computed by plot_frame.
struct Frame {
    double x, y, w, h;  // plot area in pixels
};

// 1, 2, 5 or 10 times a power of ten: the nearest when `round`, else the
// smallest not below x.
double nice_number(double x, bool round) {
    // x must be positive, since log10 of zero is minus infinity. Example: for x = 37 the exponent
    // is 1 and the fraction 3.7, giving 50 either way; for x = 0.23 the fraction is 2.3, giving
    // 0.2 when rounding and 0.5 otherwise.
    const double exponent = std::floor(std::log10(x));
    const double fraction = x / std::pow(10.0, exponent);
    double nice;
    if (round) {
        // Rounding thresholds: a fraction from 1.5 goes to 2, from 3 to 5, and from 7 to 10.
        nice = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
    } else {
        nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    }
    return nice * std::pow(10.0, exponent);
}

// Non-finite values are ignored, so an empty or all-NaN vector counts as all integers; callers use
// the result to choose whole-microsecond bins and axis steps.
bool all_integers(const std::vector<double>& values) {
    for (double v : values) {
        if (std::isfinite(v) && v != std::floor(v))
            return false;
    }
    return true;
}

// Advance widths of DejaVu Sans (digits 0.64 em, most letters about 0.6),
// a little generous so that a wider fallback font still fits; c is the
// first byte of a character.
double char_em(unsigned char c) {
    // A multibyte character is judged by its lead byte alone and so gets the default 0.62.
    // Example: "10 ms" is 0.64 + 0.64 + 0.33 + 0.95 + 0.62 = 3.18 em, about 35 px at size 11.
    return c >= '0' && c <= '9'                                       ? 0.64
           : c == ' ' || c == '.' || c == ',' || c == ':'             ? 0.33
           : c == 'i' || c == 'l' || c == 'j' || c == 'I' || c == '|' ? 0.3
           : c >= 'A' && c <= 'Z'                                     ? 0.72
           : c == 'm' || c == 'w'                                     ? 0.95
                                                                      : 0.62;
}

// By default a label is ink-coloured, regular weight and horizontal; to_svg turns a vertical label
// -90 degrees about its own anchor point.
void add_label(Scene& s, double x, double y, std::string text, Anchor anchor, double size,
               Colour colour = kInk, bool bold = false, bool vertical = false) {
    s.labels.push_back({{x, y}, std::move(text), anchor, size, colour, bold, vertical});
}

// Cuts a text to at most `width` pixels, marking the cut with an ellipsis:
// the longest run of whole characters that fits with it, found in one pass
// (a cut from the end, measured again per character, took the square of a
// long name's length).
std::string fit_text(const std::string& text, double size, bool bold, double width) {
    // A text that fits comes back unchanged, with no ellipsis.
    if (text_width(text, size, bold) <= width)
        return text;
    // Bold is taken as 10% wider, the same factor text_width uses, so both measures agree.
    const double scale = size * (bold ? 1.1 : 1.0);
    const double dot = char_em('.');
    double em = 0;
    size_t keep = 0;
    for (size_t i = 0; i < text.size();) {
        // `em` is the width of the bytes before i. The loop stops once that width plus three dots
        // no longer fits, so `keep` ends as the longest prefix, cut at a character start, that
        // fits with the ellipsis. Example: "abcdefgh" at size 10 in 30 px gives "abc...", because
        // (3 × 0.62 + 0.99) × 10 = 28.5 fits and four letters give 34.7. When not even the dots
        // fit, keep stays 0 and only "..." is returned.
        if ((em + dot + dot + dot) * scale > width)
            break;
        keep = i;
        const auto c = static_cast<unsigned char>(text[i]);
        // Continuation bytes (10xxxxxx) add no width, and the inner loop steps over them, so the
        // cut never splits a multibyte character.
        if ((c & 0xC0) != 0x80)
            em += char_em(c);
        for (++i; i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++i) {
        }
    }
    return text.substr(0, keep) + "...";
}

// The chart's name, and under it the line saying which run it is.
Scene start_scene(int& width, int& height, const std::string& title, const std::string& run_line) {
    // width and height are in-out: they are raised to the minimums, and the callers go on to lay
    // out the plot with the raised values.
    width = std::max(width, kMinWidth);
    height = std::max(height, kMinHeight);
    Scene s;
    s.width = width;
    s.height = height;
    // The unfitted title, joined to the run line, becomes the SVG title and aria-label; only the
    // drawn labels are shortened.
    s.title = run_line.empty() ? title : title + ": " + run_line;
    // The title must be the scene's first label: layout_trend and layout_series_trend refit
    // s.labels.front() once their verdict legend is placed. Baseline 37 for the run line is the
    // row legend() searches for.
    add_label(s, kSide, 19, fit_text(title, kTitleSize, true, width - 2 * kSide), Anchor::start,
              kTitleSize, kInk, true);
    if (!run_line.empty()) {
        add_label(s, kSide, 37, fit_text(run_line, kRunLineSize, false, width - 2 * kSide),
                  Anchor::start, kRunLineSize, kInk);
    }
    return s;
}

// A one-pixel line through the middle of a pixel row or column, so it is
// drawn sharp instead of smeared over two.
double crisp(double v) {
    // Example: 100.3 becomes 100.5, so a 1-pixel stroke covers exactly the pixels from 100 to 101.
    return std::floor(v) + 0.5;
}

// Linear or logarithmic mapping of values onto a pixel range.
struct Scale {
    double lo, hi;
    bool log;
    // p0 is the pixel for lo, and length may be negative. Y axes pass the plot's bottom and -h so
    // that larger values go up. Example: lo 0, hi 200, v 50, p0 400, length -300 gives 325.
    double at(double v, double p0, double length) const {
        if (log) {
            const double l = std::log10(lo), h = std::log10(hi);
            // lo must be positive. Values below a thousandth of lo, including zero and negatives,
            // are clamped there so log10 stays finite; they land left of p0.
            return p0 + (std::log10(std::max(v, lo * 1e-3)) - l) / (h - l) * length;
        }
        return p0 + (v - lo) / (hi - lo) * length;
    }
};

struct Tick {
    double value;
    std::string text;
};

// Every text uses the axis step for its decimals, so all ticks on one axis show the same number of
// places.
std::vector<Tick> ticks_of(const Axis& a) {
    std::vector<Tick> out;
    for (double t : a.ticks)
        out.push_back({t, tick_text(t, a.step)});
    return out;
}

// Space the y axis name and tick texts need left of the plot, and the x tick
// texts right of it (the last one is centred on the plot's right edge).
Frame plot_frame(int width, int height, double top, const std::vector<Tick>& y_ticks,
                 const std::vector<Tick>& x_ticks) {
    // Left margin: the widest y tick text, plus 30 px for the rotated axis name drawn at x = 16,
    // plus an 8 px gap, and at least 64. Example: "1000" at size 11 is 28.16 px wide, giving
    // 66.16.
    double widest = 0;
    for (const Tick& t : y_ticks)
        widest = std::max(widest, text_width(t.text, kTickSize));
    const double left = std::max(64.0, 30 + widest + 8);
    double right = 18;
    // draw_axes centres each x tick text on its tick, so half of the last text can stick out past
    // the plot; the right margin keeps that half plus 8 px, and at least 18.
    if (!x_ticks.empty())
        right = std::max(right, text_width(x_ticks.back().text, kTickSize) / 2 + 8);
    // Room under the plot for the tick texts (baseline +18) and the x axis name (baseline +36).
    const double bottom = 44;
    return {left, top, width - left - right, height - top - bottom};
}

// Keeps the ticks whose texts have room: in the order given (the most
// important first), each one whose text does not come within a gap of one
// already kept. `taken` holds spans already used on the tick row.
std::vector<Tick> thin_ticks(const std::vector<Tick>& candidates, const Scale& xs, const Frame& f,
                             std::vector<std::pair<double, double>> taken = {}) {
    std::vector<Tick> kept;
    for (const Tick& t : candidates) {
        // `half` adds a 4 px gap on each side; two spans clash only when they truly overlap, so
        // spans that just touch are both kept.
        const double x = xs.at(t.value, f.x, f.w), half = text_width(t.text, kTickSize) / 2 + 4;
        // Each kept span is added to `taken`, so a later candidate is tested against spans
        // reserved by the caller and against every tick already kept.
        const bool free = std::none_of(taken.begin(), taken.end(), [&](const auto& span) {
            return x + half > span.first && x - half < span.second;
        });
        if (!free)
            continue;
        taken.push_back({x - half, x + half});
        kept.push_back(t);
    }
    // The candidates' order set the priority; sorting by value restores left-to-right order for
    // drawing.
    std::sort(kept.begin(), kept.end(),
              [](const Tick& a, const Tick& b) { return a.value < b.value; });
    return kept;
}

// Grid, axis lines, ticks and their texts, and the axis names.
void draw_axes(Scene& s, const Frame& f, const Scale& xs, const std::vector<Tick>& x_ticks,
               const Scale& ys, const std::vector<Tick>& y_ticks, const std::string& x_name,
               const std::string& y_name) {
    // The plot area is white; to_svg also writes it out as the data-plot attribute.
    s.plot = {f.x, f.y, f.w, f.h, {1, 1, 1}};
    const double left = crisp(f.x), bottom = crisp(f.y + f.h);
    for (const Tick& t : y_ticks) {
        // Each y tick gets a grid line across the plot, a 5 px stub left of the axis, and its text
        // right-aligned 8 px to the left, with the baseline 4 px lower so the digits sit on the
        // line.
        const double y = crisp(ys.at(t.value, f.y + f.h, -f.h));
        s.grid.push_back({{left, y}, {f.x + f.w, y}, kGrid, 1, false});
        s.lines.push_back({{left - 5, y}, {left, y}, kInk, 1, false});
        add_label(s, f.x - 8, y + 4, t.text, Anchor::end, kTickSize);
    }
    for (const Tick& t : x_ticks) {
        const double x = crisp(xs.at(t.value, f.x, f.w));
        s.lines.push_back({{x, bottom}, {x, bottom + 5}, kInk, 1, false});
        add_label(s, x, f.y + f.h + 18, t.text, Anchor::middle, kTickSize);
    }
    // The axis lines reach half a pixel past the corner so the two 1-pixel strokes meet with no
    // gap.
    s.lines.push_back({{left - 0.5, bottom}, {f.x + f.w, bottom}, kInk, 1, false});
    s.lines.push_back({{left, f.y}, {left, bottom + 0.5}, kInk, 1, false});
    add_label(s, f.x + f.w / 2, f.y + f.h + 36, x_name, Anchor::middle, kAxisLabelSize);
    // The y axis name is rotated and centred on the plot's height at x = 16, in the room
    // plot_frame reserves.
    add_label(s, 16, f.y + f.h / 2, y_name, Anchor::middle, kAxisLabelSize, kInk, false, true);
}

// Ticks for a whole-number axis (frames, runs) with room for their texts.
std::vector<Tick> count_ticks(double lo, double hi, double pixels) {
    // The widest text is estimated from the larger endpoint's magnitude with no decimals. As many
    // ticks as such texts with 24 px of space fit are wanted, from 2 to 7. Example: 600 px with
    // "1000" (28.16 px) gives 600 / 52.16 = 11, clamped to 7.
    const std::string widest = tick_text(std::max(std::abs(lo), std::abs(hi)), 1);
    const int target = std::clamp(int(pixels / (text_width(widest, kTickSize) + 24)), 2, 7);
    // integer = true keeps the step at 1 or more, so a count axis never shows fractional ticks.
    return ticks_of(nice_axis(lo, hi, target, true));
}

// Legend entries right-aligned on the run line's row, from the right edge in.
void legend(Scene& s, const std::vector<std::pair<std::string, Colour>>& entries) {
    // Entries are placed from the last to the first, each ending where the one to its right starts
    // 14 px earlier, so they read left to right in the given order.
    double x = s.width - kSide;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        add_label(s, x, 37, it->first, Anchor::end, kTickSize, it->second, true);
        x -= text_width(it->first, kTickSize, true) + 14;
    }
    // The run line gives way to the legend.
    const double room = x + 14 - 2 * kSide;
    for (Label& l : s.labels) {
        // Start-anchored labels on the legend row are shortened; the run line from start_scene is
        // one of them, while the legend entries themselves are end-anchored.
        if (l.at.y == 37 && l.anchor == Anchor::start)
            l.text = fit_text(l.text, l.size, false, room);
    }
}

// The message is centred in the plot, in place of any data.
void no_data(Scene& s, const Frame& f) {
    add_label(s, f.x + f.w / 2, f.y + f.h / 2, "no inference times", Anchor::middle,
              kAxisLabelSize);
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string text(buf);
    // Trailing zeros only make the file longer.
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    if (text == "-0")
        text = "0";
    return text;
}

// Example: {0.85, 0.05, 0.05} rounds to 217, 13 and 13 and gives "#d90d0d".
std::string rgb(Colour c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(std::lround(c.r * 255)),
                  int(std::lround(c.g * 255)), int(std::lround(c.b * 255)));
    return buf;
}

}  // namespace

// XML text with everything outside ASCII as character references, so the
// element reads the same whatever the enclosing page's encoding is.
std::string xml_text(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            switch (c) {
                // Only &, <, > and " are escaped; apostrophes go through unchanged, since every
                // attribute to_svg writes is in double quotes.
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                default:
                    // Control characters other than tab and line ends are not XML.
                    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                        out += char(c);
            }
            ++i;
            continue;
        }
        // The lead byte tells how many continuation bytes follow: 3 from F0, 2 from E0, 1 from C0.
        // A byte from 80 to BF cannot start a character and gets -1, which marks it invalid.
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        // These masks keep the lead byte's payload bits: 3 of them for four-byte sequences, 4 for
        // three-byte ones and 5 for two-byte ones.
        unsigned long code = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
        // The last continuation byte must lie inside the string.
        bool valid = extra > 0 && i + extra < utf8.size();
        // Each continuation byte must match 10xxxxxx and adds its 6 payload bits to the code.
        for (int k = 1; valid && k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
            valid = (cc & 0xC0) == 0x80;
            code = (code << 6) | (cc & 0x3Fu);
        }
        if (valid) {
            out += "&#" + std::to_string(code) + ";";
            i += extra + 1;
        } else {
            // Only the bad byte is used up, so the bytes after it are read again as starts of new
            // characters.
            out += "&#65533;";  // replacement character for a stray byte
            ++i;
        }
    }
    return out;
}

// The result can have more ticks than target. Example: 0 to 937 with target 5 gives step
// nice_number(234.25) = 200, and the axis runs 0 to 1000 with six ticks.
Axis nice_axis(double lo, double hi, int target, bool integer) {
    Axis a;
    // Non-finite endpoints fall back to an axis from 0 to 1.
    if (!std::isfinite(lo) || !std::isfinite(hi))
        lo = 0, hi = 1;
    if (lo > hi)
        std::swap(lo, hi);
    // An empty or near-empty range is widened, so the step computed below is never zero: 0 to 0
    // becomes -1 to 1, and 50 to 50 becomes 45 to 55.
    if (hi - lo < std::abs(hi) * 1e-12 || hi == lo) {
        const double pad = lo == 0 ? 1 : std::abs(lo) * 0.1;
        lo -= pad;
        hi += pad;
    }
    target = std::max(target, 2);
    // target - 1 intervals are wanted; rounding the step to a nice value means the real count can
    // differ.
    double step = nice_number((hi - lo) / (target - 1), true);
    // Count axes never get a step below 1.
    if (integer)
        step = std::max(step, 1.0);
    a.step = step;
    // Both ends snap outward to multiples of the step, so the data lies between the first and last
    // ticks.
    a.lo = std::floor(lo / step) * step;
    a.hi = std::ceil(hi / step) * step;
    // lround absorbs division error, such as 4.9999999, that would otherwise lose the last tick.
    const long count = std::lround((a.hi - a.lo) / step);
    for (long i = 0; i <= count; ++i)
        a.ticks.push_back(a.lo + double(i) * step);
    return a;
}

std::string tick_text(double value, double step) {
    // Enough decimals to show the step: 0.2 gives 1 and 0.05 gives 2. The -1e-9 keeps exact powers
    // of ten such as 0.1 at 1 decimal instead of 2.
    const int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    // Values within a millionth of a step of zero are taken as 0, so floating error does not print
    // as "-0.0".
    if (std::abs(value) < step * 1e-6)
        value = 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Decimals shrink as the value grows: 152.3 gives "152 µs", 12.34 gives "12.3 µs", 3.456 gives
// "3.46 µs", and a whole 7 gives "7 µs".
std::string latency_text(double us) {
    char buf[48];
    const double a = std::abs(us);
    const int decimals = a >= 100 || us == std::floor(us) ? 0 : a >= 10 ? 1 : 2;
    std::snprintf(buf, sizeof buf, "%.*f", decimals, us);
    return std::string(buf) + " " + kMicro + "s";
}

// Splits values into runs of points (x = index), with a break wherever a value is not finite. Up
// to twice `buckets` values are plotted as they are. Longer series keep only each bucket's lowest
// and highest value, so single spikes survive the thinning.
std::vector<std::vector<Point>> timeline_points(const std::vector<double>& values, int buckets) {
    std::vector<std::vector<Point>> runs;
    std::vector<Point> run;
    auto flush = [&] {
        if (!run.empty())
            runs.push_back(std::move(run));
        run.clear();
    };
    const size_t n = values.size();
    buckets = std::max(buckets, 1);
    // Short series: every finite value is a point, and each NaN ends the current run.
    if (n <= size_t(buckets) * 2) {
        for (size_t i = 0; i < n; ++i) {
            if (std::isfinite(values[i])) {
                run.push_back({double(i), values[i]});
            } else {
                flush();
            }
        }
        flush();
        return runs;
    }
    for (size_t b = 0; b < size_t(buckets); ++b) {
        // Integer bounds share the indexes out with no gaps or overlaps. Example: 1000 values in
        // 300 buckets give bucket 0 the indexes 0 to 2, bucket 1 the indexes 3 to 5 and bucket 2
        // the indexes 6 to 9.
        const size_t first = b * n / size_t(buckets), last = (b + 1) * n / size_t(buckets);
        size_t lo = n, hi = n;
        for (size_t i = first; i < last; ++i) {
            if (!std::isfinite(values[i]))
                continue;
            // Strict comparisons keep the earliest index among equal values.
            if (lo == n || values[i] < values[lo])
                lo = i;
            if (hi == n || values[i] > values[hi])
                hi = i;
        }
        // A bucket with no finite value breaks the line, as a NaN does in the short case.
        if (lo == n) {
            flush();
            continue;
        }
        // Both points go in index order so the line runs forward; a single point is added when the
        // lowest and highest are the same index.
        const size_t a = std::min(lo, hi), z = std::max(lo, hi);
        run.push_back({double(a), values[a]});
        if (z != a)
            run.push_back({double(z), values[z]});
    }
    flush();
    return runs;
}

// Continuation bytes are skipped, so each character is counted once by its lead byte. Example:
// "p99" bold at size 11 is 1.9 em × 11 × 1.1 = 22.99 px.
double text_width(const std::string& text, double size, bool bold) {
    double em = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue;
        em += char_em(c);
    }
    return em * size * (bold ? 1.1 : 1.0);
}

// The top of a latency axis. It is NaN when no value is finite.
double latency_cap(const std::vector<double>& values, double p999) {
    std::vector<double> known;
    for (double v : values) {
        if (std::isfinite(v))
            known.push_back(v);
    }
    if (known.empty())
        return std::numeric_limits<double>::quiet_NaN();
    const double hi = *std::max_element(known.begin(), known.end());
    if (!std::isfinite(p999)) {
        // Nearest-rank p99.9 when none is given: rank ceil(0.999 n) - 1, so 1000 values take index
        // 998 of the sorted copy and a single value takes index 0. nth_element reorders only the
        // local copy.
        const size_t rank = size_t(std::ceil(0.999 * double(known.size()))) - 1;
        std::nth_element(known.begin(), known.begin() + long(rank), known.end());
        p999 = known[rank];
    }
    // The maximum is kept while it is within three times the p99.9; past that, the axis stops at
    // the p99.9. Example: with a p99.9 of 200, a maximum of 500 stays at 500 and a maximum of 900
    // is capped to 200.
    return hi <= 3 * p999 ? hi : std::min(hi, p999);
}

namespace {

// Bins over values given as (value, count) by each(add): the rule of
// histogram_bins, so a histogram of kra_test's buckets is binned as the
// frames' own values would be.
template <class Each>
Histogram bins_of(Each each, bool whole, int max_bins, double top) {
    // `each` is called up to three times and must hand out the same values every time. The first
    // pass finds the range and total weight of finite values up to `top`. The second runs only
    // when nothing qualified, and the third sorts the values into the bins.
    Histogram h;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    long count = 0;
    each([&](double v, long w) {
        // Values above `top` stay out of the range; the third pass counts them as beyond, since
        // the last edge lies at or below them.
        if (!std::isfinite(v) || v > top)
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        count += w;
    });
    if (count == 0) {
        // Everything (if anything) lies above `top`.
        each([&](double v, long w) { h.beyond += std::isfinite(v) ? w : 0; });
        if (h.beyond == 0)
            return h;
        lo = hi = top;
    }
    max_bins = std::max(max_bins, 1);
    // About the square root of the weight, held between 5 and max_bins: 400 frames give 20 bins,
    // and 10 frames give ceil(3.16) = 4, raised to 5.
    int bins = std::clamp(int(std::ceil(std::sqrt(double(count)))), 5, max_bins);
    // Example: whole values from 3 to 7 with at least 5 bins get edges 2.5, 3.5 and so on up to
    // 7.5: five bins, one per value.
    if (whole && hi - lo + 1 <= bins) {
        // One bin per microsecond, centred on its value: no empty bins between.
        // Whole steps from a half: exact in a double for any count of microseconds.
        for (double e = lo - 0.5; e <= hi + 0.5; e += 1)  // NOLINT(cert-flp30-c)
            h.edges.push_back(e);
    } else if (hi <= lo) {
        // A single value that is not a whole number: one bin of ±5% around it, or ±0.5 if that is
        // wider; 20 gives the bin from 19 to 21.
        h.edges = {lo - std::max(std::abs(lo) * 0.05, 0.5),
                   lo + std::max(std::abs(lo) * 0.05, 0.5)};
    } else {
        // Logarithmic bins start at 1 us at the lowest: nothing shorter is timed.
        const double first = lo > 0 ? lo : std::min(1.0, hi / 2);
        if (whole) {
            // No bin narrower than a microsecond, so none falls between two values.
            const double most = std::log(hi / first) / std::log1p(1 / first);
            bins = std::clamp(int(std::floor(most)), 1, bins);
        }
        const double ratio = std::pow(hi / first, 1.0 / bins);
        for (int b = 0; b <= bins; ++b)
            h.edges.push_back(first * std::pow(ratio, b));
        h.edges.back() = std::nextafter(hi, std::numeric_limits<double>::infinity());
    }
    h.counts.assign(h.edges.size() - 1, 0);
    each([&](double v, long w) {
        if (!std::isfinite(v))
            return;
        // Values at or past the last edge are beyond, but only when count > 0, since the count ==
        // 0 path has already counted them.
        if (v >= h.edges.back()) {
            h.beyond += count > 0 ? w : 0;
            return;
        }
        // upper_bound finds the first edge above v, so b is the bin with edges[b] ≤ v < edges[b +
        // 1]; the clamp sends values below the first edge to bin 0.
        const auto it = std::upper_bound(h.edges.begin(), h.edges.end(), v);
        const long b = std::clamp(long(it - h.edges.begin()) - 1, 0L, long(h.counts.size()) - 1);
        h.counts[size_t(b)] += w;
    });
    return h;
}

// Top of the histogram's range from kra_test's buckets, as latency_cap has it.
double bucket_cap(const LatencySeries& series) {
    // latency_cap's rule applied to kra_test's summary. Without a recorded maximum, the last
    // bucket's value stands in for it. Without a p99.9, the maximum does, which leaves the cap at
    // the maximum.
    if (series.buckets.empty())
        return std::numeric_limits<double>::quiet_NaN();
    const double hi = std::isfinite(series.max_us) ? series.max_us : series.buckets.back().first;
    const double p999 = std::isfinite(series.p999) ? series.p999 : hi;
    return hi <= 3 * p999 ? hi : std::min(hi, p999);
}

}  // namespace

// Each value has weight 1, and the bins are whole-microsecond ones only when every finite value is
// an integer.
Histogram histogram_bins(const std::vector<double>& values, int max_bins, double top) {
    return bins_of(
        [&values](auto add) {
            for (double v : values)
                add(v, 1);
        },
        all_integers(values), max_bins, top);
}

// Plots one point per frame index, downsampled by timeline_points, with frame numbers as x tick
// texts. Failing frames are marked along the x axis, values above the capped axis are dotted on
// its top edge, and kept dumps are labelled with frame numbers.
Scene layout_timeline(const LatencySeries& series, int width, int height) {
    Scene s = start_scene(width, height, "Inference time per frame, from the log's time stamps",
                          series.run_line);
    const auto& values = series.values_us;
    // The frame number for an index, or the index itself when frame_numbers is shorter.
    const auto frame_of = [&](size_t i) {
        return i < series.frame_numbers.size() ? series.frame_numbers[i] : uint64_t(i);
    };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // The first index holding the highest value, since only a strictly greater value replaces it.
    size_t top_index = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            continue;
        lo = std::min(lo, values[i]);
        if (values[i] > hi)
            hi = values[i], top_index = i;
    }
    const bool empty = !std::isfinite(lo);
    // One slow frame must not flatten the others: the axis ends near the
    // p99.9, and what lies above is marked on its top edge.
    const double cap = empty ? 1 : latency_cap(values, series.p999);
    // The y axis starts at 0, or at the lowest value if that is negative, and ends at the cap.
    const Axis ya = empty ? nice_axis(0, 1, 5) : nice_axis(std::min(lo, 0.0), cap, 5);
    // The last index, at least 1, so a single frame still gets an axis from 0 to 1.
    const double last = std::max(double(values.size()) - 1, 1.0);
    const std::vector<Tick> y_ticks = ticks_of(ya);
    // The x ticks depend on the plot's width, which depends on the y ticks only.
    const Frame probe = plot_frame(width, height, 50, y_ticks,
                                   {{last, tick_text(double(frame_of(size_t(last))), 1)}});
    std::vector<Tick> x_ticks = count_ticks(0, last, probe.w);
    // The scale is fixed from the ticks' index values; only their texts are then swapped for frame
    // numbers.
    const Scale xs{x_ticks.front().value, x_ticks.back().value, false};
    for (Tick& t : x_ticks) {
        // A tick past the last index, added when nice_axis rounds up, keeps its index as text.
        if (t.value >= 0 && t.value < double(values.size())) {
            t.text = std::to_string(frame_of(size_t(t.value)));
        }
    }
    const Frame f = plot_frame(width, height, 50, y_ticks, x_ticks);
    const Scale ys{ya.lo, ya.hi, false};
    draw_axes(s, f, xs, x_ticks, ys, y_ticks, "frame",
              std::string("inference time (") + kMicro + "s)");
    if (empty) {
        no_data(s, f);
        return s;
    }
    auto px = [&](double i) {
        return xs.at(i, f.x, f.w);
    };
    auto py = [&](double v) {
        // Values above the axis are drawn on its top edge.
        return ys.at(std::min(v, ya.hi), f.y + f.h, -f.h);
    };

    std::vector<std::pair<std::string, Colour>> keys;
    // Failing frames along the x axis, one mark per pixel column.
    double last_x = -1;
    // Entries in `failed` are value indexes. Consecutive entries landing in the same pixel column
    // draw one mark.
    for (size_t i : series.failed) {
        const double x = std::floor(px(double(i)));
        if (x == last_x)
            continue;
        last_x = x;
        // The mark is 3 px wide and 10 px tall, standing on the x axis and covering the column x.
        s.marks.push_back({x - 1, f.y + f.h - 10, 3, 10, kFailure});
    }
    if (!series.failed.empty())
        keys.push_back({"\xE2\x96\xAE failing frame", kFailure});

    // About one bucket per pixel column of the plot, capped at kMaxTimelineBuckets, so the line
    // has at most two points per column.
    const int buckets = std::clamp(int(f.w), 1, kMaxTimelineBuckets);
    for (const auto& run : timeline_points(values, buckets)) {
        std::vector<Point> pts;
        pts.reserve(run.size());
        for (const Point& p : run)
            pts.push_back({px(p.x), py(p.y)});
        // A one-point run, such as a lone value between gaps, is drawn as a dot instead of a
        // polyline.
        if (pts.size() == 1) {
            s.dots.push_back({pts[0], 2, kSeries});
        } else {
            s.polylines.push_back({std::move(pts), kSeries, 1.5});
        }
    }

    // Frames above the axis: a mark each on the top edge, the largest named.
    last_x = -1;
    size_t above = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // The negated test also skips NaN values.
        if (!(values[i] > ya.hi))
            continue;
        // `above` counts every frame over the axis, including those sharing a column with one
        // already dotted.
        ++above;
        const double x = std::floor(px(double(i)));
        if (x == last_x)
            continue;
        last_x = x;
        s.dots.push_back({{x + 0.5, f.y}, 3.5, kOutlier});
    }
    if (above > 0) {
        const std::string text =
            "max " + latency_text(hi) + " at frame " + std::to_string(frame_of(top_index));
        const double x = px(double(top_index)), w = text_width(text, kTickSize, true);
        // The maximum's text goes right of its x when it fits inside the plot; otherwise it is
        // right-aligned to the left, but never starts left of the plot.
        const bool right = x + 8 + w <= f.x + f.w;
        add_label(s, right ? x + 8 : std::max(x - 8, f.x + w + 4), f.y + 15, text,
                  right ? Anchor::start : Anchor::end, kTickSize, kOutlier, true);
        keys.push_back({"\xE2\x97\x8F " + std::to_string(above) + " above the axis", kOutlier});
    }

    // Kept dumps: a line up from the axis and the frame number, on rows of
    // their own so that no two numbers overlap; one that has no room is left
    // out (the page lists them all).
    std::vector<std::vector<std::pair<double, double>>> rows(3);
    // Each kept frame takes the lowest of three rows (14, 28 and 42 px above the axis) where its
    // text, with 6 px of gap, meets no other; when no row is free, that frame gets no line or
    // text.
    for (size_t i : series.kept) {
        const double x = crisp(px(double(i)));
        const std::string text = "kept #" + std::to_string(frame_of(i));
        const double w = text_width(text, kTickSize);
        // The text is centred on its line but held 2 px inside the plot's edges.
        const double a = std::clamp(x - w / 2, f.x + 2, f.x + f.w - w - 2);
        for (size_t r = 0; r < rows.size(); ++r) {
            auto& row = rows[r];
            if (std::any_of(row.begin(), row.end(), [&](const auto& span) {
                    return a + w + 6 > span.first && a - 6 < span.second;
                })) {
                continue;
            }
            row.push_back({a, a + w});
            const double y = f.y + f.h - 14 - 14 * double(r);
            // A dashed line from 8 px above the axis up to just under the text's baseline.
            s.lines.push_back({{x, f.y + f.h - 8}, {x, y + 3}, kKept, 1, true});
            add_label(s, a, y, text, Anchor::start, kTickSize, kKept);
            break;
        }
    }
    if (!series.kept.empty())
        keys.push_back({"kept dump", kKept});
    legend(s, keys);
    return s;
}

// Bins the frames' inference times on a logarithmic or linear x axis, with values above the cap
// gathered into one extra bar past the last edge. A line and a tag mark each of four percentiles,
// and the percentile values are listed under the run line.
Scene layout_histogram(const LatencySeries& series, int width, int height) {
    // A run whose frames wrote no records: kra_test's own histogram.
    const bool from_buckets = series.values_us.empty() && !series.buckets.empty();
    Scene s = start_scene(width, height,
                          from_buckets ? "Inference time histogram, from kra_test's histogram"
                                       : "Inference time histogram, from the log's time stamps",
                          series.run_line);
    const double top_edge = 66;  // under the legend row of percentile values
    // Same order as kPercentileNames and kPercentileColours.
    const double percentiles[4] = {series.p50, series.p90, series.p99, series.p999};
    const std::string x_name = std::string("inference time (") + kMicro + "s, logarithmic)";
    const double cap =
        from_buckets ? bucket_cap(series) : latency_cap(series.values_us, series.p999);
    // Each bucket count is capped at 2^40 before the long sums.
    const Histogram h =
        from_buckets ? bins_of(
                           [&series](auto add) {
                               // Bounded, so no sum of them overflows.
                               for (const auto& [value, count] : series.buckets)
                                   add(value, long(std::min<uint64_t>(count, uint64_t{1} << 40)));
                           },
                           true, kMaxHistogramBins, cap)
                     : histogram_bins(series.values_us, kMaxHistogramBins, cap);
    // No finite value at all: empty axes from 0 to 1 and the no-data text.
    if (h.counts.empty()) {
        const Axis xa = nice_axis(0, 1, 6), ya = nice_axis(0, 1, 5, true);
        const Frame f = plot_frame(width, height, top_edge, ticks_of(ya), ticks_of(xa));
        draw_axes(s, f, {xa.lo, xa.hi, false}, ticks_of(xa), {ya.lo, ya.hi, false}, ticks_of(ya),
                  x_name, "frames");
        no_data(s, f);
        return s;
    }
    const double first = h.edges.front(), last = h.edges.back();
    // A logarithmic scale needs a positive first edge. Whole-microsecond bins that start at a
    // value of 0 have a first edge of -0.5, which makes the axis linear.
    const bool log = first > 0;
    // The "≥ X" bin sits half a bin's width past the last edge.
    const double step = log ? std::pow(last / first, 1.0 / double(h.counts.size()))
                            : (last - first) / double(h.counts.size());
    auto advance = [&](double v, double bins) {
        return log ? v * std::pow(step, bins) : v + step * bins;
    };
    // With values beyond, the axis runs 1.5 steps past the last edge: a half-step gap, then a bar
    // one bin wide.
    const double axis_hi = h.beyond > 0 ? advance(last, 1.5) : last;
    const Scale xs{first, axis_hi, log};

    // Headroom above the highest bar for the percentile tags' rows.
    constexpr double kTagRow = 13;
    // Four rows of tags plus 6 px.
    const double tag_rows = 4 * kTagRow + 6;
    long top = h.beyond;
    for (long c : h.counts)
        top = std::max(top, c);
    const double plot_h = height - top_edge - 44;
    // The tallest count is stretched so the bars stay below the tag rows, but the bars never get
    // less than half the height. Example: plot_h 300 and top 120 give 120 × 300 / 242 = 148.8, and
    // nice_axis makes the y axis 0 to 150.
    const double wanted = double(top) * plot_h / std::max(plot_h - tag_rows, plot_h * 0.5);
    const Axis ya = nice_axis(0, wanted, 5, true);
    const std::vector<Tick> y_ticks = ticks_of(ya);

    // X ticks: 1, 2 and 5 times the powers of ten over a wide range (the
    // powers first), plain steps over a narrow one; the "≥ X" text first.
    const std::string beyond_text = std::string(kAtLeast) + " " + latency_text(std::ceil(cap));
    std::vector<Tick> candidates;
    // Used when the axis spans at least a factor of 4. All the 1× values come first, then the 2×
    // and then the 5×, so thin_ticks keeps powers of ten before the others.
    if (log && axis_hi / first >= 4) {
        for (double m : {1.0, 2.0, 5.0}) {
            // Decades; the bound is on the value, so rounding cannot add a step.
            // NOLINTNEXTLINE(cert-flp30-c)
            for (double p = std::pow(10.0, std::floor(std::log10(first))); p <= axis_hi; p *= 10) {
                const double v = m * p;
                // With a beyond bar, ticks stop at the last edge, so none falls in the gap or on
                // the bar.
                if (v >= first && v <= (h.beyond > 0 ? last : axis_hi))
                    candidates.push_back({v, tick_text(v, v)});
            }
        }
    } else {
        // Narrow or linear range: nice_axis ticks, keeping only those within the bins.
        const Axis xa = nice_axis(first, last, 6, all_integers(series.values_us));
        for (const Tick& t : ticks_of(xa)) {
            if (t.value >= first && t.value <= last)
                candidates.push_back(t);
        }
    }
    // Used only to size the right margin when there is no beyond text.
    const std::string longest = candidates.empty() ? "" : tick_text(last, 1);
    const Frame f = plot_frame(width, height, top_edge, y_ticks,
                               h.beyond > 0 ? std::vector<Tick>{{axis_hi, beyond_text}}
                                            : std::vector<Tick>{{last, longest}});
    std::vector<std::pair<double, double>> taken;
    // The beyond bar spans from 0.5 to 1.5 steps past the last edge.
    const double beyond_x0 = xs.at(advance(last, 0.5), f.x, f.w),
                 beyond_x1 = xs.at(axis_hi, f.x, f.w);
    if (h.beyond > 0) {
        const double mid = (beyond_x0 + beyond_x1) / 2,
                     half = text_width(beyond_text, kTickSize) / 2 + 4;
        // The beyond text's span is reserved before thinning, so no tick text overlaps it.
        taken.push_back({mid - half, mid + half});
    }
    const std::vector<Tick> x_ticks = thin_ticks(candidates, xs, f, taken);
    const Scale ys{ya.lo, ya.hi, false};
    draw_axes(s, f, xs, x_ticks, ys, y_ticks, x_name, "frames");

    auto px = [&](double v) {
        // The clamp keeps every bar and percentile line inside the scale's range.
        return xs.at(std::clamp(v, first, axis_hi), f.x, f.w);
    };
    auto py = [&](double v) {
        return ys.at(v, f.y + f.h, -f.h);
    };
    // A bin with frames in it stays visible however few they are.
    auto bar = [&](double x0, double x1, long count, Colour colour) {
        // The bar's top stays at least 2 px above the axis, so one frame on a tall axis still
        // shows.
        const double y = std::min(py(double(count)), f.y + f.h - 2);
        // Bars wider than 3 px leave a 1 px gap to the next; none is narrower than 1 px.
        const double gap = x1 - x0 > 3 ? 1 : 0;
        s.boxes.push_back({x0, y, std::max(x1 - x0 - gap, 1.0), f.y + f.h - y, colour});
    };
    for (size_t b = 0; b < h.counts.size(); ++b) {
        if (h.counts[b] > 0)
            bar(px(h.edges[b]), px(h.edges[b + 1]), h.counts[b], kSeries);
    }
    if (h.beyond > 0) {
        bar(beyond_x0, beyond_x1, h.beyond, kOutlier);
        add_label(s, (beyond_x0 + beyond_x1) / 2, f.y + f.h + 18, beyond_text, Anchor::middle,
                  kTickSize, kOutlier, true);
    }

    // The percentile values are listed left to right at y = 56, under the run line. A missing
    // percentile shows "n/a" and gets no line.
    double legend_x = kSide;
    std::vector<std::vector<std::pair<double, double>>> rows(4);
    for (int k = 0; k < 4; ++k) {
        const std::string value =
            std::isfinite(percentiles[k]) ? latency_text(percentiles[k]) : "n/a";
        const std::string entry = std::string(kPercentileNames[k]) + " " + value;
        add_label(s, legend_x, 56, entry, Anchor::start, kTickSize, kPercentileColours[k], true);
        legend_x += text_width(entry, kTickSize, true) + 16;
        if (!std::isfinite(percentiles[k]))
            continue;
        const double x = px(percentiles[k]);
        s.lines.push_back({{x, f.y}, {x, f.y + f.h}, kPercentileColours[k], 1.5, true});
        // Each tag on the side of its line with room, on the highest row where
        // it meets no other tag: close percentiles stack instead of overlapping.
        const double w = text_width(kPercentileNames[k], kTickSize, true);
        // The tag goes right of its line when it fits, otherwise left. Rows start 12 px below the
        // plot's top and are kTagRow apart.
        const bool right = x + 4 + w <= f.x + f.w;
        const double a = right ? x + 4 : x - 4 - w;
        for (size_t r = 0; r < rows.size(); ++r) {
            auto& row = rows[r];
            if (std::any_of(row.begin(), row.end(), [&](const auto& span) {
                    return a + w + 3 > span.first && a - 3 < span.second;
                })) {
                continue;
            }
            row.push_back({a, a + w});
            add_label(s, right ? x + 4 : x - 4, f.y + 12 + kTagRow * double(r), kPercentileNames[k],
                      right ? Anchor::start : Anchor::end, kTickSize, kPercentileColours[k], true);
            break;
        }
    }
    return s;
}

// One dot per run at x = run number, counting from 1, coloured by its verdict; a run with no
// verdict counts as incomplete. A grey line joins the finite values, passing over gaps.
Scene layout_trend(const TrendSeries& trend, int width, int height) {
    Scene s = start_scene(width, height, trend.title, "");
    const size_t n = trend.values.size();
    double hi = -std::numeric_limits<double>::infinity();
    for (double v : trend.values) {
        if (std::isfinite(v))
            hi = std::max(hi, v);
    }
    const bool empty = !std::isfinite(hi);
    // The y axis always starts at 0.
    const Axis ya = nice_axis(0, empty ? 1 : hi, 5);
    const std::vector<Tick> y_ticks = ticks_of(ya);
    // At least 2 runs' worth of axis, so a single run still gets an x range from 1 to 2.
    const double runs = std::max(double(n), 2.0);
    const Frame probe = plot_frame(width, height, 34, y_ticks, {{runs, tick_text(runs, 1)}});
    const std::vector<Tick> x_ticks = count_ticks(1, runs, probe.w);
    const Frame f = plot_frame(width, height, 34, y_ticks, x_ticks);
    const Scale xs{x_ticks.front().value, x_ticks.back().value, false}, ys{ya.lo, ya.hi, false};
    draw_axes(s, f, xs, x_ticks, ys, y_ticks, "run", trend.name);
    // The verdict legend sits right of the title on its baseline, and the title, which is
    // s.labels.front(), is refitted to the room left of it.
    double x = s.width - kSide;
    for (const auto& [text, colour] :
         {std::pair{"\xE2\x97\x8F incomplete", kIncomplete},
          std::pair{"\xE2\x97\x8F fail", kFailure}, std::pair{"\xE2\x97\x8F pass", kPass}}) {
        add_label(s, x, 19, text, Anchor::end, kTickSize, colour, true);
        x -= text_width(text, kTickSize, true) + 14;
    }
    s.labels.front().text = fit_text(trend.title, kTitleSize, true, x + 14 - 2 * kSide);
    if (empty) {
        no_data(s, f);
        return s;
    }
    // Dots get smaller as runs get more numerous: 3.5 px up to 100, 2.5 up to 500, then 1.5.
    const double radius = n > 500 ? 1.5 : n > 100 ? 2.5 : 3.5;
    std::vector<Point> line;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(trend.values[i]))
            continue;
        const Point p{xs.at(double(i + 1), f.x, f.w), ys.at(trend.values[i], f.y + f.h, -f.h)};
        line.push_back(p);
        const RunVerdict v = i < trend.verdicts.size() ? trend.verdicts[i] : RunVerdict::incomplete;
        s.dots.push_back({p, radius,
                          v == RunVerdict::pass   ? kPass
                          : v == RunVerdict::fail ? kFailure
                                                  : kIncomplete});
    }
    if (line.size() > 1)
        s.polylines.push_back({std::move(line), {0.72, 0.72, 0.72}, 1});
    return s;
}

// Picks the smallest step in the list that gives at most `target` intervals, and writes each
// tick's text as a UTC time with gmtime_r.
std::vector<TimeTick> time_ticks(double lo, double hi, int target) {
    // Round steps of a clock and a calendar, in seconds.
    static constexpr double kSteps[] = {
        1,      2,      5,       10,      15,      30,       60,      120,   300,
        600,    900,    1800,    3600,    7200,    10800,    21600,   43200, 86400,
        172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000};
    target = std::max(target, 1);
    // When no step is large enough, the largest in the list is used.
    double step = kSteps[sizeof(kSteps) / sizeof(kSteps[0]) - 1];
    // Runs two days apart or more are told apart by their dates.
    const double least = hi - lo >= 2 * 86400 ? 86400 : 0;
    for (double candidate : kSteps) {
        // Example: a span of 7200 s with target 5 skips 900 (8 intervals) and takes 1800 (4).
        if (candidate >= least && (hi - lo) / candidate <= target) {
            step = candidate;
            break;
        }
    }
    const auto day_of = [](double t) {
        return static_cast<int64_t>(std::floor(t / 86400));
    };
    // When both ends fall on the same UTC day, the texts show only times.
    const bool one_day = day_of(lo) == day_of(hi);
    const char* format = step >= 86400 ? "%Y-%m-%d"
                         : one_day     ? (step < 60 ? "%H:%M:%S" : "%H:%M")
                                       : "%m-%d %H:%M";
    std::vector<TimeTick> ticks;
    // Ticks fall on whole multiples of the step counted from t = 0, so 1800 s steps land on :00
    // and :30 UTC, starting with the first one at or after lo.
    for (auto k = static_cast<int64_t>(std::ceil(lo / step)); double(k) * step <= hi; ++k) {
        const double t = double(k) * step;
        const std::time_t whole = static_cast<std::time_t>(t);
        std::tm parts{};
        char text[32] = "";
        // When the conversion fails, the tick keeps an empty text.
        if (gmtime_r(&whole, &parts) != nullptr) {
            std::strftime(text, sizeof(text), format, &parts);
        }
        ticks.push_back({t, text});
    }
    return ticks;
}

namespace {

// Line colours of the models: none of them a verdict's colour.
constexpr Colour kModelColours[] = {{0.12, 0.40, 0.71}, {0.50, 0.30, 0.70}, {0.05, 0.60, 0.65},
                                    {0.55, 0.34, 0.20}, {0.85, 0.35, 0.65}, {0.35, 0.35, 0.35},
                                    {0.40, 0.55, 0.85}, {0.60, 0.60, 0.10}};
// Colour of the change marks' dashed lines and texts.
constexpr Colour kChangeMark{0.30, 0.20, 0.55};
// At most this many models are named in the legend; the rest are summed up as "+N more".
constexpr size_t kLegendModels = 8;
// Height of each row of change-mark texts.
constexpr double kMarkRow = 13;

}  // namespace

// One coloured line per model, with dots coloured by verdict. The x axis is either run numbers or
// start times in seconds shown as UTC. Change marks are drawn as dashed lines with their texts
// stacked in rows.
Scene layout_series_trend(const SeriesTrend& trend, int width, int height) {
    Scene s = start_scene(width, height, trend.title, "");
    double hi = -std::numeric_limits<double>::infinity();
    double x_lo = std::numeric_limits<double>::infinity(), x_hi = -x_lo;
    // The x range covers every point, even those with no value; only finite values set the y
    // maximum.
    for (const SeriesLine& line : trend.lines) {
        for (const SeriesPoint& p : line.points) {
            x_lo = std::min(x_lo, p.x);
            x_hi = std::max(x_hi, p.x);
            if (std::isfinite(p.value))
                hi = std::max(hi, p.value);
        }
    }
    const bool empty = !std::isfinite(hi);
    const Axis ya = nice_axis(0, empty ? 1 : hi, 5);
    const std::vector<Tick> y_ticks = ticks_of(ya);
    constexpr double kTop = 52;
    Scale xs{1, 2, false};
    std::vector<Tick> x_ticks;
    std::string x_name = "run";
    if (trend.dated && std::isfinite(x_lo)) {
        // A little room either side, so the first and last runs are not on the frame.
        // At least a minute wide, so runs a moment apart still get times on the axis.
        const double span = x_hi - x_lo;
        // Example: a span of 0 pads 30 s on each side, making the axis 60 s wide; a span of 3600
        // pads max(108, -1770) = 108 s.
        const double pad = std::max(span * 0.03, (60 - span) / 2);
        xs = Scale{x_lo - pad, x_hi + pad, false};
        const Frame probe = plot_frame(width, height, kTop, y_ticks, {});
        // A sample date-and-time text stands in for the tick texts, whose width is not yet known.
        const int target =
            std::clamp(int(probe.w / (text_width("12-17 14:05", kTickSize) + 24)), 2, 7);
        for (const TimeTick& t : time_ticks(xs.lo, xs.hi, target))
            x_ticks.push_back({t.value, t.text});
        x_name = "start time";
        // Times of one day: the date goes with the axis name.
        if (!x_ticks.empty() && x_ticks.front().text.find('-') == std::string::npos) {
            const std::time_t first = static_cast<std::time_t>(x_lo);
            std::tm parts{};
            char day[16] = "";
            if (gmtime_r(&first, &parts) != nullptr &&
                std::strftime(day, sizeof(day), "%Y-%m-%d", &parts) > 0) {
                x_name += std::string(" on ") + day;
            }
        }
    } else {
        // The runs are numbered from 1; the axis reaches at least 2.
        const double runs = std::max(std::isfinite(x_hi) ? x_hi : 1.0, 2.0);
        const Frame probe = plot_frame(width, height, kTop, y_ticks, {{runs, tick_text(runs, 1)}});
        x_ticks = count_ticks(1, runs, probe.w);
        xs = Scale{x_ticks.front().value, x_ticks.back().value, false};
    }
    const Frame f = plot_frame(width, height, kTop, y_ticks, x_ticks);
    // Dates thinned to their room; ticks outside the scale dropped.
    if (trend.dated)
        x_ticks = thin_ticks(x_ticks, xs, f);
    const Scale ys{ya.lo, ya.hi, false};
    draw_axes(s, f, xs, x_ticks, ys, y_ticks, x_name, trend.name);
    double x = s.width - kSide;
    for (const auto& [text, colour] :
         {std::pair{"\xE2\x97\x8F incomplete", kIncomplete},
          std::pair{"\xE2\x97\x8F fail", kFailure}, std::pair{"\xE2\x97\x8F pass", kPass}}) {
        add_label(s, x, 19, text, Anchor::end, kTickSize, colour, true);
        x -= text_width(text, kTickSize, true) + 14;
    }
    s.labels.front().text = fit_text(trend.title, kTitleSize, true, x + 14 - 2 * kSide);
    std::vector<std::pair<std::string, Colour>> entries;
    // Legend colours index kModelColours the same way the lines below do, so each name matches its
    // line.
    for (size_t m = 0; m < trend.lines.size() && m < kLegendModels; ++m) {
        entries.push_back({"\xE2\x80\x94 " + trend.lines[m].id,
                           kModelColours[m % (sizeof(kModelColours) / sizeof(kModelColours[0]))]});
    }
    if (trend.lines.size() > kLegendModels)
        entries.push_back(
            {"+" + std::to_string(trend.lines.size() - kLegendModels) + " more", kInk});
    legend(s, entries);
    if (empty) {
        no_data(s, f);
        return s;
    }
    // Each change: a dashed line; its text on the first row where it meets no
    // other, and once only for one change seen by several models close together.
    std::vector<std::vector<std::pair<double, double>>> rows(3);
    // The latest x at which each text was labelled. A repeat of the same text less than its width
    // plus 8 px away gets only its dashed line, while one farther off is labelled again.
    std::map<std::string, double> labelled_at;
    for (const SeriesMark& mark : trend.marks) {
        const double mx = crisp(xs.at(mark.x, f.x, f.w));
        s.lines.push_back({{mx, f.y}, {mx, f.y + f.h}, kChangeMark, 1, true});
        const double w = text_width(mark.text, kTickSize, true);
        const auto seen = labelled_at.find(mark.text);
        if (seen != labelled_at.end() && std::abs(seen->second - mx) < w + 8)
            continue;
        const bool right = mx + 3 + w <= f.x + f.w;
        const double a = right ? mx + 3 : mx - 3 - w;
        for (size_t r = 0; r < rows.size(); ++r) {
            auto& row = rows[r];
            if (std::any_of(row.begin(), row.end(), [&](const auto& span) {
                    return a + w + 3 > span.first && a - 3 < span.second;
                }))
                continue;
            row.push_back({a, a + w});
            add_label(s, right ? mx + 3 : mx - 3, f.y + 12 + kMarkRow * double(r), mark.text,
                      right ? Anchor::start : Anchor::end, kTickSize, kChangeMark, true);
            labelled_at[mark.text] = mx;
            break;
        }
    }
    const size_t points = [&] {
        size_t n = 0;
        for (const SeriesLine& line : trend.lines)
            n += line.points.size();
        return n;
    }();
    // Dot size follows the total point count across all models, so every model's dots are the same
    // size.
    const double radius = points > 500 ? 1.5 : points > 100 ? 2.5 : 3.5;
    for (size_t m = 0; m < trend.lines.size(); ++m) {
        const Colour colour = kModelColours[m % (sizeof(kModelColours) / sizeof(kModelColours[0]))];
        std::vector<Point> line;
        for (const SeriesPoint& p : trend.lines[m].points) {
            if (!std::isfinite(p.value))
                continue;
            const Point at{xs.at(p.x, f.x, f.w), ys.at(p.value, f.y + f.h, -f.h)};
            line.push_back(at);
            s.dots.push_back({at, radius,
                              p.verdict == RunVerdict::pass   ? kPass
                              : p.verdict == RunVerdict::fail ? kFailure
                                                              : kIncomplete});
        }
        // A model's line even of one run, so each model has one.
        if (!line.empty())
            s.polylines.push_back({std::move(line), colour, 1.5});
    }
    return s;
}

// Draws three lines over elapsed time (interval maximum, p99, p50), one point per progress record.
// The slowest frames are drawn as dots with their frame numbers. The y axis is capped when the
// peak far exceeds the highest p99.
Scene layout_intervals(const IntervalSeries& series, int width, int height) {
    Scene s =
        start_scene(width, height, "Inference time over the run, from kra_test's progress records",
                    series.run_line);
    double t_hi = 0, hi = 0, p99_hi = 0;
    bool any = false;
    for (size_t i = 0; i < series.elapsed_s.size(); ++i) {
        t_hi = std::max(t_hi, series.elapsed_s[i]);
        // p50_us, p99_us and max_us are read at elapsed_s's indexes, so each must be at least that
        // long.
        hi = std::max({hi, series.p50_us[i], series.p99_us[i], series.max_us[i]});
        p99_hi = std::max(p99_hi, series.p99_us[i]);
        any = true;
    }
    for (const IntervalSeries::Slow& slow : series.slowest) {
        t_hi = std::max(t_hi, slow.elapsed_s);
        hi = std::max(hi, slow.us);
        any = true;
    }
    // One stall must not flatten the intervals: what lies above is marked on the top edge.
    const double cap = p99_hi > 0 && hi > 3 * p99_hi ? 1.5 * p99_hi : hi;
    const Axis ya = nice_axis(0, any && cap > 0 ? cap : 1, 5);
    const Axis xa = nice_axis(0, t_hi > 0 ? t_hi : 1, 6);
    const std::vector<Tick> y_ticks = ticks_of(ya), x_ticks = ticks_of(xa);
    const Frame f = plot_frame(width, height, 50, y_ticks, x_ticks);
    const Scale xs{xa.lo, xa.hi, false}, ys{ya.lo, ya.hi, false};
    draw_axes(s, f, xs, x_ticks, ys, y_ticks, "elapsed time (s)",
              std::string("inference time (") + kMicro + "s)");
    if (!any) {
        no_data(s, f);
        return s;
    }
    auto px = [&](double t) {
        return xs.at(t, f.x, f.w);
    };
    auto py = [&](double v) {
        return ys.at(std::min(v, ya.hi), f.y + f.h, -f.h);
    };
    std::vector<std::pair<std::string, Colour>> keys;
    // Drawn in the order max, p99, p50, so p50 lies on top; the max line is the thinnest.
    const std::pair<const std::vector<double>*, Colour> lines[] = {
        {&series.max_us, kOutlier},
        {&series.p99_us, kPercentileColours[2]},
        {&series.p50_us, kPercentileColours[0]}};
    const char* const names[] = {"\xE2\x80\x94 interval max", "\xE2\x80\x94 p99",
                                 "\xE2\x80\x94 p50"};
    // With no intervals only the slowest frames are drawn.
    for (size_t k = 0; k < 3 && !series.elapsed_s.empty(); ++k) {
        std::vector<Point> pts;
        for (size_t i = 0; i < series.elapsed_s.size(); ++i)
            pts.push_back({px(series.elapsed_s[i]), py((*lines[k].first)[i])});
        if (pts.size() == 1) {
            s.dots.push_back({pts[0], 2.5, lines[k].second});
        } else {
            s.polylines.push_back({std::move(pts), lines[k].second, k == 0 ? 1.0 : 1.5});
        }
        keys.push_back({names[k], lines[k].second});
    }
    // The slowest frames where they ran, each named just above or below its
    // dot where that meets no other name (the page lists them all).
    struct Taken {
        double x0, x1, y0, y1;
    };
    std::vector<Taken> taken;
    for (const IntervalSeries::Slow& slow : series.slowest) {
        const Point p{px(slow.elapsed_s), py(slow.us)};
        s.dots.push_back({p, 3.5, kPercentileColours[3]});
        // A frame above the axis is dotted on the top edge, so its text also gives its time.
        const std::string text =
            "#" + std::to_string(slow.frame) + (slow.us > ya.hi ? " " + latency_text(slow.us) : "");
        const double w = text_width(text, kTickSize, true);
        const double x0 = std::clamp(p.x - w / 2, f.x + 2, f.x + f.w - w - 2);
        // Eight candidate baselines alternate: r = 0 is 7 px above the dot, r = 1 is 16 px below
        // it, r = 2 is 20 px above, and so on, moving 13 px further away each time.
        for (int r = 0; r < 8; ++r) {
            // Baselines: above the dot first, then below, stepping away.
            const int away = r / 2;
            const double y = r % 2 == 0 ? p.y - 7 - 13.0 * away : p.y + 16 + 13.0 * away;
            // A baseline whose text would leave the plot is skipped.
            if (y - 11 < f.y || y + 3 > f.y + f.h)
                continue;
            // The box a text takes: 3 px on each side, and from 12 px above to 4 px below the
            // baseline.
            const Taken box{x0 - 3, x0 + w + 3, y - 12, y + 4};
            if (std::any_of(taken.begin(), taken.end(), [&](const Taken& t) {
                    return box.x0 < t.x1 && t.x0 < box.x1 && box.y0 < t.y1 && t.y0 < box.y1;
                })) {
                continue;
            }
            taken.push_back(box);
            add_label(s, x0, y, text, Anchor::start, kTickSize, kPercentileColours[3], true);
            break;
        }
    }
    if (!series.slowest.empty())
        keys.push_back({"\xE2\x97\x8F slowest frame", kPercentileColours[3]});
    legend(s, keys);
    return s;
}

// Elements are written in the order grid, boxes, lines, polylines, dots, marks, labels. Later ones
// paint over earlier ones, so failure marks and texts sit on top of bars and data lines.
std::string to_svg(const Scene& s) {
    std::ostringstream o;
    // data-plot gives the plot area's x, y, width and height in pixels.
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << s.width << "\" height=\""
      << s.height << "\" viewBox=\"0 0 " << s.width << ' ' << s.height << "\" data-plot=\""
      << number(s.plot.x) << ' ' << number(s.plot.y) << ' ' << number(s.plot.w) << ' '
      << number(s.plot.h) << "\" role=\"img\" aria-label=\"" << xml_text(s.title)
      << "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">";
    o << "<title>" << xml_text(s.title) << "</title>";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"" << rgb(s.background) << "\"/>";
    auto line = [&](const Line& l) {
        o << "<line x1=\"" << number(l.a.x) << "\" y1=\"" << number(l.a.y) << "\" x2=\""
          << number(l.b.x) << "\" y2=\"" << number(l.b.y) << "\" stroke=\"" << rgb(l.colour)
          << "\" stroke-width=\"" << number(l.width) << '"'
          << (l.dashed ? " stroke-dasharray=\"5 3\"" : "") << "/>";
    };
    for (const Line& l : s.grid)
        line(l);
    for (const Box& b : s.boxes) {
        o << "<rect x=\"" << number(b.x) << "\" y=\"" << number(b.y) << "\" width=\"" << number(b.w)
          << "\" height=\"" << number(b.h) << "\" fill=\"" << rgb(b.fill) << "\"/>";
    }
    for (const Line& l : s.lines)
        line(l);
    for (const Polyline& p : s.polylines) {
        o << "<polyline fill=\"none\" stroke=\"" << rgb(p.colour) << "\" stroke-width=\""
          << number(p.width) << "\" stroke-linejoin=\"round\" points=\"";
        for (size_t i = 0; i < p.points.size(); ++i) {
            o << (i ? " " : "") << number(p.points[i].x) << ',' << number(p.points[i].y);
        }
        o << "\"/>";
    }
    for (const Dot& d : s.dots) {
        o << "<circle cx=\"" << number(d.centre.x) << "\" cy=\"" << number(d.centre.y) << "\" r=\""
          << number(d.radius) << "\" fill=\"" << rgb(d.fill) << "\"/>";
    }
    for (const Box& b : s.marks) {
        o << "<rect x=\"" << number(b.x) << "\" y=\"" << number(b.y) << "\" width=\"" << number(b.w)
          << "\" height=\"" << number(b.h) << "\" fill=\"" << rgb(b.fill) << "\"/>";
    }
    for (const Label& l : s.labels) {
        const char* anchor = l.anchor == Anchor::start    ? "start"
                             : l.anchor == Anchor::middle ? "middle"
                                                          : "end";
        o << "<text x=\"" << number(l.at.x) << "\" y=\"" << number(l.at.y) << "\" font-size=\""
          << number(l.size) << "\" text-anchor=\"" << anchor << "\" fill=\"" << rgb(l.colour) << '"'
          << (l.bold ? " font-weight=\"bold\"" : "");
        // A vertical label turns about its own anchor point, so that point stays where the layout
        // put it.
        if (l.vertical)
            o << " transform=\"rotate(-90 " << number(l.at.x) << ' ' << number(l.at.y) << ")\"";
        o << '>' << xml_text(l.text) << "</text>";
    }
    o << "</svg>";
    return o.str();
}

}  // namespace chart

// Each *_svg function lays out its chart and writes it as SVG text. Sizes below kMinWidth or
// kMinHeight are raised inside start_scene.
std::string inference_timeline_svg(const LatencySeries& series, int width, int height) {
    return chart::to_svg(chart::layout_timeline(series, width, height));
}

std::string inference_histogram_svg(const LatencySeries& series, int width, int height) {
    return chart::to_svg(chart::layout_histogram(series, width, height));
}

std::string interval_trend_svg(const IntervalSeries& series, int width, int height) {
    return chart::to_svg(chart::layout_intervals(series, width, height));
}

std::string trend_svg(const TrendSeries& trend, int width, int height) {
    return chart::to_svg(chart::layout_trend(trend, width, height));
}

std::string series_trend_svg(const SeriesTrend& trend, int width, int height) {
    return chart::to_svg(chart::layout_series_trend(trend, width, height));
}

}  // namespace kra_report

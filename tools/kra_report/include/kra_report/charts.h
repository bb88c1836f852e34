// The report's charts: inference time per frame over a run, its histogram
// with the percentiles marked, and a figure's trend over a series of runs.
//
// Both back-ends (inline SVG for the page, cairo for --plot) draw the same
// scene: layout_*() computes every line, bar and label once, and each
// back-end only turns the primitives into its own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kra_report {

// Inference time over a run whose frames wrote no records of their own: per
// interval between progress records, its p50, p99 and maximum at the
// interval's end, and the slowest frames where they ran.
struct IntervalSeries {
    std::vector<double> elapsed_s;
    std::vector<double> p50_us, p99_us, max_us;
    struct Slow {
        double elapsed_s;
        double us;
        uint64_t frame;
    };
    std::vector<Slow> slowest;
    std::string run_line;
};

struct LatencySeries {
    // Inference time per frame in frame order, NaN where unknown.
    std::vector<double> values_us;
    // Frame number of each value; empty when it is the value's index.
    std::vector<uint64_t> frame_numbers;
    // Indexes into values_us, ascending: frames that failed their check, and
    // failed frames whose outputs were kept.
    std::vector<size_t> failed;
    std::vector<size_t> kept;
    // Which run this is ("model · FAIL · 2026-12-17 03:25:35 · 10 frames"),
    // shown under each chart's name; empty for none.
    std::string run_line;
    // NaN when there is no value.
    double p50 = std::numeric_limits<double>::quiet_NaN();
    double p90 = std::numeric_limits<double>::quiet_NaN();
    double p99 = std::numeric_limits<double>::quiet_NaN();
    double p999 = std::numeric_limits<double>::quiet_NaN();
    // Without values_us: kra_test's histogram, each bucket's middle (us) and
    // count, ascending, and the largest value.
    std::vector<std::pair<double, uint64_t>> buckets;
    double max_us = std::numeric_limits<double>::quiet_NaN();
    // Without values_us: the figures over the run, drawn instead of the
    // per-frame line when it holds any.
    IntervalSeries over_time;
    bool has_over_time() const {
        return values_us.empty() && (!over_time.elapsed_s.empty() || !over_time.slowest.empty());
    }
};

// One inline <svg> element: the interval figures over elapsed time.
std::string interval_trend_svg(const IntervalSeries& series, int width, int height);

// One inline <svg> element (valid XML, ASCII only): the inference time per
// frame, with axes, ticks and units.
std::string inference_timeline_svg(const LatencySeries& series, int width, int height);

// One inline <svg> element: the histogram of the inference times with
// p50/p90/p99/p99.9 marked and labelled.
std::string inference_histogram_svg(const LatencySeries& series, int width, int height);

enum class RunVerdict { pass, fail, incomplete };

// One figure of each run of a series, in run order.
struct TrendSeries {
    std::string name;                  // "inference p50 (µs)", the y axis
    std::string title;                 // the chart's name
    std::vector<double> values;        // NaN where a run has none
    std::vector<RunVerdict> verdicts;  // one per value
};

// One inline <svg> element: the figure per run, each point in its run's
// verdict colour.
std::string trend_svg(const TrendSeries& trend, int width, int height);

// A figure over a series of runs of several models: one line per model id,
// x the runs' start times (seconds since the epoch) when dated, else their
// positions from 1; marks where a model's build or driver changed.
struct SeriesPoint {
    double x;
    double value;  // NaN where the run has none
    RunVerdict verdict;
};
struct SeriesLine {
    std::string id;  // the model's run id, in the legend
    std::vector<SeriesPoint> points;
};
struct SeriesMark {
    double x;
    std::string text;  // the new value: "build 2a5f02", "UMD 1.5.0, KMD 5.10.0"
};
struct SeriesTrend {
    std::string name;   // the y axis
    std::string title;  // the chart's name
    bool dated = false;
    std::vector<SeriesLine> lines;
    std::vector<SeriesMark> marks;
};

// One inline <svg> element of a SeriesTrend.
std::string series_trend_svg(const SeriesTrend& trend, int width, int height);

namespace chart {

// Smallest chart drawn; smaller sizes are raised to these.
constexpr int kMinWidth = 200;
constexpr int kMinHeight = 120;
// Upper bound of the buckets a long timeline is reduced to; each bucket
// keeps its minimum and maximum, so spikes survive.
constexpr int kMaxTimelineBuckets = 1000;
constexpr int kMaxHistogramBins = 60;

struct Colour {
    double r, g, b;  // 0..1
};

struct Point {
    double x, y;
};

enum class Anchor { start, middle, end };

// Pixel coordinates, origin top left, y downwards.
struct Line {
    Point a, b;
    Colour colour;
    double width;
    bool dashed;
};
struct Box {
    double x, y, w, h;
    Colour fill;
};
struct Polyline {
    std::vector<Point> points;
    Colour colour;
    double width;
};
struct Dot {
    Point centre;
    double radius;
    Colour fill;
};
struct Label {
    Point at;          // baseline point
    std::string text;  // UTF-8
    Anchor anchor;
    double size;  // px
    Colour colour;
    bool bold;
    bool vertical;  // rotated a quarter turn anticlockwise about `at`
};

// Drawn in this order: background, grid, boxes, lines, polylines, dots,
// marks, labels.
struct Scene {
    int width = 0;
    int height = 0;
    std::string title;
    Box plot{0, 0, 0, 0, {1, 1, 1}};  // the plot area (no fill drawn)
    Colour background{1, 1, 1};
    std::vector<Line> grid;
    std::vector<Box> boxes;
    std::vector<Line> lines;
    std::vector<Polyline> polylines;
    std::vector<Dot> dots;
    std::vector<Box> marks;  // over the data: the failing frames
    std::vector<Label> labels;
};

struct Axis {
    double lo = 0, hi = 1, step = 1;
    std::vector<double> ticks;
};

// Ticks at 1, 2 or 5 times a power of ten, about `target` of them, covering
// [lo, hi]. `integer` keeps the step at 1 or more.
Axis nice_axis(double lo, double hi, int target, bool integer = false);

// Tick text with just the decimals the step needs ("0.25", "1500").
std::string tick_text(double value, double step);

// A latency for a label: "123 us"-style text with 3 significant digits,
// none after the point for a whole number (the unit is the micro sign).
std::string latency_text(double us);

// Point of the timeline for frame `index`: a long series is reduced to at
// most `buckets` buckets, each giving its minimum and maximum in frame
// order. Unknown values break the line. Returned as runs of (frame, value).
std::vector<std::vector<Point>> timeline_points(const std::vector<double>& values, int buckets);

struct Histogram {
    // Bin b counts the values in [edges[b], edges[b + 1]); values below the
    // first edge are counted in bin 0.
    std::vector<double> edges;
    std::vector<long> counts;
    long beyond = 0;  // values at or above the last edge: the "≥ X" bin
};
// Bins growing by a constant ratio (equal widths on a logarithmic axis) over
// the finite values up to `top`; values above `top` are `beyond`. A narrow
// range of whole microseconds gets one bin per microsecond. Empty when there
// is no value.
Histogram histogram_bins(const std::vector<double>& values, int max_bins,
                         double top = std::numeric_limits<double>::infinity());

// Top of a latency chart's value range: the maximum when it is within 3 times
// the p99.9, else the p99.9 (computed from the values when `p999` is NaN).
// NaN when there is no value.
double latency_cap(const std::vector<double>& values, double p999);

// Estimated width of a text in pixels, wide enough for both back-ends' fonts.
double text_width(const std::string& text, double size, bool bold = false);

Scene layout_timeline(const LatencySeries& series, int width, int height);
Scene layout_histogram(const LatencySeries& series, int width, int height);
Scene layout_trend(const TrendSeries& trend, int width, int height);
Scene layout_series_trend(const SeriesTrend& trend, int width, int height);

// Ticks of a time axis (seconds since the epoch) at a round step, about as
// many as `target`: "2026-12-17" for steps of days, "14:05" within one day,
// else "12-17 14:05".
struct TimeTick {
    double value;
    std::string text;
};
std::vector<TimeTick> time_ticks(double lo, double hi, int target);

Scene layout_intervals(const IntervalSeries& series, int width, int height);

// XML text, everything outside ASCII as character references, so that it
// reads the same whatever the enclosing document's encoding is.
std::string xml_text(const std::string& utf8);

// The scene as one <svg> element.
std::string to_svg(const Scene& scene);

}  // namespace chart
}  // namespace kra_report

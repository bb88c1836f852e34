/*
 * Tests the chart module from its numeric helpers up to finished pictures: axis and time tick
 * choice, tick and latency text, timeline point reduction, histogram binning and the latency cap,
 * then the Scene layouts (timeline, histogram, trend, intervals, series trend) and the SVG text
 * that to_svg and the draw functions emit. Layout tests read the Scene's boxes, lines, dots,
 * marks, polylines and labels directly. SVG tests parse the output with pugixml and query it by
 * XPath. Builders such as two_level_series, soak_series, long_label_series and crowded_intervals
 * make fresh series for each test, so no test depends on another or on call order.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kra_report/charts.h"

namespace kra_report {
namespace {

using chart::Point;

// An unknown value. The functions under test must skip it, break a line at it, or report it as
// absent.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- ticks -----------------------------------------------------------------

struct AxisCase {
    const char* name;
    double lo, hi;
    // Rough number of ticks wanted, passed straight to nice_axis.
    int target;
    // Asks for a step of whole numbers, as for frame counts.
    bool integer;
    double want_lo, want_hi, want_step;
};
// gtest prints a parameter with this overload, so a failure shows the case name instead of raw
// struct bytes. The other PrintTo overloads below do the same for their cases.
void PrintTo(const AxisCase& c, std::ostream* os) {
    *os << c.name;
}

class NiceAxis : public ::testing::TestWithParam<AxisCase> {};

// Checks the rounded bounds and step, and that the tick list starts exactly at lo and ends at hi.
TEST_P(NiceAxis, CoversTheRangeWithNiceSteps) {
    const AxisCase& c = GetParam();
    const chart::Axis a = chart::nice_axis(c.lo, c.hi, c.target, c.integer);
    EXPECT_DOUBLE_EQ(a.lo, c.want_lo);
    EXPECT_DOUBLE_EQ(a.hi, c.want_hi);
    EXPECT_DOUBLE_EQ(a.step, c.want_step);
    ASSERT_FALSE(a.ticks.empty());
    EXPECT_DOUBLE_EQ(a.ticks.front(), a.lo);
    // The last tick may come from repeated additions of step, so it is compared with a tolerance
    // scaled by the step, not exactly.
    EXPECT_NEAR(a.ticks.back(), a.hi, a.step * 1e-9);
}

// Worked rows: 0..2188 with 5 ticks must widen to 0..2500 in steps of 500. A single value 1000
// must open to 900..1100. Zero width at 0 must become -1..1. Reversed bounds must come back in
// order. A NaN bound must fall back to 0..1 in steps of 0.2. The lambda names each instance after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Charts, NiceAxis,
    ::testing::Values(AxisCase{"unit_range", 0, 1, 5, false, 0, 1, 0.2},
                      AxisCase{"latency_range", 0, 2188, 5, false, 0, 2500, 500},
                      AxisCase{"offset_range", 1003, 1187, 5, false, 1000, 1200, 50},
                      AxisCase{"one_value", 1000, 1000, 5, false, 900, 1100, 50},
                      AxisCase{"zero_width_at_zero", 0, 0, 5, false, -1, 1, 0.5},
                      AxisCase{"few_frames_integer", 0, 3, 7, true, 0, 3, 1},
                      AxisCase{"many_frames_integer", 0, 999999, 7, true, 0, 1000000, 200000},
                      AxisCase{"reversed", 10, 0, 6, false, 0, 10, 2},
                      AxisCase{"not_finite", kNaN, 5, 5, false, 0, 1, 0.2}),
    [](const auto& info) { return std::string(info.param.name); });

// A value, the tick step it sits on, and the exact text expected.
struct TextCase {
    const char* name;
    double value, step;
    const char* want;
};
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class TickText : public ::testing::TestWithParam<TextCase> {};

// The step decides the number of decimals, whatever the value itself needs.
TEST_P(TickText, ShowsJustTheDecimalsTheStepNeeds) {
    EXPECT_EQ(chart::tick_text(GetParam().value, GetParam().step), GetParam().want);
}

// A step of 0.05 gives two decimals, so 0.05 prints "0.05". A value of -1e-17 with step 0.2 must
// print "0.0" with no minus sign.
INSTANTIATE_TEST_SUITE_P(Charts, TickText,
                         ::testing::Values(TextCase{"whole", 1500, 500, "1500"},
                                           TextCase{"tenths", 0.6, 0.2, "0.6"},
                                           TextCase{"hundredths", 0.05, 0.05, "0.05"},
                                           TextCase{"rounding_noise_at_zero", -1e-17, 0.2, "0.0"},
                                           TextCase{"negative", -200, 100, "-200"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three significant digits, except that whole parts of four digits stay whole: 1197 keeps all four
// digits, 12.345 becomes 12.3, 1.2345 becomes 1.23, and 3 gets no trailing zeros.
TEST(Charts, LatencyTextHasThreeSignificantDigitsAndTheUnit) {
    EXPECT_EQ(chart::latency_text(1197), "1197 \xC2\xB5s");
    EXPECT_EQ(chart::latency_text(12.345), "12.3 \xC2\xB5s");
    EXPECT_EQ(chart::latency_text(1.2345), "1.23 \xC2\xB5s");
    EXPECT_EQ(chart::latency_text(3), "3 \xC2\xB5s");
}

// ---- timeline points -------------------------------------------------------

TEST(Charts, TimelineKeepsEveryFrameOfAShortSeriesAndBreaksAtUnknownValues) {
    // Seven values against a limit of 100 keep every frame. The NaN at index 2 ends the first run
    // of two. The trailing NaN ends the second run of three without adding an empty run. Each x is
    // the index in the whole series, so the second run starts at x 3.
    const auto runs = chart::timeline_points({5, 6, kNaN, 7, 8, 9, kNaN}, 100);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(runs[0].size(), 2u);
    ASSERT_EQ(runs[1].size(), 3u);
    EXPECT_DOUBLE_EQ(runs[1][0].x, 3);
    EXPECT_DOUBLE_EQ(runs[1][0].y, 7);
    EXPECT_DOUBLE_EQ(runs[1][2].x, 5);
}

TEST(Charts, TimelineOfALongSeriesIsBoundedAndKeepsSpikesAndDips) {
    // One million flat values with a single spike and a single dip. Reduction to at most 1000
    // points with a limit of 500 must still keep both at their exact index and value.
    std::vector<double> values(1000000, 100.0);
    values[777777] = 5000;
    values[123456] = 1;
    const auto runs = chart::timeline_points(values, 500);
    ASSERT_EQ(runs.size(), 1u);
    const auto& pts = runs[0];
    EXPECT_LE(pts.size(), 1000u);
    // Points must stay in x order after reduction.
    EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(), [](Point a, Point b) { return a.x < b.x; }));
    auto has = [&](double x, double y) {
        return std::any_of(pts.begin(), pts.end(), [&](Point p) { return p.x == x && p.y == y; });
    };
    EXPECT_TRUE(has(777777, 5000));
    EXPECT_TRUE(has(123456, 1));
}

// With 10000 values and a limit of 100, a lone NaN must not split the line. The run of 100 NaN
// values must split it, giving exactly two runs.
TEST(Charts, TimelineOfALongSeriesBreaksOnlyWhereAWholeBucketIsUnknown) {
    std::vector<double> values(10000, 100.0);
    values[10] = kNaN;  // inside a bucket with known values: no gap
    std::fill(values.begin() + 5000, values.begin() + 5100, kNaN);  // several whole buckets
    EXPECT_EQ(chart::timeline_points(values, 100).size(), 2u);
}

// ---- histogram bins --------------------------------------------------------

TEST(Charts, HistogramCountsEveryKnownValueOnce) {
    // The values (i * 37) % 400 added to 1000 all lie in 1000..1399. The extra NaN must not be
    // counted.
    std::vector<double> values;
    for (int i = 0; i < 1000; ++i)
        values.push_back(1000 + (i * 37) % 400);
    values.push_back(kNaN);
    const chart::Histogram h = chart::histogram_bins(values, 60);
    ASSERT_FALSE(h.counts.empty());
    EXPECT_LE(h.counts.size(), 60u);
    // Edges bound the bins, so there is always one more edge than count.
    EXPECT_EQ(h.edges.size(), h.counts.size() + 1);
    long total = 0;
    for (long c : h.counts)
        total += c;
    EXPECT_EQ(total, 1000);
    // beyond only counts values above a given top, and none is given here.
    EXPECT_EQ(h.beyond, 0);
    EXPECT_LE(h.edges.front(), 1000);
    EXPECT_GT(h.edges.back(), 1399);
}

TEST(Charts, HistogramBinsAreEqualOnALogarithmicAxisSoShortAndLongTimesBothGetBars) {
    // 20000 frames at 280, every seventh moved into 300..349, plus two far values at 5000 and
    // 136000. On a linear axis this range would leave most bins empty.
    std::vector<double> values(20000, 280);
    for (size_t i = 0; i < values.size(); i += 7)
        values[i] = 300 + double(i % 50);
    values[100] = 136000;
    values[200] = 5000;
    const chart::Histogram h = chart::histogram_bins(values, 60);
    ASSERT_GE(h.counts.size(), 3u);
    // Log-equal bins means each edge is the previous one times a fixed ratio, checked for every
    // pair.
    const double ratio = h.edges[1] / h.edges[0];
    for (size_t b = 1; b + 1 < h.edges.size(); ++b)
        EXPECT_NEAR(h.edges[b + 1] / h.edges[b], ratio, 1e-9);
    // upper_bound finds the first edge above v, and one less is the bin whose [lower, upper) span
    // holds v.
    auto bin_of = [&](double v) {
        return size_t(std::upper_bound(h.edges.begin(), h.edges.end(), v) - h.edges.begin()) - 1;
    };
    EXPECT_EQ(h.counts[bin_of(136000)], 1);
    EXPECT_EQ(h.counts[bin_of(5000)], 1);
    EXPECT_GT(h.counts[bin_of(280)], 10000);
}

TEST(Charts, HistogramPutsWhatLiesAboveTheTopInTheLastBin) {
    // A top of 400 is passed, so 136000 and 90000 land in beyond while the edges stop near 400.
    std::vector<double> values(1000, 300);
    values[5] = 136000;
    values[6] = 90000;
    const chart::Histogram h = chart::histogram_bins(values, 60, 400);
    EXPECT_EQ(h.beyond, 2);
    EXPECT_LE(h.edges.back(), 401);
    // beyond plus all bin counts must still account for all 1000 values.
    long total = h.beyond;
    for (long c : h.counts)
        total += c;
    EXPECT_EQ(total, 1000);
}

TEST(Charts, HistogramOfWholeMicrosecondsHasNoEmptyBinsBetweenThem) {
    // Whole numbers 3..7 get bins of one centred on each value, so the first edge is 2.5 and the
    // counts per value are 1,2,1,1,2.
    const chart::Histogram narrow = chart::histogram_bins({3, 4, 4, 5, 6, 7, 7}, 60);
    EXPECT_DOUBLE_EQ(narrow.edges.front(), 2.5);  // each bar centred on its value
    EXPECT_EQ(narrow.counts, (std::vector<long>{1, 2, 1, 1, 2}));
    // A wider range of whole microseconds: no bin narrower than one.
    std::vector<double> values;
    // 400 whole values must fit in 60 bins. The expectations below require that no bin is narrower
    // than one unit, so no bin can fall between two integers and stay empty.
    for (int v = 1; v <= 400; ++v)
        values.push_back(v);
    const chart::Histogram wide = chart::histogram_bins(values, 60);
    for (size_t b = 0; b + 1 < wide.edges.size(); ++b) {
        EXPECT_GE(wide.edges[b + 1] - wide.edges[b], 1 - 1e-9) << "bin " << b;
    }
    EXPECT_EQ(std::count(wide.counts.begin(), wide.counts.end(), 0L), 0);
}

TEST(Charts, HistogramOfOneValueIsOneBinAndOfNoValueIsEmpty) {
    // One distinct value makes a single bin holding all three. Only NaN, or no values, gives no
    // bins at all.
    const chart::Histogram one = chart::histogram_bins({250, 250, 250}, 60);
    ASSERT_EQ(one.counts.size(), 1u);
    EXPECT_EQ(one.counts[0], 3);
    EXPECT_TRUE(chart::histogram_bins({kNaN, kNaN}, 60).counts.empty());
    EXPECT_TRUE(chart::histogram_bins({}, 60).counts.empty());
}

TEST(Charts, HistogramStaysWithinTheBinLimitForAWideRange) {
    // Values span 1 to 1e7, seven orders of magnitude, yet the bin count must stay within the
    // limit of 60.
    std::vector<double> values{1, 1e7};
    for (int i = 0; i < 10000; ++i)
        values.push_back(i * 997.0);
    EXPECT_LE(chart::histogram_bins(values, 60).counts.size(), 60u);
}

// One latency_cap row. A NaN p999 asks the function to derive it from the values.
struct CapCase {
    const char* name;
    std::vector<double> values;
    double p999;
    double want;
};
void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class LatencyCap : public ::testing::TestWithParam<CapCase> {};

// Worked rows: max 290 is within three times a p999 of 100, so the cap is 290. 136000 is far above
// a p999 of 300, so the cap is 300. 2000 values of 280 with NaN p999 cap at 280. A p999 of 500
// above the max of 120 caps at 120.
TEST_P(LatencyCap, EndsAtTheMaximumUnlessItIsFarAboveTheP999) {
    EXPECT_DOUBLE_EQ(chart::latency_cap(GetParam().values, GetParam().p999), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Charts, LatencyCap,
    ::testing::Values(CapCase{"max_within_three_times", {100, 200, 290}, 100, 290},
                      CapCase{"outlier_far_above", {100, 200, 136000}, 300, 300},
                      CapCase{"p999_from_the_values", std::vector<double>(2000, 280), kNaN, 280},
                      CapCase{"p999_above_the_max", {100, 120}, 500, 120}),
    [](const auto& info) { return std::string(info.param.name); });

// With no known value the cap is NaN, not zero.
TEST(Charts, NoValueHasNoCap) {
    EXPECT_TRUE(std::isnan(chart::latency_cap({kNaN}, 5)));
}

// ---- the SVG elements ------------------------------------------------------

LatencySeries two_level_series() {
    // 200 frames, the first 100 at 100 and the rest at 200, with percentiles set to agree with
    // that split.
    LatencySeries s;
    for (int i = 0; i < 200; ++i)
        s.values_us.push_back(i < 100 ? 100 : 200);
    s.p50 = 100;
    s.p90 = 200;
    s.p99 = 200;
    s.p999 = 200;
    return s;
}

// Text content of every text element in document order.
std::vector<std::string> texts(const pugi::xml_document& doc) {
    std::vector<std::string> out;
    for (const auto& t : doc.select_nodes("//text"))
        out.push_back(t.node().text().get());
    return out;
}

// Exact match against whole strings only.
bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

struct SvgCase {
    const char* name;
    // Either draw function: series, width and height in, SVG text out.
    std::string (*draw)(const LatencySeries&, int, int);
};
void PrintTo(const SvgCase& c, std::ostream* os) {
    *os << c.name;
}

class SvgElement : public ::testing::TestWithParam<SvgCase> {};

TEST_P(SvgElement, IsOneAsciiSvgElementOfTheAskedSizeWithUnits) {
    // Every byte must be below 0x80, so any non-ASCII text has to be written as character
    // references that the parser turns back into the unit sign.
    const std::string svg = GetParam().draw(two_level_series(), 640, 300);
    EXPECT_TRUE(
        std::all_of(svg.begin(), svg.end(), [](char c) { return (unsigned char)c < 0x80; }));
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_string(svg.c_str());
    ASSERT_TRUE(parsed) << parsed.description();
    const pugi::xml_node root = doc.first_child();
    EXPECT_STREQ(root.name(), "svg");
    // The picture must be a single root element with nothing after it.
    EXPECT_EQ(root.next_sibling(), pugi::xml_node());
    EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
    EXPECT_EQ(root.attribute("width").as_int(), 640);
    EXPECT_EQ(root.attribute("height").as_int(), 300);
    const auto t = texts(doc);
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& text) {
        // rfind at position 0 is a prefix test: the axis title begins with the quantity and the
        // opening of the unit.
        return text.rfind("inference time (\xC2\xB5s", 0) == 0;
    }));
    EXPECT_GE(doc.select_nodes("//line").size(), 8u);  // axes and ticks
}

TEST_P(SvgElement, SaysSoWhenThereIsNoValue) {
    LatencySeries none;
    // Only unknown values. Each chart must say so in text and draw no polyline.
    none.values_us = {kNaN, kNaN};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(GetParam().draw(none, 640, 300).c_str()));
    EXPECT_TRUE(contains(texts(doc), "no inference times"));
    EXPECT_EQ(doc.select_nodes("//polyline").size(), 0u);
}

TEST_P(SvgElement, TooSmallASizeIsRaisedToTheSmallestChart) {
    pugi::xml_document doc;
    // A width of 10 and a negative height are both raised to the smallest chart size.
    ASSERT_TRUE(doc.load_string(GetParam().draw(two_level_series(), 10, -5).c_str()));
    EXPECT_EQ(doc.first_child().attribute("width").as_int(), chart::kMinWidth);
    EXPECT_EQ(doc.first_child().attribute("height").as_int(), chart::kMinHeight);
}

INSTANTIATE_TEST_SUITE_P(Charts, SvgElement,
                         ::testing::Values(SvgCase{"timeline", inference_timeline_svg},
                                           SvgCase{"histogram", inference_histogram_svg}),
                         [](const auto& info) { return std::string(info.param.name); });

// The points of an SVG polyline.
std::vector<Point> parse_points(const std::string& attr) {
    // Reads "x,y" pairs separated by whitespace. %n stores how many characters each pair used so p
    // can move past it. Parsing stops at the first text that is not a pair.
    std::vector<Point> pts;
    const char* p = attr.c_str();
    double x, y;
    int used;
    while (std::sscanf(p, " %lf,%lf%n", &x, &y, &used) == 2) {
        pts.push_back({x, y});
        p += used;
    }
    return pts;
}

TEST(Charts, TimelineLineIsWhereTheValuesAre) {
    pugi::xml_document doc;
    // 200 frames is under any reduction limit, so exactly one point per frame is expected.
    ASSERT_TRUE(doc.load_string(inference_timeline_svg(two_level_series(), 640, 300).c_str()));
    const auto lines = doc.select_nodes("//polyline");
    ASSERT_EQ(lines.size(), 1u);
    const auto pts = parse_points(lines.first().node().attribute("points").value());
    ASSERT_EQ(pts.size(), 200u);
    // The y axis starts at 0, so 200 us stands twice as high above the axis
    // as 100 us; the x axis line is the lowest horizontal line drawn.
    double axis_y = 0;
    // Undashed lines exclude the percentile markers. Horizontal ones have y1 equal to y2, and SVG
    // y grows downward, so the largest y is the x axis.
    for (const auto& l : doc.select_nodes("//line[not(@stroke-dasharray)]")) {
        const auto n = l.node();
        if (n.attribute("y1").as_double() == n.attribute("y2").as_double()) {
            axis_y = std::max(axis_y, n.attribute("y1").as_double());
        }
    }
    // pts[150] is a 200 frame and pts[50] a 100 frame. Their heights above the axis must be in
    // ratio 2 within 2 percent.
    EXPECT_NEAR((axis_y - pts[150].y) / (axis_y - pts[50].y), 2.0, 0.02);
    EXPECT_LT(pts.front().x, pts.back().x);
}

TEST(Charts, HistogramMarksAndLabelsEveryKnownPercentile) {
    LatencySeries s = two_level_series();
    // With p99.9 unknown, its legend entry reads "n/a". It gets no marker tag and no dashed line,
    // which leaves three.
    s.p999 = kNaN;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(inference_histogram_svg(s, 640, 300).c_str()));
    const auto t = texts(doc);
    EXPECT_TRUE(contains(t, "p50 100 \xC2\xB5s"));
    EXPECT_TRUE(contains(t, "p90 200 \xC2\xB5s"));
    EXPECT_TRUE(contains(t, "p99 200 \xC2\xB5s"));
    EXPECT_TRUE(contains(t, "p99.9 n/a"));
    EXPECT_TRUE(contains(t, "p50"));
    EXPECT_FALSE(contains(t, "p99.9"));
    EXPECT_EQ(doc.select_nodes("//line[@stroke-dasharray]").size(), 3u);
}

TEST(Charts, HistogramBarsAreWhereTheValuesAre) {
    // Uses the layout directly, so boxes and lines can be checked by coordinates instead of parsed
    // from SVG.
    const chart::Scene s = chart::layout_histogram(two_level_series(), 640, 300);
    const std::vector<chart::Box>& bars = s.boxes;
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_NEAR(bars[0].h, bars[1].h, 0.01);  // 100 frames each
    // The p50 marker (at 100 us) crosses the first bar, not the second.
    double p50_x = -1;
    for (const auto& l : s.lines) {
        // Takes the first dashed line, which the check below expects to be the p50 marker.
        if (l.dashed && p50_x < 0)
            p50_x = l.a.x;
    }
    EXPECT_GE(p50_x, bars[0].x);
    // One pixel of slack at the first bar's right edge allows for rounding of the marker position.
    EXPECT_LE(p50_x, bars[0].x + bars[0].w + 1);
    EXPECT_LT(p50_x, bars[1].x);
}

TEST(Charts, TextIsEscapedAndAsciiOnly) {
    chart::Scene s;
    s.width = 300;
    s.height = 200;
    // The title holds XML specials, a multi-byte character and a byte that is not valid UTF-8.
    s.title = "a<b & \"c\" \xC2\xB5 \xFF";
    s.labels.push_back({{1, 1}, s.title, chart::Anchor::start, 10, {0, 0, 0}, false, false});
    const std::string svg = chart::to_svg(s);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(svg.c_str()));
    // After a parse round trip the specials and the multi-byte character come back unchanged. The
    // invalid byte comes back as the three-byte sequence in the expectation, not as itself.
    EXPECT_STREQ(doc.select_node("//text").node().text().get(),
                 "a<b & \"c\" \xC2\xB5 \xEF\xBF\xBD");
}

// ---- soak-sized runs --------------------------------------------------------

// 20,000 frames near 280 us, one 136 ms outlier and a few more slow frames,
// failing frames and two kept dumps.
LatencySeries soak_series() {
    // The bulk is 270 plus (i * 7919) % 40, so 270..309, under the p999 of 310. Frames 400, 12345
    // and 16000 are set far above it.
    LatencySeries s;
    for (size_t i = 0; i < 20000; ++i)
        s.values_us.push_back(270 + double((i * 7919) % 40));
    s.values_us[12345] = 136000;
    s.values_us[400] = 9000;
    s.values_us[16000] = 7000;
    s.failed = {3, 5, 7, 9000, 19999};
    s.kept = {3};
    s.p50 = 290;
    s.p90 = 306;
    s.p99 = 309;
    s.p999 = 310;
    s.run_line = "resnet50.zel \xC2\xB7 FAIL \xC2\xB7 2026-12-17 03:25:35 \xC2\xB7 20000 frames";
    return s;
}

// Exact channel comparison, so expected colours must equal the layout's constants exactly.
bool same(chart::Colour a, chart::Colour b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// First label with exactly this text, or nullptr.
const chart::Label* find_label(const chart::Scene& s, const std::string& text) {
    for (const auto& l : s.labels) {
        if (l.text == text)
            return &l;
    }
    return nullptr;
}

TEST(Charts, AnOutlierDoesNotFlattenTheTimelineAndIsMarkedAndNamed) {
    // A 136000 frame on a linear axis scaled to include it would press the bulk into the bottom
    // band.
    const chart::Scene s = chart::layout_timeline(soak_series(), 900, 320);
    const chart::Box& plot = s.plot;
    size_t points = 0, high = 0;
    for (const auto& line : s.polylines) {
        for (const Point& p : line.points) {
            ++points;
            EXPECT_GE(p.y, plot.y - 1e-9);
            // plot.y is the top edge and y grows downward, so this counts points outside the
            // lowest fifth of the plot.
            high += p.y < plot.y + plot.h * 0.8;
        }
    }
    ASSERT_GT(points, 100u);
    EXPECT_GT(double(high) / double(points), 0.9);
    // Three frames lie above the axis: marks on its top edge, the largest named.
    size_t marks = 0;
    for (const auto& d : s.dots)
        marks += std::abs(d.centre.y - plot.y) < 1e-9;
    EXPECT_EQ(marks, 3u);
    EXPECT_NE(find_label(s, "max 136000 \xC2\xB5s at frame 12345"), nullptr);
    EXPECT_NE(find_label(s, "\xE2\x97\x8F 3 above the axis"), nullptr);
}

TEST(Charts, FailingFramesAreMarkedOnTheAxisAndKeptDumpsNamed) {
    LatencySeries series = soak_series();
    // Frame numbers are offset by 100 from positions, so labels that take them show 103 for
    // position 3 and 12445 for position 12345.
    series.frame_numbers.resize(series.values_us.size());
    for (size_t i = 0; i < series.frame_numbers.size(); ++i)
        series.frame_numbers[i] = 100 + i;
    const chart::Scene s = chart::layout_timeline(series, 900, 320);
    std::vector<double> xs;
    chart::Colour failure{0, 0, 0};
    for (const auto& b : s.marks)
        xs.push_back(b.x + b.w / 2), failure = b.fill;
    // 3, 5 and 7 share a pixel column: one mark for them.
    ASSERT_EQ(xs.size(), 3u);
    // Pixels per frame. Positions 9000 and 19999 must fall within 1.5 px of their linear x.
    const double per_frame = s.plot.w / 20000;
    EXPECT_NEAR(xs[1], s.plot.x + 9000 * per_frame, 1.5);
    EXPECT_NEAR(xs[2], s.plot.x + 19999 * per_frame, 1.5);
    for (const auto& b : s.marks)
        EXPECT_GE(b.y + b.h, s.plot.y + s.plot.h - 1e-9);
    EXPECT_TRUE(same(failure, {0.85, 0.05, 0.05}));
    // Frame numbers, not positions, name the frames.
    EXPECT_NE(find_label(s, "kept #103"), nullptr);
    EXPECT_NE(find_label(s, "max 136000 \xC2\xB5s at frame 12445"), nullptr);
}

TEST(Charts, EveryChartCarriesTheRunLine) {
    const LatencySeries series = soak_series();
    // Both layouts of the same series must carry the run line as a label and inside the title.
    for (const chart::Scene& s :
         {chart::layout_timeline(series, 900, 320), chart::layout_histogram(series, 900, 320)}) {
        EXPECT_NE(find_label(s, series.run_line), nullptr) << s.title;
        EXPECT_NE(s.title.find(series.run_line), std::string::npos);
    }
}

TEST(Charts, SoakHistogramHasBarsForTheSlowFramesAndALastBinForTheOutliers) {
    const chart::Scene s = chart::layout_histogram(soak_series(), 900, 320);
    EXPECT_GT(s.boxes.size(), 3u);
    for (const auto& b : s.boxes)
        EXPECT_GE(b.h, 2 - 1e-9);  // none too small to see
    // The last bin is labelled with the p99.9 value of 310.
    EXPECT_NE(find_label(s, "\xE2\x89\xA5 310 \xC2\xB5s"), nullptr);
}

// Estimated box of a label, as both back-ends place it.
chart::Box label_box(const chart::Label& l) {
    // Horizontal text spans one font size upward from 0.8 size above the baseline. The anchor
    // moves the box left by 0, half or all of the width. Vertical text spans the width upward from
    // the anchor, offset back by the same shift.
    const double w = chart::text_width(l.text, l.size, l.bold);
    const double shift = l.anchor == chart::Anchor::start    ? 0
                         : l.anchor == chart::Anchor::middle ? w / 2
                                                             : w;
    if (l.vertical)
        return {l.at.x - l.size * 0.8, l.at.y - w + shift, l.size, w, {}};
    return {l.at.x - shift, l.at.y - l.size * 0.8, w, l.size, {}};
}

LatencySeries long_label_series() {
    // Values of 1000000 to 2999999 and frame numbers from 999000 make every tick and note long. A
    // spike of 9999999, two failures and kept frames 10, 11 and 12 close together crowd labels
    // into one spot.
    LatencySeries s;
    for (size_t i = 0; i < 1000; ++i) {
        s.values_us.push_back(1000000 + double((i * 104729) % 2000000));
        s.frame_numbers.push_back(999000 + i);
    }
    s.values_us[500] = 9999999;
    s.failed = {10, 20};
    s.kept = {10, 11, 12, 700};
    s.p50 = 2000000;
    s.p90 = 2800000;
    s.p99 = 2980000;
    s.p999 = 2998000;
    s.run_line =
        "a_model_with_a_rather_long_name_that_goes_on_and_on_for_a_while.zel \xC2\xB7 FAIL "
        "\xC2\xB7 2026-12-17 03:25:35 \xC2\xB7 1000000 frames";
    return s;
}

struct FitCase {
    const char* name;
    chart::Scene (*layout)(int, int);
};
void PrintTo(const FitCase& c, std::ostream* os) {
    *os << c.name;
}

class LabelsFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(LabelsFit, InsideThePictureAndApartAtEverySizeUsed) {
    // Each layout is checked at three sizes. Every label box must lie inside the picture and share
    // no area with any earlier label, while touching edges still count as apart.
    for (const auto& [w, h] : {std::pair{900, 320}, std::pair{900, 340}, std::pair{900, 260}}) {
        const chart::Scene s = GetParam().layout(w, h);
        std::vector<chart::Box> boxes;
        for (const auto& l : s.labels) {
            const chart::Box b = label_box(l);
            EXPECT_GE(b.x, 0) << l.text;
            EXPECT_GE(b.y, 0) << l.text;
            EXPECT_LE(b.x + b.w, w) << l.text;
            EXPECT_LE(b.y + b.h, h) << l.text;
            for (size_t k = 0; k < boxes.size(); ++k) {
                const chart::Box& o = boxes[k];
                const bool apart =
                    b.x + b.w <= o.x || o.x + o.w <= b.x || b.y + b.h <= o.y || o.y + o.h <= b.y;
                EXPECT_TRUE(apart) << "\"" << l.text << "\" overlaps \"" << s.labels[k].text
                                   << "\" at " << w << "x" << h;
            }
            boxes.push_back(b);
        }
    }
}

// A soak's interval figures with its slowest frames crowded into one second.
IntervalSeries crowded_intervals() {
    // 300 one-second intervals with typical p50, p99 and max figures, and one interval at 150 s
    // holding the stall.
    IntervalSeries s;
    for (int i = 1; i <= 300; ++i) {
        s.elapsed_s.push_back(i * 1.0);
        s.p50_us.push_back(1000000 + (i % 7) * 1000);
        s.p99_us.push_back(1500000 + (i % 5) * 10000);
        s.max_us.push_back(i == 150 ? 9999999 : 2000000);
    }
    // Twelve slowest frames within 0.55 s of each other, values falling by one and frame numbers
    // rising by one, all competing for label space.
    for (uint64_t k = 0; k < 12; ++k)
        s.slowest.push_back({150.0 + 0.05 * double(k), 9999999.0 - double(k), 999000 + k});
    s.run_line = long_label_series().run_line;
    return s;
}

chart::Scene trend_of_many(int w, int h) {
    // 10000 runs with steadily rising values, every third run failing.
    TrendSeries t{"inference p99 (\xC2\xB5s)", "Inference p99 per run", {}, {}};
    for (int i = 0; i < 10000; ++i) {
        t.values.push_back(1000000 + i * 37);
        t.verdicts.push_back(i % 3 == 0 ? RunVerdict::fail : RunVerdict::pass);
    }
    return chart::layout_trend(t, w, h);
}

INSTANTIATE_TEST_SUITE_P(
    Charts, LabelsFit,
    ::testing::Values(FitCase{"timeline",
                              [](int w, int h) {
                                  return chart::layout_timeline(long_label_series(), w, h);
                              }},
                      FitCase{"histogram",
                              [](int w, int h) {
                                  return chart::layout_histogram(long_label_series(), w, h);
                              }},
                      FitCase{"soak_histogram",
                              [](int w, int h) {
                                  return chart::layout_histogram(soak_series(), w, h);
                              }},
                      FitCase{"soak_timeline",
                              [](int w, int h) {
                                  return chart::layout_timeline(soak_series(), w, h);
                              }},
                      FitCase{"trend", trend_of_many},
                      FitCase{"intervals",
                              [](int w, int h) {
                                  return chart::layout_intervals(crowded_intervals(), w, h);
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

struct TagCase {
    const char* name;
    double p50, p90, p99, p999;
};
void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.name;
}

class PercentileTags : public ::testing::TestWithParam<TagCase> {};

// Each of the four tags must exist with exactly its short name and must not overlap a tag placed
// before it.
TEST_P(PercentileTags, AreAllShownAndNeverOverlap) {
    LatencySeries s = soak_series();
    s.p50 = GetParam().p50;
    s.p90 = GetParam().p90;
    s.p99 = GetParam().p99;
    s.p999 = GetParam().p999;
    const chart::Scene scene = chart::layout_histogram(s, 900, 320);
    std::vector<chart::Box> tags;
    for (const char* name : {"p50", "p90", "p99", "p99.9"}) {
        const chart::Label* l = find_label(scene, name);
        ASSERT_NE(l, nullptr) << name;
        const chart::Box b = label_box(*l);
        for (const auto& o : tags) {
            EXPECT_TRUE(b.x + b.w <= o.x || o.x + o.w <= b.x || b.y + b.h <= o.y ||
                        o.y + o.h <= b.y)
                << name;
        }
        tags.push_back(b);
    }
}

// Rows cover tags at one value, a few apart, spread out, and pressed against the top bin near the
// series' maximum.
INSTANTIATE_TEST_SUITE_P(Charts, PercentileTags,
                         ::testing::Values(TagCase{"all_equal", 300, 300, 300, 300},
                                           TagCase{"close", 290, 291, 293, 296},
                                           TagCase{"apart", 271, 290, 305, 310},
                                           TagCase{"at_the_right_edge", 309, 310, 310, 310}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Charts, TrendPointsTakeTheirRunsVerdictColour) {
    // The third run's figure is unknown, so only three runs get dots.
    TrendSeries t{"frames per second",
                  "Frames per second per run",
                  {100, 110, kNaN, 90},
                  {RunVerdict::pass, RunVerdict::fail, RunVerdict::pass, RunVerdict::incomplete}};
    const chart::Scene s = chart::layout_trend(t, 900, 260);
    ASSERT_EQ(s.dots.size(), 3u);  // no point for the run without the figure
    // dots are in run order with the unknown run skipped, so dots[2] belongs to the incomplete
    // fourth run.
    EXPECT_TRUE(same(s.dots[0].fill, {0.10, 0.55, 0.20}));
    EXPECT_TRUE(same(s.dots[1].fill, {0.85, 0.05, 0.05}));
    EXPECT_TRUE(same(s.dots[2].fill, {0.80, 0.50, 0.0}));
    EXPECT_LT(s.dots[0].centre.x, s.dots[1].centre.x);
    EXPECT_LT(s.dots[1].centre.y, s.dots[0].centre.y);  // 110 stands above 100
}

// kra_test's histogram, given as buckets, is binned and drawn as the frames'
// own values would be.
TEST(Charts, HistogramOfBucketsDrawsTheBarsOfTheValuesThemselves) {
    LatencySeries values, buckets;
    std::map<double, uint64_t> counts;
    for (int i = 0; i < 5000; ++i) {
        // Frame 77 is 136000. Each frame with i % 500 == 3 is 9000 + i, giving 9003 to 13503. All
        // others are 240 + (i * 7919) % 25, so 240..264.
        const double v = i == 77 ? 136000 : i % 500 == 3 ? 9000 + i : 240 + (i * 7919) % 25;
        values.values_us.push_back(v);
        ++counts[v];
    }
    // The same data as exact-value buckets, one bucket per distinct value with its frame count.
    for (const auto& [v, n] : counts)
        buckets.buckets.emplace_back(v, n);
    // The maximum is given directly here, while the plain series holds its frames' values.
    buckets.max_us = 136000;
    for (LatencySeries* s : {&values, &buckets}) {
        s->p50 = 252;
        s->p90 = 262;
        s->p99 = 9503;
        s->p999 = 13503;
    }
    // Bars of both layouts must match in x, top and width.
    const chart::Scene a = chart::layout_histogram(values, 900, 320);
    const chart::Scene b = chart::layout_histogram(buckets, 900, 320);
    ASSERT_GT(a.boxes.size(), 3u);
    ASSERT_EQ(a.boxes.size(), b.boxes.size());
    for (size_t k = 0; k < a.boxes.size(); ++k) {
        EXPECT_DOUBLE_EQ(a.boxes[k].x, b.boxes[k].x) << k;
        EXPECT_DOUBLE_EQ(a.boxes[k].y, b.boxes[k].y) << k;
        EXPECT_DOUBLE_EQ(a.boxes[k].w, b.boxes[k].w) << k;
    }
    // The last bin's label uses the p99.9 of 13503.
    EXPECT_NE(find_label(b, "\xE2\x89\xA5 13503 \xC2\xB5s"), nullptr);
}

// The interval figures over elapsed time: each slow frame's dot where it
// ran, named; a stall above the axis named with its time.
TEST(Charts, IntervalsMarkTheSlowestFramesWhereTheyRan) {
    IntervalSeries s;
    // Ten one-second intervals, with interval 4 holding a max far above the rest.
    for (int i = 1; i <= 10; ++i) {
        s.elapsed_s.push_back(i);
        s.p50_us.push_back(250);
        s.p99_us.push_back(300);
        s.max_us.push_back(i == 4 ? 1000000 : 400);
    }
    // Each entry is a time in seconds, a value in microseconds and a frame number.
    s.slowest = {{3.5, 1000000, 1234}, {7.25, 390, 5678}};
    const chart::Scene scene = chart::layout_intervals(s, 900, 320);
    // One line each for the interval p50, p99 and max figures.
    EXPECT_EQ(scene.polylines.size(), 3u);
    // The frame above the axis is named with its value, while the one inside is named by number
    // alone.
    ASSERT_NE(find_label(scene, "#1234 1000000 \xC2\xB5s"), nullptr);
    ASSERT_NE(find_label(scene, "#5678"), nullptr);
    // The x of 3.5 s and 7.25 s on a 0..10 s axis.
    const auto x_of = [&](double t) {
        // The x axis here is expected to run linearly from 0 to 10 s across the plot.
        return scene.plot.x + t / 10 * scene.plot.w;
    };
    int dots = 0;
    for (const chart::Dot& d : scene.dots) {
        if (std::abs(d.centre.x - x_of(3.5)) < 0.5) {
            EXPECT_NEAR(d.centre.y, scene.plot.y, 0.5);  // on the top edge
            ++dots;
        }
        if (std::abs(d.centre.x - x_of(7.25)) < 0.5) {
            // Under the axis's top, over the p99 line's 300 us.
            EXPECT_GT(d.centre.y, scene.plot.y + 1);
            // polylines[1] is taken as the p99 line, so a dot for 390 lies above its 300 level on
            // screen.
            EXPECT_LT(d.centre.y, scene.polylines[1].points[0].y);
            ++dots;
        }
    }
    EXPECT_EQ(dots, 2);
}

}  // namespace
}  // namespace kra_report

namespace kra_report {
namespace {

// ---- the series' trend charts ------------------------------------------------

struct TimeTickCase {
    // A time span in seconds, a rough tick count, and the exact tick texts expected.
    const char* name;
    double lo, hi;
    int target;
    std::vector<std::string> want;
};
void PrintTo(const TimeTickCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeTicks : public ::testing::TestWithParam<TimeTickCase> {};

TEST_P(TimeTicks, AreRoundTimesWrittenForTheirStep) {
    const TimeTickCase& c = GetParam();
    std::vector<std::string> texts;
    // Every tick must fall inside the span, and the texts must match in order.
    for (const chart::TimeTick& t : chart::time_ticks(c.lo, c.hi, c.target)) {
        EXPECT_GE(t.value, c.lo);
        EXPECT_LE(t.value, c.hi);
        texts.push_back(t.text);
    }
    EXPECT_EQ(texts, c.want);
}

// 1796083200 is 2026-12-01 00:00:00 UTC.
constexpr double kDec1 = 1796083200;
// Rows: a span of six days and two hours with four ticks gives dates two days apart. Hours within
// one day give hour and minute. A span across midnight adds month and day to each time. A 30 s
// span gives seconds.
const TimeTickCase kTimeTickCases[] = {
    {"Nights",
     kDec1 - 3600,
     kDec1 + 6 * 86400 + 3600,
     4,
     {"2026-12-01", "2026-12-03", "2026-12-05", "2026-12-07"}},
    {"OneNight", kDec1 + 3600, kDec1 + 4 * 3600, 4, {"01:00", "02:00", "03:00", "04:00"}},
    {"AcrossMidnight",
     kDec1 - 2 * 3600,
     kDec1 + 2 * 3600,
     2,
     {"11-30 22:00", "12-01 00:00", "12-01 02:00"}},
    {"Seconds", kDec1 + 10, kDec1 + 40, 3, {"00:00:10", "00:00:20", "00:00:30", "00:00:40"}},
};
INSTANTIATE_TEST_SUITE_P(Table, TimeTicks, ::testing::ValuesIn(kTimeTickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two models over four nights, their points out of step; a build change of
// det.zel on night 3, a driver change of both on night 4.
SeriesTrend two_models(bool dated) {
    // Dated runs are a day apart, with the second model 600 s after the first. Undated runs are
    // numbered 1, 3, 5, 7 against 2, 4, 6, 8.
    SeriesTrend t;
    t.name = "inference p50 (us)";
    t.title = "Inference p50 per run";
    t.dated = dated;
    t.lines = {{"det.zel", {}}, {"cls.zel", {}}};
    for (int n = 0; n < 4; ++n) {
        const double x = dated ? kDec1 + n * 86400 : 2 * n + 1;
        // det.zel climbs from 1000 and cls.zel falls from 3000, so their lines never meet. Only
        // cls.zel's second run fails.
        t.lines[0].points.push_back({x, 1000.0 + n, RunVerdict::pass});
        t.lines[1].points.push_back(
            {dated ? x + 600 : x + 1, 3000.0 - n, n == 1 ? RunVerdict::fail : RunVerdict::pass});
    }
    // One build change, plus the same driver change at both models' fourth runs.
    t.marks = {{t.lines[0].points[2].x, "build 2a5f02"},
               {t.lines[0].points[3].x, "UMD 1.5.0, KMD 5.10.0"},
               {t.lines[1].points[3].x, "UMD 1.5.0, KMD 5.10.0"}};
    return t;
}

TEST(SeriesTrendChart, DrawsALinePerModelAndMarksEachChange) {
    for (const bool dated : {true, false}) {
        // Each model gets its own polyline of four points in increasing x, with a dot per point,
        // so eight dots.
        const chart::Scene s = chart::layout_series_trend(two_models(dated), 900, 260);
        ASSERT_EQ(s.polylines.size(), 2u) << dated;
        // Each line keeps to its model: det.zel's values sit below cls.zel's.
        for (size_t m = 0; m < 2; ++m) {
            ASSERT_EQ(s.polylines[m].points.size(), 4u);
            for (size_t i = 1; i < 4; ++i) {
                EXPECT_GT(s.polylines[m].points[i].x, s.polylines[m].points[i - 1].x);
            }
        }
        // Lower values sit lower on screen, so det.zel's first point has the larger y.
        EXPECT_GT(s.polylines[0].points[0].y, s.polylines[1].points[0].y);
        EXPECT_EQ(s.dots.size(), 8u);
        size_t dashed = 0;
        for (const chart::Line& l : s.lines) {
            dashed += l.dashed ? 1 : 0;
        }
        // One dashed line per change mark, while the label for the two driver changes appears
        // once.
        EXPECT_EQ(dashed, 3u);
        EXPECT_NE(find_label(s, "build 2a5f02"), nullptr);
        // One driver change of two models ten minutes apart: named once.
        const auto named = std::count_if(s.labels.begin(), s.labels.end(), [](const auto& l) {
            return l.text == "UMD 1.5.0, KMD 5.10.0";
        });
        EXPECT_EQ(named, 1);
        EXPECT_NE(find_label(s, "\xE2\x80\x94 det.zel"), nullptr);
        EXPECT_NE(find_label(s, "\xE2\x80\x94 cls.zel"), nullptr);
        EXPECT_NE(find_label(s, dated ? "start time" : "run"), nullptr);
        // Within one day the axis gives the times, and its name the date.
        SeriesTrend night = two_models(dated);
        for (SeriesLine& line : night.lines) {
            for (SeriesPoint& p : line.points) {
                p.x = dated ? kDec1 + 3600 + (p.x - kDec1) / 100 : p.x;
            }
        }
        EXPECT_NE(find_label(chart::layout_series_trend(night, 900, 260),
                             dated ? "start time on 2026-12-01" : "run"),
                  nullptr);
        if (dated) {
            EXPECT_NE(find_label(s, "2026-12-02"), nullptr);
        }
        // Every text inside the picture.
        for (const chart::Label& l : s.labels) {
            // Only horizontal labels are checked here. Their left edge follows from the anchor as
            // in label_box.
            const double w = chart::text_width(l.text, l.size, l.bold);
            const double left = l.anchor == chart::Anchor::start    ? l.at.x
                                : l.anchor == chart::Anchor::middle ? l.at.x - w / 2
                                                                    : l.at.x - w;
            if (!l.vertical) {
                EXPECT_GE(left, 0) << l.text;
                EXPECT_LE(left + w, s.width) << l.text;
            }
        }
    }
}

// Runs a moment apart, or at one time, still get times on the axis.
TEST(SeriesTrendChart, RunsCloseInTimeStillGetTimesOnTheAxis) {
    // Two runs at the same moment, 0.3 s apart and 59 s apart, each just after two hours past
    // kDec1.
    for (const double apart : {0.0, 0.3, 59.0}) {
        SeriesTrend t;
        t.name = "frames per second";
        t.title = "Frames per second per run";
        t.dated = true;
        t.lines = {{"det.zel",
                    {{kDec1 + 7200.2, 400, RunVerdict::pass},
                     {kDec1 + 7200.2 + apart, 410, RunVerdict::pass}}}};
        const chart::Scene s = chart::layout_series_trend(t, 900, 260);
        const auto times = std::count_if(s.labels.begin(), s.labels.end(), [](const auto& l) {
            // Counts labels whose text starts like a time around 02:00, so at least two ticks must
            // be written even for a span of zero.
            return l.text.rfind("02:0", 0) == 0 || l.text.rfind("01:5", 0) == 0;
        });
        EXPECT_GE(times, 2) << apart;
        EXPECT_NE(find_label(s, "start time on 2026-12-01"), nullptr) << apart;
    }
}

}  // namespace
}  // namespace kra_report

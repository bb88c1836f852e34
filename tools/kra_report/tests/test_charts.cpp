#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "charts.h"

namespace kra_report {
namespace {

using chart::Point;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- ticks -----------------------------------------------------------------

struct AxisCase {
  const char* name;
  double lo, hi;
  int target;
  bool integer;
  double want_lo, want_hi, want_step;
};
void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

class NiceAxis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(NiceAxis, CoversTheRangeWithNiceSteps) {
  const AxisCase& c = GetParam();
  const chart::Axis a = chart::nice_axis(c.lo, c.hi, c.target, c.integer);
  EXPECT_DOUBLE_EQ(a.lo, c.want_lo);
  EXPECT_DOUBLE_EQ(a.hi, c.want_hi);
  EXPECT_DOUBLE_EQ(a.step, c.want_step);
  ASSERT_FALSE(a.ticks.empty());
  EXPECT_DOUBLE_EQ(a.ticks.front(), a.lo);
  EXPECT_NEAR(a.ticks.back(), a.hi, a.step * 1e-9);
}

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

struct TextCase {
  const char* name;
  double value, step;
  const char* want;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TickText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TickText, ShowsJustTheDecimalsTheStepNeeds) {
  EXPECT_EQ(chart::tick_text(GetParam().value, GetParam().step), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Charts, TickText,
                         ::testing::Values(TextCase{"whole", 1500, 500, "1500"},
                                           TextCase{"tenths", 0.6, 0.2, "0.6"},
                                           TextCase{"hundredths", 0.05, 0.05, "0.05"},
                                           TextCase{"rounding_noise_at_zero", -1e-17, 0.2, "0.0"},
                                           TextCase{"negative", -200, 100, "-200"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Charts, LatencyTextHasThreeSignificantDigitsAndTheUnit) {
  EXPECT_EQ(chart::latency_text(1197), "1197 \xC2\xB5s");
  EXPECT_EQ(chart::latency_text(12.345), "12.3 \xC2\xB5s");
  EXPECT_EQ(chart::latency_text(1.2345), "1.23 \xC2\xB5s");
  EXPECT_EQ(chart::latency_text(3), "3 \xC2\xB5s");
}

// ---- timeline points -------------------------------------------------------

TEST(Charts, TimelineKeepsEveryFrameOfAShortSeriesAndBreaksAtUnknownValues) {
  const auto runs = chart::timeline_points({5, 6, kNaN, 7, 8, 9, kNaN}, 100);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].size(), 2u);
  ASSERT_EQ(runs[1].size(), 3u);
  EXPECT_DOUBLE_EQ(runs[1][0].x, 3);
  EXPECT_DOUBLE_EQ(runs[1][0].y, 7);
  EXPECT_DOUBLE_EQ(runs[1][2].x, 5);
}

TEST(Charts, TimelineOfALongSeriesIsBoundedAndKeepsSpikesAndDips) {
  std::vector<double> values(1000000, 100.0);
  values[777777] = 5000;
  values[123456] = 1;
  const auto runs = chart::timeline_points(values, 500);
  ASSERT_EQ(runs.size(), 1u);
  const auto& pts = runs[0];
  EXPECT_LE(pts.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(pts.begin(), pts.end(), [](Point a, Point b) { return a.x < b.x; }));
  auto has = [&](double x, double y) {
    return std::any_of(pts.begin(), pts.end(), [&](Point p) { return p.x == x && p.y == y; });
  };
  EXPECT_TRUE(has(777777, 5000));
  EXPECT_TRUE(has(123456, 1));
}

TEST(Charts, TimelineOfALongSeriesBreaksOnlyWhereAWholeBucketIsUnknown) {
  std::vector<double> values(10000, 100.0);
  values[10] = kNaN;  // inside a bucket with known values: no gap
  std::fill(values.begin() + 5000, values.begin() + 5100, kNaN);  // several whole buckets
  EXPECT_EQ(chart::timeline_points(values, 100).size(), 2u);
}

// ---- histogram bins --------------------------------------------------------

TEST(Charts, HistogramCountsEveryKnownValueOnce) {
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) values.push_back(1000 + (i * 37) % 400);
  values.push_back(kNaN);
  const chart::Histogram h = chart::histogram_bins(values, 60);
  ASSERT_FALSE(h.counts.empty());
  EXPECT_LE(h.counts.size(), 60u);
  long total = 0;
  for (long c : h.counts) total += c;
  EXPECT_EQ(total, 1000);
  EXPECT_LE(h.lo, 1000);
  EXPECT_GT(h.lo + h.width * double(h.counts.size()), 1399);
}

TEST(Charts, HistogramOfWholeMicrosecondsHasNoEmptyBinsBetweenThem) {
  const chart::Histogram h = chart::histogram_bins({3, 4, 4, 5, 6, 7, 7}, 60);
  EXPECT_DOUBLE_EQ(h.width, 1);
  EXPECT_DOUBLE_EQ(h.lo, 2.5);  // each bar centred on its value
  EXPECT_EQ(h.counts, (std::vector<long>{1, 2, 1, 1, 2}));
}

TEST(Charts, HistogramOfOneValueIsOneBinAndOfNoValueIsEmpty) {
  const chart::Histogram one = chart::histogram_bins({250, 250, 250}, 60);
  ASSERT_EQ(one.counts.size(), 1u);
  EXPECT_EQ(one.counts[0], 3);
  EXPECT_TRUE(chart::histogram_bins({kNaN, kNaN}, 60).counts.empty());
  EXPECT_TRUE(chart::histogram_bins({}, 60).counts.empty());
}

TEST(Charts, HistogramStaysWithinTheBinLimitForAWideRange) {
  std::vector<double> values{1, 1e7};
  for (int i = 0; i < 10000; ++i) values.push_back(i * 997.0);
  EXPECT_LE(chart::histogram_bins(values, 60).counts.size(), 60u);
}

// ---- the SVG elements ------------------------------------------------------

LatencySeries two_level_series() {
  LatencySeries s;
  for (int i = 0; i < 200; ++i) s.values_us.push_back(i < 100 ? 100 : 200);
  s.p50 = 100;
  s.p90 = 200;
  s.p99 = 200;
  s.p999 = 200;
  return s;
}

std::vector<std::string> texts(const pugi::xml_document& doc) {
  std::vector<std::string> out;
  for (const auto& t : doc.select_nodes("//text")) out.push_back(t.node().text().get());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

struct SvgCase {
  const char* name;
  std::string (*draw)(const LatencySeries&, int, int);
};
void PrintTo(const SvgCase& c, std::ostream* os) { *os << c.name; }

class SvgElement : public ::testing::TestWithParam<SvgCase> {};

TEST_P(SvgElement, IsOneAsciiSvgElementOfTheAskedSizeWithUnits) {
  const std::string svg = GetParam().draw(two_level_series(), 640, 300);
  EXPECT_TRUE(std::all_of(svg.begin(), svg.end(), [](char c) { return (unsigned char)c < 0x80; }));
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_string(svg.c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  const pugi::xml_node root = doc.first_child();
  EXPECT_STREQ(root.name(), "svg");
  EXPECT_EQ(root.next_sibling(), pugi::xml_node());
  EXPECT_STREQ(root.attribute("xmlns").value(), "http://www.w3.org/2000/svg");
  EXPECT_EQ(root.attribute("width").as_int(), 640);
  EXPECT_EQ(root.attribute("height").as_int(), 300);
  EXPECT_TRUE(contains(texts(doc), "inference time (\xC2\xB5s)"));
  EXPECT_GE(doc.select_nodes("//line").size(), 8u);  // axes and ticks
}

TEST_P(SvgElement, SaysSoWhenThereIsNoValue) {
  LatencySeries none;
  none.values_us = {kNaN, kNaN};
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(GetParam().draw(none, 640, 300).c_str()));
  EXPECT_TRUE(contains(texts(doc), "no inference times"));
  EXPECT_EQ(doc.select_nodes("//polyline").size(), 0u);
}

TEST_P(SvgElement, TooSmallASizeIsRaisedToTheSmallestChart) {
  pugi::xml_document doc;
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
  ASSERT_TRUE(doc.load_string(inference_timeline_svg(two_level_series(), 640, 300).c_str()));
  const auto lines = doc.select_nodes("//polyline");
  ASSERT_EQ(lines.size(), 1u);
  const auto pts = parse_points(lines.first().node().attribute("points").value());
  ASSERT_EQ(pts.size(), 200u);
  // The y axis starts at 0, so 200 us stands twice as high above the axis
  // as 100 us; the x axis line is the lowest horizontal line drawn.
  double axis_y = 0;
  for (const auto& l : doc.select_nodes("//line[not(@stroke-dasharray)]")) {
    const auto n = l.node();
    if (n.attribute("y1").as_double() == n.attribute("y2").as_double()) {
      axis_y = std::max(axis_y, n.attribute("y1").as_double());
    }
  }
  EXPECT_NEAR((axis_y - pts[150].y) / (axis_y - pts[50].y), 2.0, 0.02);
  EXPECT_LT(pts.front().x, pts.back().x);
}

TEST(Charts, HistogramMarksAndLabelsEveryKnownPercentile) {
  LatencySeries s = two_level_series();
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
  const chart::Scene s = chart::layout_histogram(two_level_series(), 640, 300);
  const std::vector<chart::Box>& bars = s.boxes;
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_NEAR(bars[0].h, bars[1].h, 0.01);  // 100 frames each
  // The p50 marker (at 100 us) crosses the first bar, not the second.
  double p50_x = -1;
  for (const auto& l : s.lines) {
    if (l.dashed && p50_x < 0) p50_x = l.a.x;
  }
  EXPECT_GE(p50_x, bars[0].x);
  EXPECT_LE(p50_x, bars[0].x + bars[0].w + 1);
  EXPECT_LT(p50_x, bars[1].x);
}

TEST(Charts, TextIsEscapedAndAsciiOnly) {
  chart::Scene s;
  s.width = 300;
  s.height = 200;
  s.title = "a<b & \"c\" \xC2\xB5 \xFF";
  s.labels.push_back({{1, 1}, s.title, chart::Anchor::start, 10, {0, 0, 0}, false, false});
  const std::string svg = chart::to_svg(s);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str()));
  EXPECT_STREQ(doc.select_node("//text").node().text().get(), "a<b & \"c\" \xC2\xB5 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace kra_report

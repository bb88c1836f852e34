#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace kra_report {
namespace chart {
namespace {

constexpr Colour kInk{0.13, 0.13, 0.13};
constexpr Colour kGrid{0.88, 0.88, 0.88};
constexpr Colour kSeries{0.12, 0.40, 0.71};
// p50, p90, p99, p99.9
constexpr Colour kPercentileColours[4] = {
    {0.10, 0.55, 0.20}, {0.85, 0.50, 0.05}, {0.80, 0.10, 0.10}, {0.50, 0.15, 0.60}};
const char* const kPercentileNames[4] = {"p50", "p90", "p99", "p99.9"};

constexpr double kTitleSize = 14;
constexpr double kTickSize = 11;
constexpr double kAxisLabelSize = 12;
const char* const kMicro = "\xC2\xB5";  // U+00B5, UTF-8

struct Frame {
  double x, y, w, h;  // plot area in pixels
};

Frame plot_frame(int width, int height, double top) {
  const double left = 64, right = 18, bottom = 44;
  return {left, top, width - left - right, height - top - bottom};
}

// 1, 2, 5 or 10 times a power of ten: the nearest when `round`, else the
// smallest not below x.
double nice_number(double x, bool round) {
  const double exponent = std::floor(std::log10(x));
  const double fraction = x / std::pow(10.0, exponent);
  double nice;
  if (round) {
    nice = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
  } else {
    nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
  }
  return nice * std::pow(10.0, exponent);
}

// Text-width estimate for placing labels next to each other; back-ends need
// no font metrics to agree on the layout.
double text_width(const std::string& text, double size) {
  size_t glyphs = 0;
  for (unsigned char c : text) glyphs += (c & 0xC0) != 0x80;
  return 0.58 * size * static_cast<double>(glyphs);
}

bool all_integers(const std::vector<double>& values) {
  for (double v : values) {
    if (std::isfinite(v) && v != std::floor(v)) return false;
  }
  return true;
}

void add_label(Scene& s, double x, double y, std::string text, Anchor anchor, double size,
               Colour colour = kInk, bool bold = false, bool vertical = false) {
  s.labels.push_back({{x, y}, std::move(text), anchor, size, colour, bold, vertical});
}

Scene start_scene(int& width, int& height, const std::string& title) {
  width = std::max(width, kMinWidth);
  height = std::max(height, kMinHeight);
  Scene s;
  s.width = width;
  s.height = height;
  s.title = title;
  add_label(s, width / 2.0, 19, title, Anchor::middle, kTitleSize, kInk, true);
  return s;
}

// A one-pixel line through the middle of a pixel row or column, so it is
// drawn sharp instead of smeared over two.
double crisp(double v) { return std::floor(v) + 0.5; }

// Grid, axis lines, ticks and their texts, and the axis names.
void draw_axes(Scene& s, const Frame& f, const Axis& xa, const Axis& ya, const std::string& x_name,
               const std::string& y_name) {
  auto px = [&](double v) { return f.x + (v - xa.lo) / (xa.hi - xa.lo) * f.w; };
  auto py = [&](double v) { return f.y + f.h - (v - ya.lo) / (ya.hi - ya.lo) * f.h; };
  const double left = crisp(f.x), bottom = crisp(f.y + f.h);
  for (double t : ya.ticks) {
    const double y = crisp(py(t));
    s.grid.push_back({{left, y}, {f.x + f.w, y}, kGrid, 1, false});
    s.lines.push_back({{left - 5, y}, {left, y}, kInk, 1, false});
    add_label(s, f.x - 8, y + 4, tick_text(t, ya.step), Anchor::end, kTickSize);
  }
  for (double t : xa.ticks) {
    const double x = crisp(px(t));
    s.lines.push_back({{x, bottom}, {x, bottom + 5}, kInk, 1, false});
    add_label(s, x, f.y + f.h + 18, tick_text(t, xa.step), Anchor::middle, kTickSize);
  }
  s.lines.push_back({{left - 0.5, bottom}, {f.x + f.w, bottom}, kInk, 1, false});
  s.lines.push_back({{left, f.y}, {left, bottom + 0.5}, kInk, 1, false});
  add_label(s, f.x + f.w / 2, f.y + f.h + 36, x_name, Anchor::middle, kAxisLabelSize);
  add_label(s, 16, f.y + f.h / 2, y_name, Anchor::middle, kAxisLabelSize, kInk, false, true);
}

void no_data(Scene& s, const Frame& f) {
  add_label(s, f.x + f.w / 2, f.y + f.h / 2, "no inference times", Anchor::middle, kAxisLabelSize);
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string text(buf);
  // Trailing zeros only make the file longer.
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

std::string rgb(Colour c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(std::lround(c.r * 255)),
                int(std::lround(c.g * 255)), int(std::lround(c.b * 255)));
  return buf;
}

// XML text with everything outside ASCII as character references, so the
// element reads the same whatever the enclosing page's encoding is.
std::string xml_text(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          // Control characters other than tab and line ends are not XML.
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += char(c);
      }
      ++i;
      continue;
    }
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    unsigned long code = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
    bool valid = extra > 0 && i + extra < utf8.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
      valid = (cc & 0xC0) == 0x80;
      code = (code << 6) | (cc & 0x3Fu);
    }
    if (valid) {
      out += "&#" + std::to_string(code) + ";";
      i += extra + 1;
    } else {
      out += "&#65533;";  // replacement character for a stray byte
      ++i;
    }
  }
  return out;
}

}  // namespace

Axis nice_axis(double lo, double hi, int target, bool integer) {
  Axis a;
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
  if (lo > hi) std::swap(lo, hi);
  if (hi - lo < std::abs(hi) * 1e-12 || hi == lo) {
    const double pad = lo == 0 ? 1 : std::abs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  target = std::max(target, 2);
  double step = nice_number((hi - lo) / (target - 1), true);
  if (integer) step = std::max(step, 1.0);
  a.step = step;
  a.lo = std::floor(lo / step) * step;
  a.hi = std::ceil(hi / step) * step;
  const long count = std::lround((a.hi - a.lo) / step);
  for (long i = 0; i <= count; ++i) a.ticks.push_back(a.lo + double(i) * step);
  return a;
}

std::string tick_text(double value, double step) {
  const int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
  if (std::abs(value) < step * 1e-6) value = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string latency_text(double us) {
  char buf[48];
  const double a = std::abs(us);
  const int decimals = a >= 100 || us == std::floor(us) ? 0 : a >= 10 ? 1 : 2;
  std::snprintf(buf, sizeof buf, "%.*f", decimals, us);
  return std::string(buf) + " " + kMicro + "s";
}

std::vector<std::vector<Point>> timeline_points(const std::vector<double>& values, int buckets) {
  std::vector<std::vector<Point>> runs;
  std::vector<Point> run;
  auto flush = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
  };
  const size_t n = values.size();
  buckets = std::max(buckets, 1);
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
    const size_t first = b * n / size_t(buckets), last = (b + 1) * n / size_t(buckets);
    size_t lo = n, hi = n;
    for (size_t i = first; i < last; ++i) {
      if (!std::isfinite(values[i])) continue;
      if (lo == n || values[i] < values[lo]) lo = i;
      if (hi == n || values[i] > values[hi]) hi = i;
    }
    if (lo == n) {
      flush();
      continue;
    }
    const size_t a = std::min(lo, hi), z = std::max(lo, hi);
    run.push_back({double(a), values[a]});
    if (z != a) run.push_back({double(z), values[z]});
  }
  flush();
  return runs;
}

Histogram histogram_bins(const std::vector<double>& values, int max_bins) {
  Histogram h;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  long count = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ++count;
  }
  if (count == 0) return h;
  max_bins = std::max(max_bins, 1);
  const int target = std::clamp(int(std::ceil(std::sqrt(double(count)))), 5, max_bins);
  double width;
  if (hi > lo) {
    width = nice_number((hi - lo) / target, false);
  } else {
    width = nice_number(lo == 0 ? 1 : std::abs(lo) / 10, true);
  }
  // Whole microseconds in, whole bins out: no empty bins between the values,
  // and one-microsecond bins centred on their value.
  const bool whole = all_integers(values);
  if (whole) width = std::max(width, 1.0);
  long bins;
  for (;;) {
    h.lo = whole && width == 1 ? lo - 0.5 : std::floor(lo / width) * width;
    bins = long(std::floor((hi - h.lo) / width)) + 1;
    if (bins <= max_bins) break;
    width = nice_number(width * 1.5, false);
  }
  h.width = width;
  h.counts.assign(size_t(bins), 0);
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    const long b = std::clamp(long(std::floor((v - h.lo) / width)), 0L, bins - 1);
    ++h.counts[size_t(b)];
  }
  return h;
}

Scene layout_timeline(const LatencySeries& series, int width, int height) {
  Scene s = start_scene(width, height, "Inference time per frame");
  const Frame f = plot_frame(width, height, 30);
  const auto& values = series.values_us;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  const bool empty = !std::isfinite(lo);
  const Axis ya = empty ? nice_axis(0, 1, 5) : nice_axis(std::min(lo, 0.0), hi, 5);
  const Axis xa = nice_axis(0, std::max(double(values.size()) - 1, 1.0), 7, true);
  draw_axes(s, f, xa, ya, "frame", std::string("inference time (") + kMicro + "s)");
  if (empty) {
    no_data(s, f);
    return s;
  }
  const int buckets = std::clamp(int(f.w), 1, kMaxTimelineBuckets);
  for (const auto& run : timeline_points(values, buckets)) {
    std::vector<Point> pts;
    pts.reserve(run.size());
    for (const Point& p : run) {
      pts.push_back({f.x + (p.x - xa.lo) / (xa.hi - xa.lo) * f.w,
                     f.y + f.h - (p.y - ya.lo) / (ya.hi - ya.lo) * f.h});
    }
    if (pts.size() == 1) {
      s.dots.push_back({pts[0], 2, kSeries});
    } else {
      s.polylines.push_back({std::move(pts), kSeries, 1.5});
    }
  }
  return s;
}

Scene layout_histogram(const LatencySeries& series, int width, int height) {
  Scene s = start_scene(width, height, "Inference time histogram");
  // A legend row under the title holds the percentile values.
  const Frame f = plot_frame(width, height, 48);
  const Histogram h = histogram_bins(series.values_us, kMaxHistogramBins);
  const double percentiles[4] = {series.p50, series.p90, series.p99, series.p999};
  const std::string x_name = std::string("inference time (") + kMicro + "s)";
  if (h.counts.empty()) {
    draw_axes(s, f, nice_axis(0, 1, 6), nice_axis(0, 1, 5, true), x_name, "frames");
    no_data(s, f);
    return s;
  }
  double lo = h.lo, hi = h.lo + h.width * double(h.counts.size());
  for (double p : percentiles) {
    if (std::isfinite(p)) lo = std::min(lo, p), hi = std::max(hi, p);
  }
  const Axis xa = nice_axis(lo, hi, 7, all_integers(series.values_us));
  // Headroom above the highest bar for the four staggered marker tags.
  const double tag_rows = 4 * 13 + 6;
  const long top = *std::max_element(h.counts.begin(), h.counts.end());
  const double wanted = double(top) * f.h / std::max(f.h - tag_rows, f.h * 0.5);
  const Axis ya = nice_axis(0, wanted, 5, true);
  draw_axes(s, f, xa, ya, x_name, "frames");

  auto px = [&](double v) { return f.x + (v - xa.lo) / (xa.hi - xa.lo) * f.w; };
  auto py = [&](double v) { return f.y + f.h - (v - ya.lo) / (ya.hi - ya.lo) * f.h; };
  for (size_t b = 0; b < h.counts.size(); ++b) {
    if (h.counts[b] == 0) continue;
    const double x0 = px(h.lo + h.width * double(b)), x1 = px(h.lo + h.width * double(b + 1));
    const double y = py(double(h.counts[b]));
    // A one-pixel gap keeps neighbouring bars apart when they are wide enough.
    const double gap = x1 - x0 > 3 ? 1 : 0;
    s.boxes.push_back({x0, y, x1 - x0 - gap, f.y + f.h - y, kSeries});
  }

  double legend_x = f.x;
  for (int k = 0; k < 4; ++k) {
    const std::string value = std::isfinite(percentiles[k]) ? latency_text(percentiles[k]) : "n/a";
    const std::string entry = std::string(kPercentileNames[k]) + " " + value;
    add_label(s, legend_x, 40, entry, Anchor::start, kTickSize, kPercentileColours[k], true);
    legend_x += text_width(entry, kTickSize) + 14;
    if (!std::isfinite(percentiles[k])) continue;
    const double x = px(percentiles[k]);
    s.lines.push_back({{x, f.y}, {x, f.y + f.h}, kPercentileColours[k], 1.5, true});
    // Tag on the side with room, each percentile on its own row.
    const double row = f.y + 12 + 13 * k;
    const bool right = x + 4 + text_width(kPercentileNames[k], kTickSize) <= f.x + f.w;
    add_label(s, right ? x + 4 : x - 4, row, kPercentileNames[k], right ? Anchor::start : Anchor::end,
              kTickSize, kPercentileColours[k], true);
  }
  return s;
}

std::string to_svg(const Scene& s) {
  std::ostringstream o;
  o << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << s.width << "\" height=\"" << s.height
    << "\" viewBox=\"0 0 " << s.width << ' ' << s.height << "\" role=\"img\" aria-label=\""
    << xml_text(s.title) << "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">";
  o << "<title>" << xml_text(s.title) << "</title>";
  o << "<rect width=\"100%\" height=\"100%\" fill=\"" << rgb(s.background) << "\"/>";
  auto line = [&](const Line& l) {
    o << "<line x1=\"" << number(l.a.x) << "\" y1=\"" << number(l.a.y) << "\" x2=\"" << number(l.b.x)
      << "\" y2=\"" << number(l.b.y) << "\" stroke=\"" << rgb(l.colour) << "\" stroke-width=\""
      << number(l.width) << '"' << (l.dashed ? " stroke-dasharray=\"5 3\"" : "") << "/>";
  };
  for (const Line& l : s.grid) line(l);
  for (const Box& b : s.boxes) {
    o << "<rect x=\"" << number(b.x) << "\" y=\"" << number(b.y) << "\" width=\"" << number(b.w)
      << "\" height=\"" << number(b.h) << "\" fill=\"" << rgb(b.fill) << "\"/>";
  }
  for (const Line& l : s.lines) line(l);
  for (const Polyline& p : s.polylines) {
    o << "<polyline fill=\"none\" stroke=\"" << rgb(p.colour) << "\" stroke-width=\"" << number(p.width)
      << "\" stroke-linejoin=\"round\" points=\"";
    for (size_t i = 0; i < p.points.size(); ++i) {
      o << (i ? " " : "") << number(p.points[i].x) << ',' << number(p.points[i].y);
    }
    o << "\"/>";
  }
  for (const Dot& d : s.dots) {
    o << "<circle cx=\"" << number(d.centre.x) << "\" cy=\"" << number(d.centre.y) << "\" r=\""
      << number(d.radius) << "\" fill=\"" << rgb(d.fill) << "\"/>";
  }
  for (const Label& l : s.labels) {
    const char* anchor = l.anchor == Anchor::start ? "start" : l.anchor == Anchor::middle ? "middle" : "end";
    o << "<text x=\"" << number(l.at.x) << "\" y=\"" << number(l.at.y) << "\" font-size=\""
      << number(l.size) << "\" text-anchor=\"" << anchor << "\" fill=\"" << rgb(l.colour) << '"'
      << (l.bold ? " font-weight=\"bold\"" : "");
    if (l.vertical) o << " transform=\"rotate(-90 " << number(l.at.x) << ' ' << number(l.at.y) << ")\"";
    o << '>' << xml_text(l.text) << "</text>";
  }
  o << "</svg>";
  return o.str();
}

}  // namespace chart

std::string inference_timeline_svg(const LatencySeries& series, int width, int height) {
  return chart::to_svg(chart::layout_timeline(series, width, height));
}

std::string inference_histogram_svg(const LatencySeries& series, int width, int height) {
  return chart::to_svg(chart::layout_histogram(series, width, height));
}

}  // namespace kra_report

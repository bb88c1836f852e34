#include "plot.h"

#include "kra_output/output_file.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kra_report {
namespace {

using chart::Anchor;
using chart::Colour;
using chart::Scene;

void set_colour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void draw_line(cairo_t* cr, const chart::Line& l) {
  const double dash[2] = {5, 3};
  cairo_set_dash(cr, dash, l.dashed ? 2 : 0, 0);
  set_colour(cr, l.colour);
  cairo_set_line_width(cr, l.width);
  cairo_move_to(cr, l.a.x, l.a.y);
  cairo_line_to(cr, l.b.x, l.b.y);
  cairo_stroke(cr);
}

void draw(cairo_t* cr, const Scene& s) {
  set_colour(cr, s.background);
  cairo_rectangle(cr, 0, 0, s.width, s.height);
  cairo_fill(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  for (const auto& l : s.grid) draw_line(cr, l);
  for (const auto& b : s.boxes) {
    set_colour(cr, b.fill);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_fill(cr);
  }
  for (const auto& l : s.lines) draw_line(cr, l);
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (const auto& p : s.polylines) {
    set_colour(cr, p.colour);
    cairo_set_line_width(cr, p.width);
    for (size_t i = 0; i < p.points.size(); ++i) {
      (i ? cairo_line_to : cairo_move_to)(cr, p.points[i].x, p.points[i].y);
    }
    cairo_stroke(cr);
  }
  for (const auto& d : s.dots) {
    set_colour(cr, d.fill);
    cairo_arc(cr, d.centre.x, d.centre.y, d.radius, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  for (const auto& l : s.labels) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           l.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, l.size);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, l.text.c_str(), &ext);
    const double shift = l.anchor == Anchor::start ? 0 : l.anchor == Anchor::middle ? ext.x_advance / 2
                                                                                    : ext.x_advance;
    cairo_save(cr);
    cairo_translate(cr, l.at.x, l.at.y);
    if (l.vertical) cairo_rotate(cr, -M_PI / 2);
    set_colour(cr, l.colour);
    cairo_move_to(cr, -shift, 0);
    cairo_show_text(cr, l.text.c_str());
    cairo_restore(cr);
  }
}

void draw_picture(cairo_t* cr, const LatencySeries& series) {
  draw(cr, chart::layout_timeline(series, kPlotWidth, kPlotChartHeight));
  cairo_save(cr);
  cairo_translate(cr, 0, kPlotChartHeight);
  draw(cr, chart::layout_histogram(series, kPlotWidth, kPlotChartHeight));
  cairo_restore(cr);
}

cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
  return static_cast<kra_output::OutputFile*>(closure)->write(data, length) ? CAIRO_STATUS_SUCCESS
                                                                             : CAIRO_STATUS_WRITE_ERROR;
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Draws into `out`; returns cairo's first error.
cairo_status_t render(kra_output::OutputFile* out, bool png, const LatencySeries& series) {
  const int height = 2 * kPlotChartHeight;
  cairo_surface_t* surface =
      png ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, height)
          : cairo_svg_surface_create_for_stream(write_to_file, out, kPlotWidth, height);
  cairo_t* cr = cairo_create(surface);
  draw_picture(cr, series);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && png) {
    status = cairo_surface_write_to_png_stream(surface, write_to_file, out);
  }
  cairo_surface_finish(surface);  // the SVG surface writes its end here
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  return status;
}

}  // namespace

int write_plot(const std::string& path, const LatencySeries& series, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return -1;
  };
  const bool png = ends_with(path, ".png");
  if (!png && !ends_with(path, ".svg")) {
    return fail("cannot tell the picture format of '" + path + "': the name must end in .png or .svg");
  }
  kra_output::OutputFile out;
  if (!out.open(path)) return fail("cannot write '" + path + "': " + out.reason());
  const cairo_status_t status = render(&out, png, series);
  cairo_debug_reset_static_data();
  FcFini();
  // A failed write shows as cairo's write error; the system's reason says more.
  if (status != CAIRO_STATUS_SUCCESS) {
    const std::string why = out.reason().empty() ? cairo_status_to_string(status) : out.reason();
    return fail("cannot write '" + path + "': " + why);
  }
  if (!out.commit()) return fail("cannot write '" + path + "': " + out.reason());
  return 0;
}

}  // namespace kra_report

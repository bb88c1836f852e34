/*
 * Renders a run's latency series to a PNG or SVG file with cairo. The upper half is an interval
 * chart when the series has over-time data and a timeline otherwise, and the lower half is a
 * histogram; chart lays out each as a Scene that draw paints. The picture is built in memory, and
 * the run's line is added as its title: an iTXt chunk in PNG, a title element in SVG. Only then is
 * the file written through OutputFile, so a failed render never opens the file.
 */
#include "kra_report/plot.h"

#include "kra_output/output_file.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kra_report {
namespace {

using chart::Anchor;
using chart::Colour;
using chart::Scene;

void set_colour(cairo_t* cr, Colour c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void draw_line(cairo_t* cr, const chart::Line& l) {
    const double dash[2] = {5, 3};
    // A dash count of 0 turns dashing off, so a solid line does not inherit an earlier dash.
    cairo_set_dash(cr, dash, l.dashed ? 2 : 0, 0);
    set_colour(cr, l.colour);
    cairo_set_line_width(cr, l.width);
    cairo_move_to(cr, l.a.x, l.a.y);
    cairo_line_to(cr, l.b.x, l.b.y);
    cairo_stroke(cr);
}

// Paints the scene in layers, each over the ones before: background, grid, boxes, lines,
// polylines, dots, marks and labels.
void draw(cairo_t* cr, const Scene& s) {
    set_colour(cr, s.background);
    cairo_rectangle(cr, 0, 0, s.width, s.height);
    cairo_fill(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (const auto& l : s.grid)
        draw_line(cr, l);
    for (const auto& b : s.boxes) {
        set_colour(cr, b.fill);
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
        cairo_fill(cr);
    }
    for (const auto& l : s.lines)
        draw_line(cr, l);
    // Polylines are always drawn solid, whatever dash the last line set.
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
    for (const auto& b : s.marks) {
        set_colour(cr, b.fill);
        cairo_rectangle(cr, b.x, b.y, b.w, b.h);
        cairo_fill(cr);
    }
    for (const auto& l : s.labels) {
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               l.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, l.size);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, l.text.c_str(), &ext);
        // Shifts the text left by part of its advance: none for start, half for middle and the
        // full advance otherwise. An advance of 40 at middle starts the text 20 left of the
        // anchor.
        const double shift = l.anchor == Anchor::start    ? 0
                             : l.anchor == Anchor::middle ? ext.x_advance / 2
                                                          : ext.x_advance;
        // Translates and rotates about the anchor, then restores, so no label's transform carries
        // over to the next. A vertical label is turned a quarter turn counter-clockwise, so it
        // reads upwards.
        cairo_save(cr);
        cairo_translate(cr, l.at.x, l.at.y);
        if (l.vertical)
            cairo_rotate(cr, -M_PI / 2);
        set_colour(cr, l.colour);
        cairo_move_to(cr, -shift, 0);
        cairo_show_text(cr, l.text.c_str());
        cairo_restore(cr);
    }
}

void draw_picture(cairo_t* cr, const LatencySeries& series) {
    draw(cr, series.has_over_time()
                 ? chart::layout_intervals(series.over_time, kPlotWidth, kPlotChartHeight)
                 : chart::layout_timeline(series, kPlotWidth, kPlotChartHeight));
    // The histogram is drawn one chart height lower, in the lower half of the surface.
    cairo_save(cr);
    cairo_translate(cr, 0, kPlotChartHeight);
    draw(cr, chart::layout_histogram(series, kPlotWidth, kPlotChartHeight));
    cairo_restore(cr);
}

// cairo's write callback appends each chunk to the std::string passed as closure and never reports
// an error.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial, with all
// bits inverted at the start and at the end.
uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// The picture says which run it is in its metadata too: an iTXt "Title"
// chunk (UTF-8) right after the header chunk, where viewers look for it.
void add_png_title(std::string& png, const std::string& title) {
    // 33 bytes: the 8-byte PNG signature, then the header chunk's 4-byte length, 4-byte type, 13
    // data bytes and 4-byte CRC.
    constexpr size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;
    if (title.empty() || png.size() < kAfterHeader)
        return;
    std::string body = "iTXtTitle";
    body +=
        std::string("\0\0\0\0\0", 5);  // keyword end, no compression, no language, no translation
    body += title;
    std::string chunk;
    // The length counts only the data, not the 4-byte "iTXt" type, while the CRC covers both. A
    // title "run" gives a 17-byte body and a length of 13.
    put_u32(chunk, static_cast<uint32_t>(body.size() - 4));
    chunk += body;
    put_u32(chunk, crc32(body));
    png.insert(kAfterHeader, chunk);
}

// And as the SVG document's <title>.
void add_svg_title(std::string& svg, const std::string& title) {
    const size_t open = svg.find("<svg");
    // The title goes right after the '>' that closes the opening svg tag; a document without that
    // tag is left unchanged.
    const size_t end = open == std::string::npos ? open : svg.find('>', open);
    if (title.empty() || end == std::string::npos)
        return;
    svg.insert(end + 1, "\n<title>" + chart::xml_text(title) + "</title>");
}

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    // The comparison ignores case, so "out.PNG" counts as PNG.
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Draws into `out`; returns cairo's first error.
cairo_status_t render(std::string& out, bool png, const LatencySeries& series) {
    // The two charts are stacked, so the surface is twice a chart's height.
    const int height = 2 * kPlotChartHeight;
    cairo_surface_t* surface =
        png ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, height)
            : cairo_svg_surface_create_for_stream(append, &out, kPlotWidth, height);
    cairo_t* cr = cairo_create(surface);
    draw_picture(cr, series);
    // The context's status is read before writing, so on a drawing error that error is returned
    // and no PNG stream is written.
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS && png) {
        status = cairo_surface_write_to_png_stream(surface, append, &out);
    }
    cairo_surface_finish(surface);  // the SVG surface writes its end here
    // The surface status is read only when nothing failed before, so the first error is the one
    // kept.
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The titles are added after the surface is finished, when out holds the whole picture.
    if (png) {
        add_png_title(out, series.run_line);
    } else {
        add_svg_title(out, series.run_line);
    }
    return status;
}

}  // namespace

int write_plot(const std::string& path, const LatencySeries& series, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return -1;
    };
    // The extension picks the format, and any name not ending in .png or .svg fails before
    // drawing.
    const bool png = ends_with(path, ".png");
    if (!png && !ends_with(path, ".svg")) {
        return fail("cannot tell the picture format of '" + path +
                    "': the name must end in .png or .svg");
    }
    std::string picture;
    const cairo_status_t status = render(picture, png, series);
    // Releases cairo's and fontconfig's static data after render has destroyed its context and
    // surface, on success and failure alike.
    cairo_debug_reset_static_data();
    FcFini();
    if (status != CAIRO_STATUS_SUCCESS) {
        return fail("cannot write '" + path + "': " + cairo_status_to_string(status));
    }
    kra_output::OutputFile out;
    // A failure at open, write or commit is reported with the reason from OutputFile.
    if (!out.open(path) || !out.write(picture.data(), picture.size()) || !out.commit()) {
        return fail("cannot write '" + path + "': " + out.reason());
    }
    return 0;
}

}  // namespace kra_report

/*
 * Draws a PNG heatmap of per-element absolute error between a dump and its golden tensor, with a
 * colour bar and scale labels, when built with libpng. heatmap_error reduces each element pair to
 * a float, using -1 for a non-finite mismatch. write_heatmap finds the largest error, has
 * heatmap_geometry lay the planes of a 2-D or 4-D shape out as a near-square zoomed grid, then
 * streams rows through write_png. Each row is computed on demand by mapping a pixel to a grid
 * cell, a plane and, via heatmap_element, an index into the error vector, so one row buffer is
 * reused throughout.
 */
#include "kra_diff/heatmap.h"

#ifdef KRA_DIFF_HAVE_PNG
#include <png.h>

#include "kra_output/output_file.h"
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>

namespace kra_diff {

namespace {

constexpr std::uint64_t kTargetSide = 256;  // small tensors are zoomed to about this
constexpr std::uint64_t kMaxZoom = 16;
// Keeps the picture tall enough that the top label and the bottom "0" label, each kGlyphHeight
// rows, do not overlap.
constexpr std::uint64_t kMinHeight = 64;
constexpr std::uint64_t kGlyphWidth = 5;
constexpr std::uint64_t kGlyphHeight = 7;
constexpr std::uint64_t kGlyphAdvance = 6;

#ifdef KRA_DIFF_HAVE_PNG
using Rgb = std::array<unsigned char, 3>;
constexpr Rgb kBackground = {96, 96, 96};
// Colour for the -1 marker from heatmap_error, a non-finite mismatch.
constexpr Rgb kNonFinite = {0, 160, 255};
constexpr Rgb kText = {255, 255, 255};

// Black through red and yellow to white.
Rgb hot(double t) {
    auto channel = [](double v) {
        return static_cast<unsigned char>(std::lround(255 * std::clamp(v, 0.0, 1.0)));
    };
    // Each channel ramps over a third of t: for t = 0.5 red is 255, green lround(127.5) = 128 and
    // blue 0; clamping pins values of t outside 0 to 1 at the ends.
    return {channel(3 * t), channel(3 * t - 1), channel(3 * t - 2)};
}

// 5x7 glyphs of the characters a "%.3g" label can hold, top row first.
struct Glyph {
    char c;
    std::array<unsigned char, kGlyphHeight> rows;
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'e', {0x00, 0x00, 0x0e, 0x11, 0x1f, 0x10, 0x0e}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
};

bool glyph_pixel(char c, std::uint64_t x, std::uint64_t y) {
    for (const Glyph& glyph : kGlyphs) {
        if (glyph.c == c) {
            // Bit kGlyphWidth - 1 of a row byte is the leftmost column, so x = 0 reads bit 4.
            return ((glyph.rows[y] >> (kGlyphWidth - 1 - x)) & 1u) != 0;
        }
    }
    return false;
}

// Whether (x, y) of the label area (top-left at 0, 0) is inked by text.
bool text_pixel(const std::string& text, std::uint64_t x, std::uint64_t y) {
    if (y >= kGlyphHeight) {
        return false;
    }
    // Each character owns kGlyphAdvance columns and the last of them stays blank as spacing; x =
    // 13 is column 1 of character 2.
    const std::uint64_t index = x / kGlyphAdvance;
    const std::uint64_t column = x % kGlyphAdvance;
    return index < text.size() && column < kGlyphWidth && glyph_pixel(text[index], column, y);
}

std::string scale_label(double value) {
    char text[32];
    // Three significant digits keep the label short: 0.000123 prints as 0.000123 and 12345 as
    // 1.23e+04.
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// libpng reports errors by longjmp; no C++ object is live between the
// setjmp and any libpng call but the caller's, which outlive this frame.
void write_bytes(png_structp png, png_bytep data, png_size_t size) {
    // The io pointer is the OutputFile passed to png_set_write_fn; a failed write becomes a libpng
    // error so the setjmp branch in write_png runs.
    if (!static_cast<kra_output::OutputFile*>(png_get_io_ptr(png))->write(data, size)) {
        png_error(png, "write failed");
    }
}

bool write_png(kra_output::OutputFile* file, std::uint64_t width, std::uint64_t height,
               const std::function<void(std::uint64_t, unsigned char*)>& fill_row,
               unsigned char* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // NOLINTNEXTLINE(cert-err52-cpp): libpng reports a failed write only by longjmp to here
    if (setjmp(png_jmpbuf(png))) {
        // Reached by longjmp from png_error in any later libpng call, including a failed write;
        // both structures are freed before failure is reported.
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, file, write_bytes, nullptr);
    // 8-bit RGB without interlacing, so each row given to png_write_row is 3 * width bytes.
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint64_t y = 0; y < height; ++y) {
        fill_row(y, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
#endif

}  // namespace

bool heatmap_available() {
#ifdef KRA_DIFF_HAVE_PNG
    return true;
#else
    return false;
#endif
}

float heatmap_error(double dump, double golden, const Tolerance& tolerance) {
    if (std::isfinite(dump) && std::isfinite(golden)) {
        return static_cast<float>(std::fabs(dump - golden));
    }
    // Outside the finite case two NaNs count as equal only with tolerance.nan_equal, and anything
    // else must compare equal exactly: +inf against +inf gives 0, while +inf against 1 or NaN
    // against 1 gives the -1 marker.
    const bool equal =
        (std::isnan(dump) && std::isnan(golden)) ? tolerance.nan_equal : dump == golden;
    return equal ? 0.0f : -1.0f;
}

bool heatmap_geometry(const std::vector<std::uint64_t>& shape, Layout layout,
                      const std::string& top_label, HeatmapGeometry& g, std::string& reason) {
    g = HeatmapGeometry{};
    // A 2-D shape keeps the planes value of the reset above; a 4-D shape makes one plane per batch
    // and channel pair.
    if (shape.size() == 2) {
        g.plane_height = shape[0];
        g.plane_width = shape[1];
    } else if (shape.size() == 4) {
        const bool nhwc = layout == Layout::nhwc;
        g.planes = shape[0] * (nhwc ? shape[3] : shape[1]);
        g.plane_height = nhwc ? shape[1] : shape[2];
        g.plane_width = nhwc ? shape[2] : shape[3];
    } else {
        reason = "a heatmap needs a 2-D or 4-D shape";
        return false;
    }
    // The element limit is checked before any pixel size is computed.
    std::uint64_t elements = 1;
    for (const std::uint64_t dimension : shape) {
        elements *= dimension;
    }
    if (elements > kHeatmapMaxElements) {
        reason = "a heatmap is drawn for at most " + std::to_string(kHeatmapMaxElements) +
                 " elements, not " + std::to_string(elements);
        return false;
    }
    // Columns are the ceiling of the square root of the plane count, the loop correcting a square
    // root that rounds low, and rows the ceiling of planes over columns; shape 1,28,28,3 nhwc
    // gives 3 planes, 2 columns, 2 rows, a longer side of 56 and zoom 256 / 56 = 4.
    g.columns = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(g.planes))));
    while (g.columns * g.columns < g.planes) {
        ++g.columns;
    }
    g.rows = (g.planes + g.columns - 1) / g.columns;
    const std::uint64_t side = std::max(g.columns * g.plane_width, g.rows * g.plane_height);
    // Integer division: a side above kTargetSide gives 0 and is clamped to 1, so large tensors are
    // never shrunk.
    g.zoom = std::clamp<std::uint64_t>(kTargetSide / side, 1, kMaxZoom);
    g.grid_width = g.columns * g.plane_width * g.zoom + (g.columns - 1) * kHeatmapGap;
    g.grid_height = g.rows * g.plane_height * g.zoom + (g.rows - 1) * kHeatmapGap;
    if (g.grid_width > kHeatmapMaxSide || g.grid_height > kHeatmapMaxSide) {
        reason = "a heatmap of " + std::to_string(g.grid_width) + "x" +
                 std::to_string(g.grid_height) + " pixels is larger than " +
                 std::to_string(kHeatmapMaxSide) + " a side";
        return false;
    }
    // The colour bar sits 8 pixels right of the grid and the labels 4 pixels right of the bar,
    // with room for at least one glyph.
    g.bar_x = g.grid_width + 8;
    g.label_x = g.bar_x + kHeatmapBarWidth + 4;
    g.width = g.label_x + kGlyphAdvance * std::max<std::size_t>(top_label.size(), 1);
    g.height = std::max(g.grid_height, kMinHeight);
    return true;
}

std::uint64_t heatmap_element(const std::vector<std::uint64_t>& shape, Layout layout,
                              std::uint64_t plane, std::uint64_t y, std::uint64_t x) {
    if (shape.size() == 2) {
        return y * shape[1] + x;
    }
    if (layout == Layout::nchw) {
        // In NCHW the plane number n * C + c is the two leading indices flattened, so it scales
        // straight by H * W.
        return (plane * shape[2] + y) * shape[3] + x;
    }
    // In NHWC the channel is innermost: for shape 1,2,2,3, plane 2 at y 1, x 0 is ((0 * 2 + 1) * 2
    // + 0) * 3 + 2 = 8.
    const std::uint64_t channels = shape[3];
    const std::uint64_t n = plane / channels;
    const std::uint64_t c = plane % channels;
    return ((n * shape[1] + y) * shape[2] + x) * channels + c;
}

bool write_heatmap(const std::string& path, const std::vector<std::uint64_t>& shape, Layout layout,
                   const std::vector<float>& errors, std::string& error) {
#ifndef KRA_DIFF_HAVE_PNG
    (void)path;
    (void)shape;
    (void)layout;
    (void)errors;
    error = "this kra_diff was built without libpng";
    return false;
#else
    // The maximum starts at 0, so -1 markers never raise it and a vector with no positive error
    // leaves it 0.
    float max_error = 0;
    for (const float e : errors) {
        max_error = std::max(max_error, e);
    }
    // Formatted before the geometry because the label's length sets the picture width.
    const std::string top_label = scale_label(max_error);
    HeatmapGeometry g;
    if (!heatmap_geometry(shape, layout, top_label, g, error)) {
        return false;
    }
    // A cell is one zoomed plane plus the gap after it; gap pixels fail the px and py test below
    // and stay background.
    const std::uint64_t cell_height = g.plane_height * g.zoom + kHeatmapGap;
    const std::uint64_t cell_width = g.plane_width * g.zoom + kHeatmapGap;
    auto error_colour = [&](float e) {
        if (e < 0) {
            return kNonFinite;
        }
        // Errors scale linearly so the largest is drawn white; with max_error 0 every finite
        // element is black.
        return hot(max_error > 0 ? static_cast<double>(e) / max_error : 0.0);
    };
    auto fill_row = [&](std::uint64_t y, unsigned char* row) {
        for (std::uint64_t x = 0; x < g.width; ++x) {
            Rgb colour = kBackground;
            if (x < g.grid_width && y < g.grid_height) {
                const std::uint64_t column = x / cell_width, px = x % cell_width;
                const std::uint64_t grid_row = y / cell_height, py = y % cell_height;
                const std::uint64_t plane = grid_row * g.columns + column;
                if (plane < g.planes && px < g.plane_width * g.zoom &&
                    py < g.plane_height * g.zoom) {
                    const std::uint64_t index =
                        heatmap_element(shape, layout, plane, py / g.zoom, px / g.zoom);
                    colour = index < errors.size() ? error_colour(errors[index]) : kBackground;
                }
            } else if (x >= g.bar_x && x < g.bar_x + kHeatmapBarWidth) {
                // The top row is t = 1 and the bottom row t = 0, matching the top label and the
                // "0" label.
                colour = hot(1.0 - static_cast<double>(y) / static_cast<double>(g.height - 1));
            } else if (x >= g.label_x) {
                // The top label inks rows 0 to 6 of the label area; the "0" label inks the last
                // kGlyphHeight rows, shifted so its glyph row 0 lands at height - kGlyphHeight.
                const bool inked = text_pixel(top_label, x - g.label_x, y) ||
                                   (y + kGlyphHeight >= g.height &&
                                    text_pixel("0", x - g.label_x, y + kGlyphHeight - g.height));
                colour = inked ? kText : kBackground;
            }
            std::memcpy(row + 3 * x, colour.data(), 3);
        }
    };

    kra_output::OutputFile file;
    if (!file.open(path)) {
        error = "cannot write " + path + ": " + file.reason();
        return false;
    }
    std::vector<unsigned char> row(3 * g.width);
    // The && skips commit whenever the PNG was not fully written.
    bool ok = write_png(&file, g.width, g.height, fill_row, row.data()) && file.commit();
    if (!ok) {
        error = "cannot write " + path + ": " +
                (file.reason().empty() ? "libpng failed" : file.reason());
    }
    return ok;
#endif
}

}  // namespace kra_diff

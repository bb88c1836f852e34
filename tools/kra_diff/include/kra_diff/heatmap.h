// |dump - golden| as a PNG picture: a 2-D tensor as it is, a 4-D one as a
// grid of its channel planes, beside a colour scale.
#ifndef KRA_DIFF_HEATMAP_H
#define KRA_DIFF_HEATMAP_H

#include "kra_diff/compare.h"
#include "kra_diff/options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kra_diff {

// False when the program was built without libpng.
bool heatmap_available();

// The most elements a heatmap is drawn for; the errors are held in memory.
constexpr std::uint64_t kHeatmapMaxElements = std::uint64_t{1} << 24;

// The value a heatmap shows for one element: |dump - golden|, 0 for equal
// values (also equal infinities, and NaNs with nan_equal), and -1 for any
// other pair with a NaN or an infinity.
float heatmap_error(double dump, double golden, const Tolerance& tolerance);

struct HeatmapGeometry {
    std::uint64_t planes = 1;  // channel planes: N*C of a 4-D shape, 1 of a 2-D one
    std::uint64_t plane_height = 0;
    std::uint64_t plane_width = 0;
    std::uint64_t columns = 1;  // planes side by side, left to right, then top to bottom
    std::uint64_t rows = 1;
    std::uint64_t zoom = 1;  // each element is zoom x zoom pixels
    std::uint64_t grid_width = 0;
    std::uint64_t grid_height = 0;
    std::uint64_t bar_x = 0;  // the colour scale's left column
    std::uint64_t label_x = 0;
    std::uint64_t width = 0;  // of the whole picture
    std::uint64_t height = 0;
};

constexpr std::uint64_t kHeatmapGap = 2;  // pixels between planes
constexpr std::uint64_t kHeatmapBarWidth = 12;
constexpr std::uint64_t kHeatmapMaxSide = 16384;

// The layout of the picture for shape (2-D or 4-D) and the scale's top
// label; false with a reason when it cannot be drawn.
bool heatmap_geometry(const std::vector<std::uint64_t>& shape, Layout layout,
                      const std::string& top_label, HeatmapGeometry& geometry, std::string& reason);

// The flat element index shown at (plane, y, x) of the geometry.
std::uint64_t heatmap_element(const std::vector<std::uint64_t>& shape, Layout layout,
                              std::uint64_t plane, std::uint64_t y, std::uint64_t x);

// Writes the picture of errors (heatmap_error per element, in file order)
// to path; the scale runs from 0 to the largest finite error. On failure
// nothing is left at path and error says why.
bool write_heatmap(const std::string& path, const std::vector<std::uint64_t>& shape, Layout layout,
                   const std::vector<float>& errors, std::string& error);

}  // namespace kra_diff

#endif  // KRA_DIFF_HEATMAP_H

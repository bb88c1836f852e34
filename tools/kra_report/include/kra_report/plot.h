// kra_report --plot: both latency charts as one picture, drawn with cairo.
#pragma once

#include <string>

#include "kra_report/charts.h"

namespace kra_report {

// Writes the timeline above the histogram to `path`, PNG or SVG by the
// name's ending (.png / .svg, any case). Returns 0, or -1 with the reason in
// *error (when error is not null); a failed write leaves no file behind and
// an existing file at `path` untouched.
// When done it frees what cairo and fontconfig keep for the life of the
// process (font caches, configuration), so that leak checkers see nothing
// at exit: the caller must hold no cairo object of its own meanwhile.
int write_plot(const std::string& path, const LatencySeries& series, std::string* error);

// Size of the picture write_plot draws, in pixels.
constexpr int kPlotWidth = 900;
constexpr int kPlotChartHeight = 340;  // each chart; the picture is two of them

}  // namespace kra_report

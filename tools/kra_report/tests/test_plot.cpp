/*
 * Tests write_plot end to end. Each test gets a fresh directory from mkdtemp, which TearDown
 * removes. A test writes a plot of a small synthetic series and reads PNGs back through cairo to
 * probe pixels. Helpers locate the dark x axis and the blue series pixels, so the checks measure
 * the height of the timeline line and of the histogram bars rather than comparing whole images.
 * Other tests cover SVG output, refused endings, an unwritable folder, a failed rename that leaves
 * nothing behind, and the permissions of a replaced file.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kra_report/plot.h"

namespace kra_report {
namespace {

namespace fs = std::filesystem;

class Plot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, which needs the writable buffer that data() gives
        // since C++17; a failing ASSERT in SetUp skips the test body.
        std::string pattern = (fs::temp_directory_path() / "kra_plot_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // directory_iterator gives no fixed order, so tests compare the result only against empty or
    // one-name lists.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }

    fs::path dir_;
};

// Frames 0..99 take 100 us, frames 100..199 take 200 us: a step in the
// timeline and two bars of equal height in the histogram.
LatencySeries two_levels() {
    // The percentiles are set by hand to match the values: 100 of the 200 values are 100, so p50
    // is 100 and every higher percentile is 200.
    LatencySeries s;
    for (int i = 0; i < 200; ++i)
        s.values_us.push_back(i < 100 ? 100 : 200);
    s.p50 = 100;
    s.p90 = s.p99 = s.p999 = 200;
    return s;
}

struct Image {
    // Owns the cairo surface and frees it with cairo_surface_destroy; a default Image holds null.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{
        nullptr, cairo_surface_destroy};
    int width = 0, height = 0;

    // 0xRRGGBB
    unsigned rgb(int x, int y) const {
        // A pixel lies at y * stride + x * 4, where stride may exceed width * 4. It is read as a
        // native-order 32-bit word whose top byte is alpha, which the mask drops.
        const unsigned char* data = cairo_image_surface_get_data(surface.get());
        const int stride = cairo_image_surface_get_stride(surface.get());
        uint32_t pixel;
        std::memcpy(&pixel, data + y * stride + x * 4, 4);
        return pixel & 0xFFFFFF;
    }
    // The series colour: a strong blue (the line and the bars).
    bool series(int x, int y) const {
        const unsigned p = rgb(x, y);
        const int r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // A pixel counts as series colour when blue is above 140 and beats red by more than 70 and
        // green by more than 30; grey 0x808080 fails because b - r is 0.
        return b > 140 && b - r > 70 && b - g > 30;
    }
    bool dark(int x, int y) const {
        const unsigned p = rgb(x, y);
        // Dark means all three channels below 80, which picks out the black axes and labels.
        return (p >> 16) < 80 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80;
    }
};

Image read_png(const fs::path& path) {
    Image img;
    // On failure cairo returns a surface in an error state instead of null, so width and height
    // stay 0 and the size assertions fail without a crash.
    img.surface.reset(cairo_image_surface_create_from_png(path.c_str()));
    if (cairo_surface_status(img.surface.get()) == CAIRO_STATUS_SUCCESS) {
        // cairo requires a flush before the pixel data is read directly.
        cairo_surface_flush(img.surface.get());
        img.width = cairo_image_surface_get_width(img.surface.get());
        img.height = cairo_image_surface_get_height(img.surface.get());
    }
    return img;
}

TEST_F(Plot, PngHasTheSizeAndIsNotBlank) {
    const fs::path png = dir_ / "latency.png";
    std::string error;
    ASSERT_EQ(write_plot(png.string(), two_levels(), &error), 0) << error;
    const Image img = read_png(png);
    ASSERT_EQ(img.width, kPlotWidth);
    // The picture stacks two charts of kPlotChartHeight each: the timeline on top and the
    // histogram below, as the axis searches assume.
    ASSERT_EQ(img.height, 2 * kPlotChartHeight);
    long coloured = 0;
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x)
            coloured += img.rgb(x, y) != 0xFFFFFF;
    }
    // More than 1 % of the pixels must be non-white, which rules out a blank canvas.
    EXPECT_GT(coloured, img.width * img.height / 100);
    // Only the picture itself may remain, with no leftover temporary file.
    EXPECT_EQ(entries(), std::vector<std::string>{"latency.png"});
}

// The x axis of a chart: the row of [y0, y1) with the most dark pixels.
int axis_row(const Image& img, int y0, int y1) {
    int best = -1, best_count = 0;
    for (int y = y0; y < y1; ++y) {
        int count = 0;
        for (int x = 0; x < img.width; ++x)
            count += img.dark(x, y);
        if (count > best_count)
            best = y, best_count = count;
    }
    // Only a row darker than the others across more than half the width counts as the axis; on
    // ties the upper row wins, because only a strictly greater count replaces it. Returns -1 when
    // no row qualifies.
    return best_count > img.width / 2 ? best : -1;
}

// In a pixel column of the timeline, rows from the x axis up to the line.
int line_height_above_axis(const Image& img, int x) {
    const int axis = axis_row(img, 0, kPlotChartHeight);
    // Scans down from the top of the timeline, so the first series pixel is the top of the line;
    // with no axis (-1) the loop is skipped and -1 comes back.
    for (int y = 0; y < axis; ++y) {
        if (img.series(x, y))
            return axis - y;
    }
    return -1;
}

TEST_F(Plot, TimelineLineStandsAtTheFramesValues) {
    const fs::path png = dir_ / "latency.png";
    ASSERT_EQ(write_plot(png.string(), two_levels(), nullptr), 0);
    const Image img = read_png(png);
    ASSERT_EQ(img.width, kPlotWidth);
    // Frame 50 at about a quarter of the width, frame 150 at three quarters;
    // the y axis starts at 0, so 200 us is drawn twice as high as 100 us.
    const int low = line_height_above_axis(img, kPlotWidth * 30 / 100);
    const int high = line_height_above_axis(img, kPlotWidth * 72 / 100);
    ASSERT_GT(low, 10);
    ASSERT_GT(high, low);
    // low above 10 keeps the ratio from resting on a few pixels; 200 us over 100 us must come out
    // at 2 within 0.1.
    EXPECT_NEAR(double(high) / low, 2.0, 0.1);
}

TEST_F(Plot, HistogramHasTwoBarsOfEqualHeight) {
    const fs::path png = dir_ / "latency.png";
    ASSERT_EQ(write_plot(png.string(), two_levels(), nullptr), 0);
    const Image img = read_png(png);
    ASSERT_EQ(img.height, 2 * kPlotChartHeight);
    // Just above the histogram's x axis, runs of the series colour are the bars.
    const int axis = axis_row(img, kPlotChartHeight, img.height);
    ASSERT_GT(axis, 0);
    std::vector<std::pair<int, int>> bars;  // first and last column
    for (int x = 0; x < img.width; ++x) {
        // Sampling three rows above the axis looks inside the bars, clear of the axis line itself.
        if (!img.series(x, axis - 3))
            continue;
        // A gap of more than 4 columns starts a new bar; smaller gaps, e.g. series at 100..120 and
        // again from 124, stay one bar.
        if (bars.empty() || x > bars.back().second + 4)
            bars.push_back({x, x});  // a marker may cross a bar
        bars.back().second = x;
    }
    ASSERT_EQ(bars.size(), 2u);
    auto height = [&](int x) {
        int y = axis - 3;
        // Climbs while the series colour lasts, never past the top of the histogram chart.
        while (y > kPlotChartHeight && img.series(x, y))
            --y;
        return axis - y;
    };
    const int left = height((bars[0].first + bars[0].second) / 2);
    const int right = height((bars[1].first + bars[1].second) / 2);
    EXPECT_GT(left, 50);
    // Each bar holds 100 frames, so the two heights must agree within 2 px; above 50 px rules out
    // two flat slivers.
    EXPECT_NEAR(left, right, 2);
}

TEST_F(Plot, SvgIsOneSvgDocument) {
    // The upper-case ending must be accepted, so endings are matched regardless of case.
    const fs::path svg = dir_ / "latency.SVG";
    ASSERT_EQ(write_plot(svg.string(), two_levels(), nullptr), 0);
    std::ifstream in(svg);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("</svg>"), std::string::npos);
}

TEST_F(Plot, EmptySeriesStillDraws) {
    const fs::path png = dir_ / "empty.png";
    std::string error;
    // An empty series still gives a full-size picture and returns 0.
    ASSERT_EQ(write_plot(png.string(), LatencySeries{}, &error), 0) << error;
    EXPECT_EQ(read_png(png).width, kPlotWidth);
}

struct BadName {
    const char* name;
    const char* file;
};
void PrintTo(const BadName& c, std::ostream* os) {
    *os << c.name;
}

class PlotName : public Plot, public ::testing::WithParamInterface<BadName> {};

TEST_P(PlotName, OtherEndingsAreRefusedAndWriteNothing) {
    const fs::path path = dir_ / GetParam().file;
    std::string error;
    // A refused name returns -1, names the allowed endings in the error and creates no file.
    EXPECT_EQ(write_plot(path.string(), two_levels(), &error), -1);
    EXPECT_NE(error.find(".png or .svg"), std::string::npos) << error;
    EXPECT_TRUE(entries().empty());
}

// Refused names: another ending, no ending, .png followed by more text, and the bare word png
// without a dot.
INSTANTIATE_TEST_SUITE_P(Plot, PlotName,
                         ::testing::Values(BadName{"jpeg", "latency.jpg"},
                                           BadName{"no_ending", "latency"},
                                           BadName{"ending_only_in_the_middle", "latency.png.txt"},
                                           BadName{"bare_word", "png"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Plot, UnwritableFolderIsAnErrorNamingThePath) {
    // The parent folder does not exist, and the error must quote the full path.
    const fs::path path = dir_ / "missing" / "latency.png";
    std::string error;
    EXPECT_EQ(write_plot(path.string(), two_levels(), &error), -1);
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
}

TEST_F(Plot, FailedWriteLeavesNothingBehind) {
    // A folder where the picture should go: the rename over it fails.
    fs::create_directory(dir_ / "taken.png");
    std::string error;
    EXPECT_EQ(write_plot((dir_ / "taken.png").string(), two_levels(), &error), -1);
    EXPECT_FALSE(error.empty());
    // The failed rename leaves neither a temporary file nor a changed folder.
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.png"});
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.png"));
}

TEST_F(Plot, ReplacesAnEarlierPictureWithTheUsualPermissions) {
    const fs::path png = dir_ / "latency.png";
    std::ofstream(png) << "old";
    // A known umask of 022 makes the expected mode fixed; it is restored before any ASSERT can
    // leave the test early.
    const mode_t mask = umask(022);
    const int status = write_plot(png.string(), two_levels(), nullptr);
    umask(mask);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_png(png).width, kPlotWidth);
    // The replaced picture must end up rw-r--r--.
    EXPECT_EQ(fs::status(png).permissions(), fs::perms(0644));
}

}  // namespace
}  // namespace kra_report

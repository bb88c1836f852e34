// The heatmap read back as a person would see it: size, hot pixel, scale.
#include "kra_diff/heatmap.h"

#include "diff_test_support.h"
#include "e2e_support.h"

#include <gtest/gtest.h>

#ifdef KRA_DIFF_HAVE_PNG
#include <png.h>
#endif

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Without libpng (a cross build without the target's libpng-dev) there is
// no picture to read back; --heatmap is then refused (see the options tests).
#ifdef KRA_DIFF_HAVE_PNG
using kra_test_support::ScratchDir;
using Rgb = std::array<int, 3>;

// A decoded PNG as packed 8-bit RGB, three bytes per pixel, with rows back to back and no padding.
struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgb;
    // The index is 3·(y·width + x), with no bounds check, so callers must stay inside
    // width×height.
    Rgb at(unsigned x, unsigned y) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(y) * width + x);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

::testing::AssertionResult read_png(const std::string& path, Picture& picture) {
    // The simplified libpng API needs the struct zeroed and its version set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    // The format is set between begin_read and finish_read, so libpng converts whatever the file
    // holds into 8-bit RGB; PNG_IMAGE_SIZE then comes to width·height·3.
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means the natural stride, matching how at() indexes the buffer.
    if (png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) == 0) {
        return ::testing::AssertionFailure() << path << ": " << image.message;
    }
    return ::testing::AssertionSuccess();
}

// The colours the drawing is expected to use. Zero error is black, the largest error is white, and
// half the largest is orange.
const Rgb kBlack = {0, 0, 0};
const Rgb kWhite = {255, 255, 255};
const Rgb kOrange = {255, 128, 0};  // half the largest error
const Rgb kNonFinite = {0, 160, 255};
const Rgb kBackground = {96, 96, 96};

kra_e2e::RunResult run_kra_diff(const std::vector<std::string>& args, const std::string& cwd) {
    return kra_e2e::run_program(KRA_DIFF_BIN, args, cwd);
}

// Each test gets a fresh scratch folder, and the program is run inside it.
class Heatmap : public testing::Test {
protected:
    ScratchDir dir_;
};

TEST_F(Heatmap, TwoDimensionsZoomedWithScale) {
    // A 4×8 grid of 1.0 with three cells changed. The largest finite error, 2, sets the top of the
    // scale.
    std::vector<float> golden(4 * 8, 1.0f), dump = golden;
    dump[1 * 8 + 5] = 3.0f;  // error 2: the hottest
    dump[2 * 8 + 2] = 2.0f;  // error 1: half way
    // A NaN cell is drawn in kNonFinite rather than in any colour on the scale.
    dump[3 * 8 + 7] = std::numeric_limits<float>::quiet_NaN();
    kra_test_support::write_file(dir_.file("d.bin"), kra_diff_test::text_of(dump));
    kra_test_support::write_file(dir_.file("g.bin"), kra_diff_test::text_of(golden));
    const kra_e2e::RunResult run = run_kra_diff(
        {"d.bin", "g.bin", "--dtype", "f32", "--shape", "4,8", "--heatmap", "h.png"}, dir_.path());
    // Status 1 means mismatches were found, and the heatmap is still written.
    ASSERT_EQ(run.exit_status, 1) << run.err;

    Picture picture;
    ASSERT_TRUE(read_png(dir_.file("h.png"), picture));
    // 8 wide at zoom 16, then 8 + 12 + 4 pixels of scale and one label glyph ("2").
    EXPECT_EQ(picture.width, 128u + 8 + 12 + 4 + 6);
    // 4 rows at zoom 16 give 64 pixels.
    EXPECT_EQ(picture.height, 64u);
    // Samples the centre of a 16×16 cell (+8 on each axis), away from its edges.
    auto cell = [&](unsigned row, unsigned column) {
        return picture.at(column * 16 + 8, row * 16 + 8);
    };
    EXPECT_EQ(cell(1, 5), kWhite);
    EXPECT_EQ(cell(2, 2), kOrange);
    EXPECT_EQ(cell(3, 7), kNonFinite);
    EXPECT_EQ(cell(0, 0), kBlack);
    // The pixel at the corner (80,16) is white while the one just left of it is black. So cells
    // fill whole 16-pixel blocks, with no border between them.
    EXPECT_EQ(picture.at(5 * 16, 1 * 16), kWhite);  // the cell's corner: whole cells
    EXPECT_EQ(picture.at(5 * 16 - 1, 1 * 16), kBlack);
    // 128 + 8 is where the 12-pixel bar starts, so +6 samples the middle of the bar. The bar runs
    // white at the top to black at the bottom.
    const unsigned bar = 128 + 8 + 6;
    EXPECT_EQ(picture.at(bar, 0), kWhite);
    EXPECT_EQ(picture.at(bar, 63), kBlack);
    // x = 130 falls in the 8-pixel gap between the grid and the bar.
    EXPECT_EQ(picture.at(130, 30), kBackground);
    // x = 152 is 128 + 8 + 12 + 4, where the label glyph starts. More than 8 white pixels in the
    // top 7 rows means a label was drawn there.
    int inked = 0;
    for (unsigned y = 0; y < 7; ++y) {
        for (unsigned x = 152; x < picture.width; ++x) {
            inked += picture.at(x, y) == kWhite ? 1 : 0;
        }
    }
    EXPECT_GT(inked, 8) << "no label at the top of the scale";
}

// One layout to check. The hot element is placed so that it lands in channel 1, at row 0 and
// column 1.
struct PlaneCase {
    std::string label;
    std::string shape;
    std::string layout;
    std::size_t hot_index;  // flat index of channel 1, row 0, column 1
};

std::ostream& operator<<(std::ostream& os, const PlaneCase& c) {
    return os << c.label;
}

// Combines the Heatmap fixture's scratch folder with a layout parameter.
class ChannelGrid : public Heatmap, public testing::WithParamInterface<PlaneCase> {};

TEST_P(ChannelGrid, HotPixelInItsChannelPlane) {
    const PlaneCase& c = GetParam();
    // Twelve u8 elements of 10, with one raised to 60. The error of 50 is the largest and gives
    // the label "50".
    std::vector<std::uint8_t> golden(12, 10), dump = golden;
    dump[c.hot_index] = 60;
    kra_test_support::write_file(dir_.file("d.bin"), kra_diff_test::text_of(dump));
    kra_test_support::write_file(dir_.file("g.bin"), kra_diff_test::text_of(golden));
    const kra_e2e::RunResult run = run_kra_diff(
        {"d.bin", "g.bin", "--shape", c.shape, "--layout", c.layout, "--heatmap", "h.png"},
        dir_.path());
    ASSERT_EQ(run.exit_status, 1) << run.err;
    Picture picture;
    ASSERT_TRUE(read_png(dir_.file("h.png"), picture));
    // Two planes of 2x3 side by side at zoom 16, 2 pixels apart; label "50".
    EXPECT_EQ(picture.width, 2u * 48 + 2 + 8 + 12 + 4 + 12);
    EXPECT_EQ(picture.height, 64u);
    // Plane 1 starts after plane 0's 3×16 = 48 pixels plus the 2-pixel gap.
    const unsigned plane1 = 48 + 2;
    // Column 1 of plane 1 at its cell centre: 50 + 16 + 8.
    EXPECT_EQ(picture.at(plane1 + 16 + 8, 8), kWhite);
    EXPECT_EQ(picture.at(16 + 8, 8), kBlack);   // same place in channel 0
    EXPECT_EQ(picture.at(48, 8), kBackground);  // the gap
    // The planes are 2 rows × 16 = 32 pixels high, so y = 40 lies below them but inside the
    // 64-pixel picture.
    EXPECT_EQ(picture.at(8, 40), kBackground);  // below the planes
}

// For nhwc with shape 1,2,3,2, (h 0, w 1, c 1) gives index (0·3+1)·2+1 = 3. For nchw with shape
// 1,2,2,3, (c 1, h 0, w 1) gives (1·2+0)·3+1 = 7.
INSTANTIATE_TEST_SUITE_P(Layouts, ChannelGrid,
                         testing::Values(PlaneCase{"nhwc", "1,2,3,2", "nhwc", (0 * 3 + 1) * 2 + 1},
                                         PlaneCase{"nchw", "1,2,2,3", "nchw", (1 * 2 + 0) * 3 + 1}),
                         [](const testing::TestParamInfo<PlaneCase>& info) {
                             return info.param.label;
                         });

TEST_F(Heatmap, UnwritableFileIsAnErrorAndLeavesNothing) {
    // Four bytes of 1 against four of 0, with the default u8 type and shape 2,2.
    kra_test_support::write_file(dir_.file("d.bin"), std::string(4, '\1'));
    kra_test_support::write_file(dir_.file("g.bin"), std::string(4, '\0'));
    const kra_e2e::RunResult run = run_kra_diff(
        {"d.bin", "g.bin", "--shape", "2,2", "--heatmap", "missing/h.png"}, dir_.path());
    // The folder "missing" does not exist, so the write fails. The status is 2, not the 1 that the
    // differing data alone would give.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "kra_diff: --heatmap: cannot write missing/h.png: No such file or directory\n");
}

#endif  // KRA_DIFF_HAVE_PNG

// Checks the layout arithmetic directly, without running the program.
TEST(HeatmapGeometry, LimitsAndGrid) {
    kra_diff::HeatmapGeometry g;
    std::string reason;
    // Seven nchw planes of 5×5 are tiled 3 columns by 3 rows; 9 slots hold the 7 planes.
    ASSERT_TRUE(kra_diff::heatmap_geometry({1, 7, 5, 5}, kra_diff::Layout::nchw, "1", g, reason))
        << reason;
    EXPECT_EQ(g.planes, 7u);
    EXPECT_EQ(g.columns, 3u);
    EXPECT_EQ(g.rows, 3u);
    EXPECT_EQ(g.zoom, 16u);  // 256 / 15, at most 16
    // A single 1000×1 plane gets zoom 1, and its height is raised to 64 even though the data has
    // one row.
    ASSERT_TRUE(kra_diff::heatmap_geometry({1, 1000}, kra_diff::Layout::nhwc, "1", g, reason))
        << reason;
    EXPECT_EQ(g.zoom, 1u);
    EXPECT_EQ(g.height, 64u);  // room for the scale
    // 20000 pixels wide passes the 16384-a-side limit. The reason gives the size as width x
    // height.
    EXPECT_FALSE(kra_diff::heatmap_geometry({1, 20000}, kra_diff::Layout::nhwc, "1", g, reason));
    EXPECT_EQ(reason, "a heatmap of 20000x1 pixels is larger than 16384 a side");
    // 5000·5000 = 25000000 elements exceeds the 16777216-element limit, which is checked
    // separately from the side limit.
    EXPECT_FALSE(kra_diff::heatmap_geometry({5000, 5000}, kra_diff::Layout::nhwc, "1", g, reason));
    EXPECT_EQ(reason, "a heatmap is drawn for at most 16777216 elements, not 25000000");
}

}  // namespace

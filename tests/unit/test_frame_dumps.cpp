// Which names a frame dumps, for every dump mode, -v and --keep-failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "cmd_line_parsing.h"

// Found by argument lookup, so a failing case shows both values.
void PrintTo(const frame_dumps_t& d, std::ostream* os) {
    *os << "{first_read " << d.first_read << ", keep " << d.keep << ", failed " << d.failed
        << ", second_read " << d.second_read << "}";
}

namespace {

// One row of the table: the options a frame runs with, how many frames failed before it, and the
// four flags frame_dumps must return for it.
struct DumpsCase {
    const char* name;
    dump_mode_t mode;
    bool verbose;
    uint32_t keep_failed;
    // Outputs are kept only while failed_before < keep_failed: with keep_failed 3, the frames that
    // follow 0, 1 and 2 failures keep, and the one that follows 3 does not.
    uint32_t failed_before;
    frame_dumps_t expected;
};

void PrintTo(const DumpsCase& c, std::ostream* os) {
    *os << c.name;
}

// {first_read, keep, failed, second_read}
constexpr frame_dumps_t kEveryKept{true, true, false, false};
// Each constant sets first_read from every, failed from failed, and keep from the --keep-failed
// count; none sets neither read flag.
constexpr frame_dumps_t kEvery{true, false, false, false};
constexpr frame_dumps_t kFailedKept{false, true, true, false};
constexpr frame_dumps_t kFailed{false, false, true, false};
constexpr frame_dumps_t kNoneKept{false, true, false, false};
constexpr frame_dumps_t kNothing{false, false, false, false};
// With -v, second_read takes the place of keep, whatever the count.
constexpr frame_dumps_t kEveryTwice{true, false, false, true};
constexpr frame_dumps_t kFailedTwice{false, false, true, true};

class FrameDumpsTest : public ::testing::TestWithParam<DumpsCase> {};

TEST_P(FrameDumpsTest, NamesForEachPointOfTheFrame) {
    const DumpsCase& c = GetParam();
    // Only dumps, verbose and keep_failed are set; every other option keeps its default.
    cmd_opt opt;
    opt.dumps = c.mode;
    opt.verbose = c.verbose;
    opt.keep_failed = c.keep_failed;
    EXPECT_EQ(frame_dumps(opt, c.failed_before), c.expected);
}

// KeepAllLastCount checks the top of the range: UINT32_MAX - 1 < UINT32_MAX, so even that frame
// still keeps its outputs. The last argument names each instance by its case name, so the names
// must be unique and usable as test names.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDumpsTest,
    ::testing::Values(
        // Without -v: the first failed frames (--keep-failed of them) keep their outputs.
        DumpsCase{"EveryFirstFailure", dump_mode_t::every, false, 1, 0, kEveryKept},
        DumpsCase{"EverySecondFailure", dump_mode_t::every, false, 1, 1, kEvery},
        DumpsCase{"FailedFirstFailure", dump_mode_t::failed, false, 1, 0, kFailedKept},
        DumpsCase{"FailedLaterFailure", dump_mode_t::failed, false, 1, 5, kFailed},
        DumpsCase{"NoneStillKeeps", dump_mode_t::none, false, 1, 0, kNoneKept},
        DumpsCase{"NoneLaterFailure", dump_mode_t::none, false, 1, 1, kNothing},
        DumpsCase{"KeepNone", dump_mode_t::every, false, 0, 0, kEvery},
        DumpsCase{"KeepThreeThirdFailure", dump_mode_t::none, false, 3, 2, kNoneKept},
        DumpsCase{"KeepThreeFourthFailure", dump_mode_t::none, false, 3, 3, kNothing},
        DumpsCase{"KeepAllLastCount", dump_mode_t::every, false, UINT32_MAX, UINT32_MAX - 1,
                  kEveryKept},
        // With -v: a second round instead of kept outputs.
        DumpsCase{"VerboseEvery", dump_mode_t::every, true, 1, 0, kEveryTwice},
        DumpsCase{"VerboseFailed", dump_mode_t::failed, true, 1, 0, kFailedTwice},
        DumpsCase{"VerboseNone", dump_mode_t::none, true, 1, 0, kNothing},
        DumpsCase{"VerboseKeepsNothing", dump_mode_t::every, true, 5, 0, kEveryTwice}),
    [](const ::testing::TestParamInfo<DumpsCase>& info) { return info.param.name; });

}  // namespace

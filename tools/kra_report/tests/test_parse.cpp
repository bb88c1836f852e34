// The record parser, the block reader and the statistics, called directly.
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "kra_report/reader.h"
#include "kra_report/record.h"
#include "kra_report/stats.h"
#include "report_support.h"

namespace {

using kra_report::Level;
using kra_report::Record;

// One table row: a log line, whether parse_record must accept it, and the fields it must yield;
// stamp, level, tid and message are only compared when record is true, so the rejected rows fill
// them with values that are never read.
struct LineCase {
    const char* name;
    const char* line;
    bool record;
    const char* stamp;  // when a record
    Level level;
    long tid;
    const char* message;
};

// Gives gtest the row's name to print, so a failing case is shown by its name and not as a dump of
// the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

// Accepted rows show what the parser tolerates. Leading blanks before the stamp are dropped, a
// trailing '\r' is stripped, but a trailing blank stays in the message. Microseconds may have one
// to six digits. Rejected rows show what it refuses: seven digits, a leading zero such as "05", a
// cut stamp, an unknown level, an empty thread id, a single blank after the thread id, month 13,
// kernel-style lines and the empty line.
const LineCase kLines[] = {
    {"SixDigitMicroseconds", "2024-03-05 14:07:09:123456 [Info] <2345>  frame count is : 1000",
     true, "2024-03-05 14:07:09:123456", Level::Info, 2345, "frame count is : 1000"},
    {"OneDigitMicrosecondsPadded",
     "     2024-03-05 14:07:09:5 [Crit] <7>  Test Result Check PASS! (1/2)", true,
     "2024-03-05 14:07:09:5", Level::Crit, 7, "Test Result Check PASS! (1/2)"},
    {"PaddingCutAway", "2024-03-05 14:07:09:0 [Err] <1>  kra_finish_job: lost", true,
     "2024-03-05 14:07:09:0", Level::Err, 1, "kra_finish_job: lost"},
    {"CrlfLineEnd", "  2024-03-05 14:07:09:4711 [Dbg] <2345>  x\r", true,
     "2024-03-05 14:07:09:4711", Level::Dbg, 2345, "x"},
    {"TrailingBlankKept",
     "2024-03-05 14:07:09:1 [Err] <9>  is_output_correct: error happen at (3/16) ", true,
     "2024-03-05 14:07:09:1", Level::Err, 9, "is_output_correct: error happen at (3/16) "},
    {"EmptyMessage", "2024-03-05 14:07:09:1 [Info] <9>  ", true, "2024-03-05 14:07:09:1",
     Level::Info, 9, ""},
    {"LeadingZeroMicroseconds", "2024-03-05 14:07:09:05 [Info] <1>  x", false, "", Level::Info, 0,
     ""},
    {"SevenDigitMicroseconds", "2024-03-05 14:07:09:1234567 [Info] <1>  x", false, "", Level::Info,
     0, ""},
    {"CutInTheTimeStamp", "07:09:4711 [Info] <2345>  x", false, "", Level::Info, 0, ""},
    {"UnknownLevel", "2024-03-05 14:07:09:1 [Warn] <1>  x", false, "", Level::Info, 0, ""},
    {"NoThreadId", "2024-03-05 14:07:09:1 [Info] <>  x", false, "", Level::Info, 0, ""},
    {"OneBlankAfterThreadId", "2024-03-05 14:07:09:1 [Info] <1> x", false, "", Level::Info, 0, ""},
    {"MonthThirteen", "2024-13-05 14:07:09:1 [Info] <1>  x", false, "", Level::Info, 0, ""},
    {"KernelMessage", "[   12.345678] usb 1-1: new high-speed USB device", false, "", Level::Info,
     0, ""},
    {"Empty", "", false, "", Level::Info, 0, ""},
};

class RecordLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(RecordLines, ParseAsExpected) {
    const LineCase& c = GetParam();
    Record record;
    // ASSERT stops the case here, so a line accepted or refused against the table never goes on to
    // have its fields compared.
    ASSERT_EQ(kra_report::parse_record(c.line, record), c.record);
    if (c.record) {
        EXPECT_EQ(record.stamp, c.stamp);
        EXPECT_EQ(record.level, c.level);
        EXPECT_EQ(record.tid, c.tid);
        EXPECT_EQ(record.message, c.message);
    }
}

// The lambda turns each row's name into the test name, e.g.
// Table/RecordLines.ParseAsExpected/CrlfLineEnd.
INSTANTIATE_TEST_SUITE_P(Table, RecordLines, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordTime, CountsMicrosecondsAcrossSecondsDaysAndYears) {
    Record a, b;
    // The microsecond field counts as written: "1" is 1 us, not a tenth of a second. So
    // 23:59:59:999999 on the last day of the year and 00:00:00:1 the next day differ by 1 us to
    // reach midnight plus 1 us, 2 in all.
    ASSERT_TRUE(kra_report::parse_record("2024-12-31 23:59:59:999999 [Info] <1>  a", a));
    ASSERT_TRUE(kra_report::parse_record("2025-01-01 00:00:00:1 [Info] <1>  b", b));
    EXPECT_EQ(b.time_us - a.time_us, 2);
    ASSERT_TRUE(kra_report::parse_record("2024-02-28 12:00:00:0 [Info] <1>  a", a));
    ASSERT_TRUE(kra_report::parse_record("2024-03-01 12:00:00:0 [Info] <1>  b", b));
    // Feb 28 to Mar 1 crosses Feb 29, so two days: 2 * 86400 * 1000000 = 172800000000 us;
    // days_from_civil counts days from 1970-01-01.
    EXPECT_EQ(b.time_us - a.time_us, 2 * 86400 * 1000000LL);  // 2024 is a leap year
    EXPECT_EQ(kra_report::days_from_civil(1970, 1, 1), 0);
}

TEST(ExactStats, NearestRankPercentiles) {
    std::vector<int64_t> values;
    // The values go in from 1000 down to 1, so summarize_exact must sort before ranking.
    for (int64_t v = 1000; v >= 1; --v) {
        values.push_back(v);
    }
    const kra_report::StatSummary s = kra_report::summarize_exact(values);
    EXPECT_EQ(s.count, 1000u);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 1000);
    EXPECT_DOUBLE_EQ(s.mean, 500.5);
    // Nearest rank over 1..1000 is the ceil(p * 1000)-th smallest: 500, 900, 990, 999; the mean is
    // (1 + 1000) / 2 = 500.5.
    EXPECT_EQ(s.p50, 500);
    EXPECT_EQ(s.p90, 900);
    EXPECT_EQ(s.p99, 990);
    EXPECT_EQ(s.p999, 999);
}

struct Distribution {
    const char* name;
    std::function<int64_t(std::mt19937_64&)> draw;
};

void PrintTo(const Distribution& d, std::ostream* os) {
    *os << d.name;
}

class StreamingEstimate : public ::testing::TestWithParam<Distribution> {};

// Every percentile within 1 % of the exact one; min, max and mean exact.
TEST_P(StreamingEstimate, StaysWithinOnePercent) {
    // A fixed seed draws the same 200000 values every run, so a failure reproduces.
    std::mt19937_64 random(12345);
    kra_report::StreamingStats streaming;
    std::vector<int64_t> values;
    for (int i = 0; i < 200000; ++i) {
        const int64_t v = GetParam().draw(random);
        streaming.add(v);
        values.push_back(v);
    }
    const kra_report::StatSummary est = streaming.summary();
    const kra_report::StatSummary exact = kra_report::summarize_exact(values);
    // exact is false when the summary is an estimate; count, min, max and mean still have to match
    // the sorted values.
    EXPECT_FALSE(est.exact);
    EXPECT_EQ(est.count, exact.count);
    EXPECT_EQ(est.min, exact.min);
    EXPECT_EQ(est.max, exact.max);
    EXPECT_NEAR(est.mean, exact.mean, 1e-6 * exact.mean);
    for (auto [e, x] : {std::pair{est.p50, exact.p50},
                        {est.p90, exact.p90},
                        {est.p99, exact.p99},
                        {est.p999, exact.p999}}) {
        // The tolerance is 1 % of the exact value by integer division: x = 990 allows 9, while any
        // x below 100 allows 0, so small percentiles must match exactly. std::max keeps the bound
        // from going negative.
        EXPECT_LE(std::abs(e - x), std::max<int64_t>(x / 100, 0)) << e << " vs " << x;
    }
}

// Four shapes. Integers below 100 force exact percentiles. A uniform spread runs from 1000 to
// 100999. Log-normal values have a long right tail. In HugeOutliers about one draw in 1000 is near
// 4e12 and the rest are 40..59, so p999 lands where the two groups meet.
const Distribution kDistributions[] = {
    {"SmallIntegers",
     [](std::mt19937_64& r) {
         return static_cast<int64_t>(r() % 100);
     }},
    {"Uniform",
     [](std::mt19937_64& r) {
         return static_cast<int64_t>(1000 + r() % 100000);
     }},
    {"LogNormal",
     [](std::mt19937_64& r) {
         std::lognormal_distribution<double> d(6.0, 1.5);
         // The cast truncates each positive draw toward zero.
         return static_cast<int64_t>(d(r));
     }},
    {"HugeOutliers",
     [](std::mt19937_64& r) {
         return static_cast<int64_t>(r() % 1000 == 0 ? 4000000000000LL + r() % 1000000
                                                     : 40 + r() % 20);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, StreamingEstimate, ::testing::ValuesIn(kDistributions),
                         [](const auto& info) { return std::string(info.param.name); });

// A record line over the limit is skipped whether it starts a block or not.
TEST(Reader, TheLineLimitHoldsWhereverTheLineFalls) {
    // Foreign lines are exactly 100 bytes, so the long record starts exactly at each offset, e.g.
    // 150 KiB = 153600 bytes after 1536 lines; the 200 KiB record line therefore starts at the top
    // and at three other depths in the input.
    for (const size_t before :
         {size_t{0}, size_t{150} * 1024, size_t{255} * 1024, size_t{300} * 1024}) {
        std::string log;
        while (log.size() < before) {
            log += std::string(99, 'x') + "\n";  // foreign lines
        }
        log += kra_report_test::Stream()
                   .rec("Err", "kra_config_job: " + std::string(200 * 1024, 'e'))
                   .text();
        log += kra_report_test::Stream().passing_run(1).text();
        // memfd_create gives an in-memory file, so read_log_fd reads a real descriptor without a
        // file on disk; lseek rewinds it, because write leaves the offset at the end.
        const int fd = ::memfd_create("log", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        kra_report::RunAssembler assembler(false);
        std::string error;
        ASSERT_TRUE(kra_report::read_log_fd(fd, "log", assembler, &error)) << error;
        ::close(fd);
        // The long Err line is counted once as a long line and then ignored. The passing run after
        // it still forms one run, with no error records taken from the skipped line.
        EXPECT_EQ(assembler.totals().long_lines, 1u) << "after " << before << " bytes";
        const std::vector<kra_report::Run> runs = assembler.finish();
        ASSERT_EQ(runs.size(), 1u) << "after " << before << " bytes";
        EXPECT_EQ(runs[0].error_records, 0u);
    }
}

}  // namespace

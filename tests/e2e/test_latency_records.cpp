// The timing a run leaves when its passing frames write no records: the
// latency figures, the slowest frames, the histogram and the progress
// records' figures of each interval.
#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_e2e::RunResult;
using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<unsigned long long, unsigned long long>>;

const char kInput[] = "abcd";
const char kModel[] = "kra-model 1\ninput 4\noutput 4 copy 0\n";

// Takes the left list by value, so the caller's list is untouched; the copy gets the right list
// appended. The run helper uses it to join its fixed arguments with each test's own.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LatencyRecordsTest : public kra_e2e::ScratchTest {
protected:
    // The input and gt0.bin get the same four bytes, and the out directory is made before any run
    // starts.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        put("in.bin", kInput);
        put("gt0.bin", kInput);
        make_dir("out");
    }
    // Each call rewrites m.txt as kModel followed by the test's extra lines. The run then gets the
    // fixed model, input, ground-truth and output arguments, then the test's own, inside the
    // scratch directory.
    RunResult run(const std::string& extra, const Lines& args) {
        put("m.txt", kModel + extra);
        return kra_e2e::run_kra_test(
            Lines{"-b", "m.txt", "-i", "in.bin", "-c", "gt0.bin", "-d", "out"} + args, dir_.path());
    }
};

// The records whose message begins with prefix, in order.
std::vector<const kra_test_support::Record*> starting_with(const RunResult& result,
                                                           const std::string& prefix) {
    std::vector<const kra_test_support::Record*> found;
    for (const kra_test_support::Record& record : result.records) {
        // rfind with position 0 only checks the start of the message, so this is a starts-with
        // test.
        if (record.message.rfind(prefix, 0) == 0) {
            found.push_back(&record);
        }
    }
    return found;
}

// "A:B A:B ..." of every record with prefix, joined.
Pairs pairs_of(const RunResult& result, const std::string& prefix) {
    Pairs pairs;
    for (const kra_test_support::Record* record : starting_with(result, prefix)) {
        // The +1 counts the line's newline, so a record plus its line end must fit in 4096 bytes.
        EXPECT_LE(record->line.size() + 1, 4096u) << "longer than a console line";
        // The text after the prefix is split on whitespace, and each word is read as FRAME:VALUE.
        // For example, "6:60123" becomes the pair (6, 60123). Words from several records with the
        // same prefix end up in one list, in record order.
        std::istringstream words(record->message.substr(prefix.size()));
        std::string word;
        while (words >> word) {
            const size_t colon = word.find(':');
            EXPECT_NE(colon, std::string::npos) << word;
            pairs.emplace_back(std::stoull(word.substr(0, colon)),
                               std::stoull(word.substr(colon + 1)));
        }
    }
    return pairs;
}

// NAME=VALUE words of a record's message.
std::map<std::string, std::string> fields_of(const std::string& message) {
    std::map<std::string, std::string> fields;
    std::istringstream words(message);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        // Words without '=' are skipped, and a name that appears twice keeps its last value.
        if (equals != std::string::npos) {
            fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return fields;
}

// The nearest-rank percentile a reader gets from the histogram's buckets.
unsigned long long percentile_of(const Pairs& buckets, double fraction) {
    unsigned long long count = 0;
    for (const auto& bucket : buckets) {
        count += bucket.second;
    }
    // The rank is ceil(fraction × count), but never below 1. The 1e-9 keeps a product a hair above
    // a whole number from moving to the next rank. For example, with 200 frames, p99 has rank 198,
    // so the bucket where the running count first reaches 198 gives the answer.
    const auto rank = static_cast<unsigned long long>(
        std::max(1.0, std::ceil(fraction * static_cast<double>(count) - 1e-9)));
    unsigned long long seen = 0;
    for (const auto& bucket : buckets) {
        seen += bucket.second;
        if (seen >= rank) {
            return bucket.first;
        }
    }
    // This is reached only when the buckets hold fewer counts than the rank, for example when the
    // list is empty.
    return 0;
}

const std::string kLatencyPrefix = "Latency: ";
const std::string kSlowestPrefix = "Slowest frames: ";
const std::string kHistogramPrefix = "Latency histogram: ";

// ---------------------------------------------------------------------------
// Which runs write the records, and how many slowest frames they name.

struct ModeCase {
    const char* name;
    Lines args;
    bool records;    // the three kinds appear
    size_t slowest;  // frames named in "Slowest frames"
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

// Without --longest, five slowest frames are named. A huge --longest is capped at the eight frames
// the run has. "--lo" is expected to work as a prefix of --longest. A run with no options or with
// "--dumps every" writes none of the three records.
const ModeCase kModeCases[] = {
    {"Quiet", {"--quiet"}, true, 5},
    {"DumpsFailed", {"--dumps", "failed"}, true, 5},
    {"DumpsNone", {"--dumps=none"}, true, 5},
    {"QuietVerbose", {"--quiet", "-v", "1"}, true, 5},
    {"EveryFrameRecorded", {}, false, 0},
    {"DumpsEvery", {"--dumps", "every", "--longest", "3"}, false, 0},
    {"LongestZero", {"--quiet", "--longest", "0"}, true, 0},
    {"LongestOne", {"--quiet", "--longest=1"}, true, 1},
    {"LongestPrefix", {"--quiet", "--lo", "2"}, true, 2},
    {"LongestBeyondTheFrames", {"--quiet", "--longest", "4294967295"}, true, 8},
};

class ModeTest : public LatencyRecordsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, WritesTheRecordsOnlyWhereFramesLeaveNone) {
    const ModeCase& c = GetParam();
    // Frames 6 and 3 are made slow, at 60000 and 40000 µs. With -m 8, eight frames are expected.
    const RunResult result = run("slow 6 60000\nslow 3 40000\n", Lines{"-m", "8"} + c.args);

    ASSERT_EQ(result.exit_status, 0) << result.out;
    const auto latency = starting_with(result, kLatencyPrefix);
    const auto histogram = starting_with(result, kHistogramPrefix);
    const Pairs slowest = pairs_of(result, kSlowestPrefix);
    auto summary = kra_e2e::summary_fields(result);
    // The summary names frame 6 as the slowest in every mode, whether or not the records are
    // written.
    EXPECT_EQ(summary["infer_us_max_frame"], "6");
    if (!c.records) {
        EXPECT_TRUE(latency.empty());
        EXPECT_TRUE(histogram.empty());
        EXPECT_TRUE(slowest.empty());
        return;
    }
    ASSERT_EQ(latency.size(), 1u) << result.out;
    EXPECT_EQ(latency[0]->level, "Info");
    EXPECT_EQ(histogram.size(), 1u);
    // A list of length zero writes no "Slowest frames" record at all, not an empty one.
    EXPECT_EQ(starting_with(result, kSlowestPrefix).size(), c.slowest > 0 ? 1u : 0u);
    ASSERT_EQ(slowest.size(), c.slowest);
    // Slowest first, the injected ones ahead of the rest.
    const unsigned long long names[] = {6, 3};
    // The first two entries must be the injected frames 6 and then 3. All entries must be in
    // falling order of time.
    for (size_t i = 0; i < slowest.size(); ++i) {
        if (i < 2) {
            EXPECT_EQ(slowest[i].first, names[i]);
        }
        if (i > 0) {
            EXPECT_GE(slowest[i - 1].second, slowest[i].second);
        }
    }
    auto figures = fields_of(latency[0]->message);
    EXPECT_EQ(figures["frames"], "8");
    EXPECT_EQ(figures["max_frame"], "6");
    // Each figure in the latency record must match the summary's infer_us_* field as text,
    // character for character.
    EXPECT_EQ(figures["max"], summary["infer_us_max"]);
    EXPECT_EQ(figures["p50"], summary["infer_us_p50"]);
    EXPECT_EQ(figures["p90"], summary["infer_us_p90"]);
    EXPECT_EQ(figures["p99"], summary["infer_us_p99"]);
    EXPECT_EQ(figures["p999"], summary["infer_us_p999"]);
    EXPECT_EQ(figures["min"], summary["infer_us_min"]);
    EXPECT_EQ(figures["mean"], summary["infer_us_mean"]);
    EXPECT_GE(std::stoull(figures["max"]), 60000u);
    if (!slowest.empty()) {
        // The first slowest entry's time is the same value as the reported max.
        EXPECT_EQ(std::to_string(slowest[0].second), figures["max"]);
    }
}

// The name generator uses each case's name as its test name, which is why the names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LatencyRecordsTest, RecordsComeAfterTheLastFrameBeforeTheRelease) {
    // Frame 0 is corrupted on every try, so the check fails and the run exits with 255. The timing
    // records are still expected.
    const RunResult result = run("corrupt 0 2 0 always\n", {"-m", "3", "--quiet"});

    EXPECT_EQ(result.exit_status, 255);
    const Lines all = kra_test_support::messages(result.records);
    // at returns the index of the first message starting with prefix, or all.size() if none does.
    // The ASSERT_LT below relies on this to fail before comparing positions.
    const auto at = [&all](const std::string& prefix) {
        return std::find_if(
                   all.begin(), all.end(),
                   [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }) -
               all.begin();
    };
    const auto failed = at("Err: Test Result Check FAILED!");
    const auto latency = at("Info: " + kLatencyPrefix);
    ASSERT_LT(latency, static_cast<long>(all.size()));
    EXPECT_LT(failed, latency);
    // Latency, slowest frames, histogram and the clean-job message must follow one another
    // directly.
    EXPECT_EQ(at("Info: " + kSlowestPrefix), latency + 1);
    EXPECT_EQ(at("Info: " + kHistogramPrefix), latency + 2);
    EXPECT_EQ(at("Info: kra_clean_job success"), latency + 3);
}

TEST_F(LatencyRecordsTest, RunWithoutAnInferenceHasNoFigures) {
    // A fault injected into kra_load_tensor leaves no inference timed. The summary then reports
    // "none" instead of numbers, and no latency record is written.
    const RunResult result = run("fault kra_load_tensor 1 0xbad1\n", {"-m", "3", "--quiet"});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_TRUE(starting_with(result, kLatencyPrefix).empty()) << result.out;
    auto summary = kra_e2e::summary_fields(result);
    EXPECT_EQ(summary["infer_us_p90"], "none");
    EXPECT_EQ(summary["infer_us_p999"], "none");
    EXPECT_EQ(summary["infer_us_max_frame"], "none");
}

TEST_F(LatencyRecordsTest, HistogramRedrawsTheSummaryPercentiles) {
    // Spread the frames over many buckets.
    std::string slows;
    // (frame × 37) mod 3000 spreads times across 500 to 3499 µs. For example, frame 100 gives 3700
    // mod 3000 = 700, so 1200 µs.
    for (int frame = 0; frame < 200; ++frame) {
        slows += "slow " + std::to_string(frame) + " " + std::to_string(500 + (frame * 37) % 3000) +
                 "\n";
    }
    const RunResult result = run(slows, {"-m", "200", "--dumps", "none"});

    ASSERT_EQ(result.exit_status, 0) << result.out;
    const Pairs buckets = pairs_of(result, kHistogramPrefix);
    ASSERT_FALSE(buckets.empty());
    unsigned long long count = 0;
    for (size_t i = 0; i < buckets.size(); ++i) {
        count += buckets[i].second;
        // Every bucket written must be non-empty, and bucket keys must rise strictly.
        EXPECT_GT(buckets[i].second, 0u);
        if (i > 0) {
            EXPECT_LT(buckets[i - 1].first, buckets[i].first) << "not ascending";
        }
    }
    EXPECT_EQ(count, 200u);
    auto summary = kra_e2e::summary_fields(result);
    for (const auto& [field, fraction] : std::vector<std::pair<std::string, double>>{
             {"infer_us_p50", 0.50}, {"infer_us_p90", 0.90}, {"infer_us_p99", 0.99}}) {
        const double told = std::stod(summary[field]);
        const double redrawn = static_cast<double>(percentile_of(buckets, fraction));
        // The percentile rebuilt from the buckets only has to be within 1% of the summary's value,
        // because a bucket's key stands for every time inside that bucket.
        EXPECT_NEAR(redrawn, told, told * 0.01) << field;
    }
}

TEST_F(LatencyRecordsTest, LongListsAreSplitIntoConsoleSizedRecords) {
    // One thousand entries are too many for a single console line, so the list must be split over
    // at least two records. pairs_of joins them back together.
    const RunResult result = run("", {"-m", "1000", "--quiet", "--longest", "1000"});

    ASSERT_EQ(result.exit_status, 0) << result.out;
    EXPECT_GE(starting_with(result, kSlowestPrefix).size(), 2u);
    const Pairs slowest = pairs_of(result, kSlowestPrefix);
    ASSERT_EQ(slowest.size(), 1000u);
    std::vector<unsigned long long> frames;
    for (size_t i = 0; i < slowest.size(); ++i) {
        frames.push_back(slowest[i].first);
        if (i > 0) {
            // Times fall. Equal times are broken by the lower frame number first.
            EXPECT_TRUE(slowest[i - 1].second > slowest[i].second ||
                        (slowest[i - 1].second == slowest[i].second &&
                         slowest[i - 1].first < slowest[i].first))
                << i;
        }
    }
    std::sort(frames.begin(), frames.end());
    // After sorting, 1000 distinct numbers whose largest is 999 can only be frames 0 through 999,
    // each named once.
    EXPECT_EQ(std::unique(frames.begin(), frames.end()) - frames.begin(), 1000);
    EXPECT_EQ(frames.back(), 999u);
}

// ---------------------------------------------------------------------------
// Progress records and the frames of their own interval.

TEST_F(LatencyRecordsTest, ProgressIntervalsShowASlowdownWhereItHappened) {
    // The fast part spans several progress intervals, so a loaded machine
    // still leaves one wholly before the slowdown.
    std::string model = "delay_us 2000\n";
    // Frames 60 to 79 are slowed to 30000 µs, and the frames before them are not.
    for (int frame = 60; frame < 80; ++frame) {
        model += "slow " + std::to_string(frame) + " 30000\n";
    }
    const RunResult result = run(model, {"-m", "80", "--quiet", "--progress", "0.03"});

    ASSERT_EQ(result.exit_status, 0) << result.out;
    // The static regex is compiled once. It fixes the field order and the decimal places of each
    // Progress record.
    static const std::regex form(
        "Progress: frames=(\\d+) passed=\\d+ failed=\\d+ elapsed_s=\\d+\\.\\d{3} "
        "frames_per_s=\\d+\\.\\d interval_frames=(\\d+) interval_p50=(\\d+) "
        "interval_p99=(\\d+) interval_max=(\\d+)");
    unsigned long long last_frames = 0;
    unsigned slow_intervals = 0;
    unsigned fast_intervals = 0;
    for (const kra_test_support::Record* record : starting_with(result, "Progress: ")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record->message, match, form)) << record->message;
        const unsigned long long frames = std::stoull(match[1]);
        const unsigned long long interval = std::stoull(match[2]);
        const unsigned long long p50 = std::stoull(match[3]);
        const unsigned long long p99 = std::stoull(match[4]);
        const unsigned long long max = std::stoull(match[5]);
        // interval_frames must equal the growth since the previous record, so the intervals follow
        // one another without overlap.
        EXPECT_EQ(interval, frames - last_frames) << record->message;
        EXPECT_LE(p50, p99);
        EXPECT_LE(p99, max);
        // An interval starting at frame 60 or later holds only slowed frames. One ending at frame
        // 60 or earlier holds none. An interval that straddles frame 60 is checked only for its
        // ordering.
        if (last_frames >= 60) {
            // Every frame of it was slowed.
            EXPECT_GE(p50, 30000u) << record->message;
            ++slow_intervals;
        } else if (frames <= 60) {
            // The median, as a stray scheduling stall may stretch one frame.
            EXPECT_LT(p50, 30000u) << record->message;
            ++fast_intervals;
        }
        last_frames = frames;
    }
    // At least one interval must fall wholly on each side of the slowdown.
    EXPECT_GE(fast_intervals, 1u) << result.out;
    EXPECT_GE(slow_intervals, 1u) << result.out;
}

}  // namespace

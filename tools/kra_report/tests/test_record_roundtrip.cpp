// Every record of the catalogue written by kra_test's own logger and read
// back by kra_report's reader: each value must come back as it was printed.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbg_logger.h"
#include "kra_records/catalogue.h"
#include "kra_records/scan.h"
#include "kra_records/summary.h"
#include "kra_report/assemble.h"
#include "kra_report/record.h"
#include "test_support.h"

namespace {

namespace kr = kra_records;

// A value as the reader must give it back: its text and, for a number, its value.
struct Want {
    // When number is true the scanner's unsigned and signed readings must match u and i as well as
    // the text.
    std::string text;
    bool number = false;
    uint64_t u = 0;
    int64_t i = 0;
};
Want T(const std::string& text) {
    return {text};
}
Want U(uint64_t n) {
    // i is the same bits read as signed, so U(UINT64_MAX) expects i == -1.
    return {std::to_string(n), true, n, static_cast<int64_t>(n)};
}
Want I(int64_t n) {
    // A negative n gives u as its two's-complement bits, e.g. I(-1) expects u ==
    // 18446744073709551615.
    return {std::to_string(n), true, static_cast<uint64_t>(n), n};
}
Want X(uint64_t n, const std::string& hex) {
    // The caller writes the hex text, because to_string would give decimal, e.g. X(0x1f, "1f").
    return {hex, true, n, static_cast<int64_t>(n)};
}

struct Row {
    const kr::Entry* entry;
    std::function<void(const kr::Entry&)> log;  // writes the record through DbgLogger
    std::vector<Want> want;
};

// Writes entry with args the way kra_test does.
template <typename... Args>
std::function<void(const kr::Entry&)> with(Args... args) {
    // The arguments are captured by value, so the logger can run later with the same values, after
    // the table has been built.
    return [=](const kr::Entry& e) {
        DbgLogger{e.level}(e.format, args...);
    };
}

constexpr uint32_t kU32 = UINT32_MAX;
constexpr unsigned long kULong = ULONG_MAX;
// 1ULL << 40 is 1099511627776, a value that does not fit in 32 bits.
constexpr unsigned long long kULL = 1ULL << 40;

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {&kr::kInitContextSuccess, with(), {}},
        {&kr::kDriverVersions, with("1.4.2-rc, x", "5.10.0"), {T("1.4.2-rc, x"), T("5.10.0")}},
        {&kr::kLoadGraphSuccess, with("dir/m\x01\tx.zel"), {T("dir/m??x.zel")}},
        {&kr::kLoadGraphFailed, with("no such model", ""), {T("no such model"), T("")}},
        {&kr::kBuildVersion, with(kU32), {X(kU32, "ffffffff")}},
        {&kr::kCreateJobSuccess, with(), {}},
        {&kr::kInputCountMismatch, with(kU32, 0U), {U(kU32), U(0)}},
        {&kr::kFrameCount, with(INT32_MIN), {I(INT32_MIN)}},
        {&kr::kCleanJobSuccess, with(), {}},
        {&kr::kUnloadGraphSuccess, with(), {}},
        {&kr::kDeinitCtxSuccess, with(), {}},
        {&kr::kFailedCall,
         with("kra_finish_job", "device lost: code\n7"),
         {T("kra_finish_job"), T("device lost: code?7")}},
        {&kr::kWarmupStart, with(kU32), {U(kU32)}},
        {&kr::kWarmupDone, with(kU32, 1.5), {U(kU32), T("1.500")}},
        {&kr::kProgress,
         with(kU32, kU32, 0U, 123456.789, 1e6, kU32, 0ULL, kULL, 42ULL),
         {U(kU32), U(kU32), U(0), T("123456.789"), T("1000000.0"), U(kU32), U(0), U(kULL), U(42)}},
        {&kr::kLatency,
         with(kU32, 1ULL, 2ULL, 3ULL, 4ULL, 5ULL, 6ULL, kULL, 0U, 7ULL),
         {U(kU32), U(1), U(2), U(3), U(4), U(5), U(6), U(kULL), U(0), U(7)}},
        {&kr::kSlowestFrames, with("6:60123 3:40100"), {T("6:60123 3:40100")}},
        {&kr::kLatencyHistogram, with("0:1 128:2 999424:1"), {T("0:1 128:2 999424:1")}},
        {&kr::kFrame, with(kU32), {U(kU32)}},
        {&kr::kLoadedInput, with(-1, "", 1U, kU32), {I(-1), T(""), U(1), U(kU32)}},
        {&kr::kInputTooShort,
         with("in (1).bin", 0U, kU32, 0x1fU),
         {T("in (1).bin"), X(0, "0"), U(kU32), X(0x1f, "1f")}},
        {&kr::kFinishJobSuccess, with(), {}},
        {&kr::kGotOutput, with(0U, 1U, kU32), {U(0), U(1), U(kU32)}},
        {&kr::kSavedOutput, with(kU32, "out dir/\x7f.bin"), {U(kU32), T("out dir/?.bin")}},
        {&kr::kDumpFailed, with(""), {T("")}},
        {&kr::kDumpSameFile, with("out/a.bin", "in0.bin"), {T("out/a.bin"), T("in0.bin")}},
        {&kr::kKeptOutput,
         with(3U, kU32, "out/Failed_frame4294967295_dump_3.bin", "gt (3).bin"),
         {U(3), U(kU32), T("out/Failed_frame4294967295_dump_3.bin"), T("gt (3).bin")}},
        {&kr::kSample, with(kU32, "cat 7: a (b)"), {U(kU32), T("cat 7: a (b)")}},
        {&kr::kProgressWithErrors,
         with(kU32, 1U, 2U, 1.5, 2.0, 3U, 0ULL, kULL, 9ULL, kU32),
         {U(kU32), U(1), U(2), T("1.500"), T("2.0"), U(3), U(0), U(kULL), U(9), U(kU32)}},
        {&kr::kOutputCheck,
         with(1U, "f32:atol=0.5,rtol=0,nan-equal"),
         {U(1), T("f32:atol=0.5,rtol=0,nan-equal")}},
        {&kr::kRandomOrderInvalid, with("x\x01"), {T("x?")}},
        {&kr::kMatchInvalid, with(""), {T("")}},
        {&kr::kDatasetEmptyName, with(), {}},
        {&kr::kDatasetBudgetTooSmall, with(), {}},
        {&kr::kDatasetWithInputs, with(), {}},
        {&kr::kRandomOrderWithoutDataset, with(), {}},
        {&kr::kDatasetLineFault,
         with("list.txt", kU32, "no such file"),
         {T("list.txt"), U(kU32), T("no such file")}},
        {&kr::kDatasetNoSamples, with("list.txt"), {T("list.txt")}},
        {&kr::kDatasetOverBudget, with("l", kULL, kU32), {T("l"), U(kULL), U(kU32)}},
        {&kr::kMatchCountMismatch, with(3U, 2U), {U(3), U(2)}},
        {&kr::kMatchPartialElements, with(1U, 7U, "f32"), {U(1), U(7), T("f32")}},
        {&kr::kOutsideTolerance,
         with(0U, 3ULL, static_cast<unsigned long long>(UINT64_MAX), 0.5, 1e-05, 2ULL, -2.5, 1e+30),
         {U(0), U(3), U(UINT64_MAX), T("0.5"), T("1e-05"), U(2), T("-2.5"), T("1e+30")}},
        {&kr::kOutputBufferFailed, with(kU32), {U(kU32)}},
        {&kr::kSecondRoundStart, with(), {}},
        {&kr::kSecondRoundFailed, with(), {}},
        {&kr::kOutputDifference, with(INT32_MAX, INT32_MIN), {I(INT32_MAX), I(INT32_MIN)}},
        {&kr::kCheckPass, with(kU32, kULong), {U(kU32), U(kULong)}},
        {&kr::kCheckFailed, with(1U, 1UL), {U(1), U(1)}},
        {&kr::kOutputCountMismatch, with(kULong, 0UL), {U(kULong), U(0)}},
        {&kr::kGoldenTooShort, with(kU32), {X(kU32, "ffffffff")}},
        {&kr::kTooFewGoldens, with(0UL, kULong), {U(0), U(kULong)}},
        {&kr::kOpenFailed, with("a! (errno = 1)", 2), {T("a! (errno = 1)"), I(2)}},
        {&kr::kLoadFailed, with("", INT32_MIN), {T(""), I(INT32_MIN)}},
        {&kr::kCreateFailed, with("out/x.bin", 13), {T("out/x.bin"), I(13)}},
        {&kr::kShortWrite,
         with("out/\x1b[2Jx.bin", kU32, 0U, 28),
         {T("out/?[2Jx.bin"), X(kU32, "ffffffff"), X(0, "0"), I(28)}},
        {&kr::kCommandLineInvalid, with(), {}},
        {&kr::kOptionTooLong, with('d', 4096U), {T("d"), U(4096)}},
        {&kr::kModeNotNumber, with("x'y"), {T("x'y")}},
        {&kr::kModeOutOfRange, with("99999999999"), {T("99999999999")}},
        {&kr::kDumpsInvalid, with(""), {T("")}},
        {&kr::kCountInvalid, with("frames", "-1"), {T("frames"), T("-1")}},
        {&kr::kSecondsInvalid, with("duration", "\x01"), {T("duration"), T("?")}},
        {&kr::kDumpDirEmpty, with(), {}},
        {&kr::kModelEmpty, with(), {}},
        {&kr::kInputsEmpty, with(), {}},
        {&kr::kNullPointer, with(), {}},
        {&kr::kSummary, with("result=PASS frames=1"), {T("result=PASS frames=1")}},
        {&kr::kCallHung, with("kra_job_infer_sync", 0.25), {T("kra_job_infer_sync"), T("0.250")}},
        {&kr::kCallWatchFailed, with(11), {I(11)}},
        {&kr::kDumpCut,
         with("out/Output_1round_dump_1.bin", 0x1000U),
         {T("out/Output_1round_dump_1.bin"), X(0x1000, "1000")}},
    };
    return table;
}

TEST(RecordRoundTrip, EveryEntryHasARow) {
    std::set<const kr::Entry*> covered;
    for (const Row& row : rows()) {
        // insert returns false in .second for an entry already seen, which flags a second row for
        // it.
        EXPECT_TRUE(covered.insert(row.entry).second) << row.entry->name << " has two rows";
    }
    // Every catalogued entry must have exactly one row, so adding a record to kAll without a row
    // here fails the test.
    for (const kr::Entry* entry : kr::kAll) {
        EXPECT_EQ(covered.count(entry), 1U) << entry->name << " has no row in the round trip";
    }
    std::set<std::string> names;
    for (const kr::Entry* entry : kr::kAll) {
        // Catalogue names are also used as trace labels and must be unique.
        EXPECT_TRUE(names.insert(entry->name).second) << entry->name << " named twice";
    }
}

// The one record line a row writes, read back by kra_report.
TEST(RecordRoundTrip, ReaderGivesBackEveryValue) {
    for (const Row& row : rows()) {
        const kr::Entry& entry = *row.entry;
        SCOPED_TRACE(entry.name);
        // Runs the real logger and captures what it prints, which must be one line ending in a
        // newline.
        std::string out = kra_test_support::capture_stdout([&] { row.log(entry); });
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.back(), '\n');
        out.pop_back();
        ASSERT_EQ(out.find('\n'), std::string::npos) << out;
        kra_report::Record record;
        // The newline is gone, so the record parser sees the line as it sits in a log; the entry's
        // level must equal the parsed level as a number.
        ASSERT_TRUE(kra_report::parse_record(out, record)) << out;
        EXPECT_EQ(static_cast<int>(record.level), entry.level);
        kr::Values values;
        // The message must scan with its own entry's format and yield exactly as many values as
        // the row expects.
        ASSERT_TRUE(kr::scan(entry, record.message, values)) << record.message;
        ASSERT_EQ(values.count, row.want.size()) << record.message;
        for (size_t k = 0; k < row.want.size(); ++k) {
            EXPECT_EQ(values[k].text, row.want[k].text) << "value " << k;
            if (row.want[k].number) {
                EXPECT_EQ(values[k].u, row.want[k].u) << "value " << k;
                EXPECT_EQ(values[k].i, row.want[k].i) << "value " << k;
            }
        }
        // No other entry reads it, except the catch-all of a failed call.
        for (const kr::Entry* other : kr::kAll) {
            if (other != &entry && other != &kr::kFailedCall) {
                // values is overwritten by these scans and is not read again.
                EXPECT_FALSE(kr::scan(*other, record.message, values)) << "also " << other->name;
            }
        }
    }
}

// The summary's text from kra_test's writer, every field read back typed.
TEST(RecordRoundTrip, SummaryFieldsComeBackTyped) {
    // Two passes. In the first every field carries a value. In the second text fields hold kNone,
    // counts are marked absent and decimals are 0.
    for (const bool none : {false, true}) {
        kr::SummaryValues v;
        for (size_t f = 0; f < kr::kSummaryFieldCount; ++f) {
            switch (kr::kSummaryFields[f].kind) {
                case kr::FieldKind::Text:
                    v[f] = kr::FieldValue::of_text(none ? kr::kNone : "w_1");
                    break;
                case kr::FieldKind::Count:
                    // UINT64_MAX - f gives every count field a distinct value at the top of the
                    // range; the second argument marks it present in the first pass only.
                    v[f] = kr::FieldValue::of_count(UINT64_MAX - f, !none);
                    break;
                case kr::FieldKind::Fixed:
                    v[f] = kr::FieldValue::of_decimal(none ? 0.0 : 4096.25);
                    break;
            }
        }
        const std::string text = kr::summary_text(v);
        const std::string out = kra_test_support::capture_stdout(
            [&] { DbgLogger{kr::kSummary.level}(kr::kSummary.format, text.c_str()); });
        // The record views its line: the line outlives it.
        const std::string line = out.substr(0, out.size() - 1);
        kra_report::Record record;
        ASSERT_TRUE(kra_report::parse_record(line, record)) << out;
        kr::Values values;
        ASSERT_TRUE(kr::scan(kr::kSummary, record.message, values));
        // The summary text is the single value of the summary record.
        const kra_report::SummaryRecord s = kra_report::parse_summary(values[0].text);
        ASSERT_EQ(s.fields.size(), kr::kSummaryFieldCount) << text;
        for (size_t f = 0; f < kr::kSummaryFieldCount; ++f) {
            const kr::SummaryField& field = kr::kSummaryFields[f];
            SCOPED_TRACE(field.name);
            EXPECT_EQ(s.fields[f].first, field.name);
            switch (field.kind) {
                case kr::FieldKind::Text:
                    EXPECT_EQ(s.text(f), none ? "none" : "w_1");
                    break;
                case kr::FieldKind::Count:
                    // An absent count reads back as an empty optional rather than 0.
                    EXPECT_EQ(s.count(f), none ? std::optional<uint64_t>() : UINT64_MAX - f);
                    break;
                case kr::FieldKind::Fixed: {
                    // Fixed fields print with field.decimals digits. 4096.25 is exact in binary,
                    // so it gives "4096.250" with three digits, and with one the tie rounds to
                    // even, "4096.2".
                    const std::string want = field.decimals == 3 ? "4096.250" : "4096.2";
                    EXPECT_EQ(s.text(f), none ? (field.decimals == 3 ? "0.000" : "0.0") : want);
                    ASSERT_TRUE(s.decimal(f).has_value());
                    // The decimal is read from the printed text, so it equals 4096.2 and not the
                    // 4096.25 that was written.
                    EXPECT_DOUBLE_EQ(*s.decimal(f), std::stod(s.text(f)));
                    break;
                }
            }
        }
    }
}

// Messages a format does not print are not read as that record.
TEST(RecordScan, RefusesWhatTheFormatDoesNotPrint) {
    struct Case {
        const kr::Entry* entry;
        std::string message;
    } cases[] = {
        {&kr::kFrame, "Frame #"},
        {&kr::kFrame, "Frame #-1"},
        {&kr::kFrame, "Frame #18446744073709551616"},
        {&kr::kFrame, "Frame #1 "},
        {&kr::kCheckPass, "Test Result Check PASS! (1/)"},
        {&kr::kCheckPass, "Test Result Check PASS! (1/2)x"},
        {&kr::kBuildVersion, "KRA BIN buildversion: 2A"},
        {&kr::kWarmupDone, "Warm-up done: 5 frames in s s"},
        {&kr::kDriverVersions, "Driver UMD: 1.0"},
        {&kr::kFinishJobSuccess, "kra_finish_job success!"},
        {&kr::kFailedCall, "kra_finish_job failed"},
    };
    // Each message is what the format cannot produce: no number, a sign, 2^64 =
    // 18446744073709551616 one past UINT64_MAX, a trailing blank, a missing or extra part,
    // upper-case hex, or a text cut short or differing from what is printed.
    for (const Case& c : cases) {
        kr::Values values;
        EXPECT_FALSE(kr::scan(*c.entry, c.message, values)) << c.entry->name << ": " << c.message;
    }
}

}  // namespace

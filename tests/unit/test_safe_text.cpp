// safe_text: the hang records are built without printf, yet must read as
// the records printf builds do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "helper.h"
#include "kra_records/catalogue.h"

namespace {

std::string printf_fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string safe_fixed(double value, int decimals) {
    safe_text text;
    text.put_fixed(value, decimals);
    return std::string(text.data(), text.size());
}

TEST(SafeText, FixedReadsAsPrintfDoes) {
    // The summary's seconds (three places) and rates (one place).
    const double values[] = {0.0,     0.0004,  0.3,      0.302,    1.0,
                             9.95001, 10.0,    11.98149, 59.99951, 123.4567,
                             5235.62, 0.04999, 86399.9,  1e9 / 7,  4294967.29};
    for (const double value : values) {
        for (const int decimals : {0, 1, 3}) {
            SCOPED_TRACE(printf_fixed(value, 9) + " to " + std::to_string(decimals));
            EXPECT_EQ(safe_fixed(value, decimals), printf_fixed(value, decimals));
        }
    }
}

// The hang record and a deferred "Frame #" record read as the logger's.
TEST(SafeText, FormatReadsAsTheLoggersRecord) {
    char expected[128];
    std::snprintf(expected, sizeof(expected), kra_records::kCallHung.format, "kra_job_infer_sync",
                  0.25);
    expected[std::strlen(expected) - 1] = '\0';
    const safe_arg values[] = {safe_arg::of_text("kra_job_infer_sync"), safe_arg::of_fixed(0.25)};
    safe_text text;
    text.put_format(kra_records::kCallHung.format, values, 2);
    EXPECT_EQ(std::string(text.data(), text.size()), std::string(expected) + "\n");
    EXPECT_EQ(std::string(text.data(), text.size()),
              "kra_job_infer_sync did not return within 0.250 s\n");
    safe_text frame;
    const safe_arg number = safe_arg::of_count(4294967295U);
    frame.put_format("Frame #%u\n", &number, 1);
    EXPECT_EQ(std::string(frame.data(), frame.size()), "Frame #4294967295\n");
    // A control byte cannot end the line, as in every record.
    safe_text odd;
    const safe_arg name = safe_arg::of_text("a\nb");
    odd.put_format("%s x\n", &name, 1);
    EXPECT_EQ(std::string(odd.data(), odd.size()), "a?b x\n");
}

TEST(SafeText, NumbersAndTextsAppendAndStopAtItsRoom) {
    safe_text text;
    text.put("frames=");
    text.put_unsigned(4294967295U);
    text.put(" max=");
    text.put_unsigned(UINT64_MAX);
    EXPECT_EQ(std::string(text.data(), text.size()), "frames=4294967295 max=18446744073709551615");
    // A text past the room is cut, never written beyond it.
    const std::string long_text(safe_text::kRoom * 2, 'x');
    text.put(long_text.c_str());
    EXPECT_EQ(text.size(), safe_text::kRoom);
}

TEST(SafeText, NoNumberIsNeverNonsense) {
    // A clock that went backwards or a rate of nothing: 0, not garbage.
    EXPECT_EQ(safe_fixed(-1.5, 3), "0.000");
    EXPECT_EQ(safe_fixed(std::nan(""), 1), "0.0");
}

}  // namespace

// One line of kra_test's log turned back into its pieces: time stamp,
// level, thread id and message. Anything else is a foreign line.
#ifndef KRA_REPORT_RECORD_H
#define KRA_REPORT_RECORD_H

#include <cstdint>
#include <string_view>

namespace kra_report {

enum class Level : uint8_t { Err = 0, Crit = 1, Info = 2, Dbg = 3 };

const char* level_name(Level level);

struct Record {
    // Local civil time as microseconds since 1970-01-01 00:00:00 of the same
    // clock, with no time zone applied: differences are what matter.
    int64_t time_us = 0;
    std::string_view stamp;  // the time stamp text, without padding
    Level level = Level::Info;
    int64_t tid = 0;
    std::string_view message;  // after ">  ", without line end
};

// Parses one line (without its "\n"; a final "\r" is ignored). Leading
// blanks of any width are accepted, so a line whose padding was cut still
// counts. On false, record is unspecified.
bool parse_record(std::string_view line, Record& record);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace kra_report

#endif  // KRA_REPORT_RECORD_H

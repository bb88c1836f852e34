/*
 * Parses one log line into a Record: optional leading spaces, a "YYYY-MM-DD HH:MM:SS:" stamp with
 * 1 to 6 microsecond digits, one of the catalogue's level prefixes, "<tid>" followed by two
 * spaces, then the message. The stamp becomes microseconds since 1970-01-01 through
 * days_from_civil, with a per-thread cache that skips the date arithmetic while consecutive lines
 * share a date. The record's stamp and message are views into the line passed in, so that text
 * must outlive the record.
 */
#include "kra_report/record.h"

#include "kra_records/catalogue.h"

namespace kra_report {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Exactly n digits at text[pos].
bool fixed_number(std::string_view text, size_t pos, size_t n, unsigned& value) {
    // n is at most 4 at every call here, so v cannot overflow.
    if (pos + n > text.size()) {
        return false;
    }
    unsigned v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!digit(text[i])) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    value = v;
    return true;
}

// kPrefixes is indexed by level number; the static_assert makes Level values equal those indices,
// so the index found below can be cast straight to Level.
constexpr const std::string_view* kPrefixes = kra_records::kLevelPrefixes;
static_assert(static_cast<int>(Level::Err) == kra_records::kErr &&
                  static_cast<int>(Level::Crit) == kra_records::kCrit &&
                  static_cast<int>(Level::Info) == kra_records::kInfo &&
                  static_cast<int>(Level::Dbg) == kra_records::kDbg,
              "levels as the logger numbers them");

// The date part is the same on nearly every line: its day number is kept.
struct DateCache {
    // The ten characters "YYYY-MM-DD" of the last date parsed on this thread, with its day number.
    char text[10] = {};
    int64_t days = 0;
    bool valid = false;
};
// thread_local, so threads parsing lines at the same time never share or overwrite a cache.
thread_local DateCache date_cache;

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Err:
            return "Err";
        case Level::Crit:
            return "Crit";
        case Level::Info:
            return "Info";
        case Level::Dbg:
            return "Dbg";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// Days since 1970-01-01 in the proleptic Gregorian calendar. The year is taken to start in March,
// so a leap day falls at its end, and it is counted in 400-year eras of 146097 days. For
// 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, giving 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool parse_record(std::string_view line, Record& record) {
    // A trailing '\r' is dropped so that CRLF logs parse.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    // "YYYY-MM-DD HH:MM:SS:" is 20 characters, then 1 to 6 digits.
    const size_t start = pos;
    // Twenty stamp characters plus at least one microsecond digit; pos never exceeds size, so the
    // subtraction cannot wrap.
    if (line.size() - pos < 21) {
        return false;
    }
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!fixed_number(line, pos, 4, year) || line[pos + 4] != '-' ||
        !fixed_number(line, pos + 5, 2, month) || line[pos + 7] != '-' ||
        !fixed_number(line, pos + 8, 2, day) || line[pos + 10] != ' ' ||
        !fixed_number(line, pos + 11, 2, hour) || line[pos + 13] != ':' ||
        !fixed_number(line, pos + 14, 2, minute) || line[pos + 16] != ':' ||
        !fixed_number(line, pos + 17, 2, second) || line[pos + 19] != ':') {
        return false;
    }
    // Only ranges are checked here. A second of 60 is allowed for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    pos += 20;
    unsigned micro = 0;
    size_t digits = 0;
    // Up to seven digits are read so that a seventh is seen and rejected, rather than the stamp
    // being cut at six.
    while (pos < line.size() && digit(line[pos]) && digits < 7) {
        micro = micro * 10 + static_cast<unsigned>(line[pos] - '0');
        ++pos;
        ++digits;
    }
    // Written without leading zeros, so "05" is no time stamp of this logger.
    if (digits == 0 || digits > 6 || (digits > 1 && line[pos - digits] == '0')) {
        return false;
    }
    const size_t stamp_end = pos;
    if (pos >= line.size() || line[pos] != ' ') {
        return false;
    }
    ++pos;
    const std::string_view rest = line.substr(pos);
    int level = -1;
    // The first prefix that matches wins, so the catalogue's order decides if one prefix begins
    // another.
    for (int i = 0; i < kra_records::kLevelCount; ++i) {
        if (rest.substr(0, kPrefixes[i].size()) == kPrefixes[i]) {
            level = i;
            pos += kPrefixes[i].size();
            break;
        }
    }
    if (level < 0 || pos >= line.size() || line[pos] != '<') {
        return false;
    }
    ++pos;
    int64_t tid = 0;
    size_t tid_digits = 0;
    bool negative = false;
    if (pos < line.size() && line[pos] == '-') {
        negative = true;
        ++pos;
    }
    // At most 18 digits stays inside int64_t. A 19th digit then fails the ">  " test below.
    while (pos < line.size() && digit(line[pos]) && tid_digits < 18) {
        tid = tid * 10 + (line[pos] - '0');
        ++pos;
        ++tid_digits;
    }
    if (tid_digits == 0 || line.substr(pos, 3) != ">  ") {
        return false;
    }
    pos += 3;

    // The ten date characters at start exist because of the length check above.
    DateCache& cache = date_cache;
    const char* date = line.data() + start;
    bool same = cache.valid;
    for (size_t i = 0; same && i < 10; ++i) {
        same = cache.text[i] == date[i];
    }
    if (!same) {
        for (size_t i = 0; i < 10; ++i) {
            cache.text[i] = date[i];
        }
        cache.days = days_from_civil(year, month, day);
        cache.valid = true;
    }
    // Example: "1970-01-02 00:00:01:5" gives days 1 and 86401 seconds, so time_us is 86401000005.
    const int64_t seconds =
        cache.days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
    record.time_us = seconds * 1000000 + micro;
    // The stamp runs from the year to the last microsecond digit, without the space after it.
    record.stamp = line.substr(start, stamp_end - start);
    record.level = static_cast<Level>(level);
    record.tid = negative ? -tid : tid;
    record.message = line.substr(pos);
    return true;
}

}  // namespace kra_report

// Reads a record's message back through its catalogue entry's format, and
// writes one from it (for tests and tools that build logs).
#ifndef KRA_RECORDS_SCAN_H
#define KRA_RECORDS_SCAN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kra_records/catalogue.h"

namespace kra_records {

// One converted value: its text as printed and, for the number
// conversions, its value (unsigned for %u %lu %llu %x, signed for %d).
struct Value {
    std::string_view text;
    uint64_t u = 0;
    int64_t i = 0;
};

struct Values {
    static constexpr size_t kMax = 12;
    Value v[kMax];
    size_t count = 0;
    const Value& operator[](size_t k) const { return v[k]; }
};

// The message as the logger leaves it: without the format's last character.
constexpr std::string_view message_format(const Entry& entry) {
    const std::string_view f(entry.format);
    return f.empty() ? f : f.substr(0, f.size() - 1);
}

// The text before the format's first conversion: what names the record.
constexpr std::string_view literal_prefix(const Entry& entry) {
    const std::string_view f = message_format(entry);
    const size_t pc = f.find('%');
    return pc == std::string_view::npos ? f : f.substr(0, pc);
}

// How many values the format takes ("%%" takes none; no format uses '*').
constexpr size_t conversion_count(const Entry& entry) {
    const std::string_view f(entry.format);
    size_t n = 0;
    for (size_t p = 0; p + 1 < f.size(); ++p) {
        if (f[p] != '%')
            continue;
        if (f[p + 1] != '%')
            ++n;
        ++p;
    }
    return n;
}

namespace detail {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Matches msg from m against format f from p; fills out from slot k.
inline bool match(std::string_view f, size_t p, std::string_view msg, size_t m, Values& out,
                  size_t k) {
    while (p < f.size()) {
        const char c = f[p];
        if (c != '%') {
            if (m >= msg.size() || msg[m] != c) {
                return false;
            }
            ++p;
            ++m;
            continue;
        }
        ++p;
        if (p < f.size() && f[p] == '%') {
            if (m >= msg.size() || msg[m] != '%') {
                return false;
            }
            ++p;
            ++m;
            continue;
        }
        // Precision ("%.3f") and length ("%lu", "%llu") say nothing the text needs.
        while (p < f.size() && (f[p] == '.' || is_digit(f[p]) || f[p] == 'l')) {
            ++p;
        }
        if (p >= f.size() || k >= Values::kMax) {
            return false;
        }
        const char conv = f[p++];
        Value& value = out.v[k];
        const size_t start = m;
        if (conv == 's') {
            // The shortest text after which the rest still matches.
            for (size_t end = m;; ++end) {
                if (p == f.size()) {
                    end = msg.size();
                }
                if (p == f.size() || f[p] == '%' || (end < msg.size() && msg[end] == f[p])) {
                    if (match(f, p, msg, end, out, k + 1)) {
                        out.v[k].text = msg.substr(start, end - start);
                        return true;
                    }
                }
                if (end >= msg.size()) {
                    return false;
                }
            }
        }
        if (conv == 'c') {
            if (m >= msg.size()) {
                return false;
            }
            ++m;
        } else if (conv == 'u' || conv == 'd') {
            bool negative = false;
            if (conv == 'd' && m < msg.size() && msg[m] == '-') {
                negative = true;
                ++m;
            }
            uint64_t n = 0;
            const size_t digits = m;
            while (m < msg.size() && is_digit(msg[m])) {
                const auto d = static_cast<uint64_t>(msg[m] - '0');
                if (n > (UINT64_MAX - d) / 10) {
                    return false;
                }
                n = n * 10 + d;
                ++m;
            }
            if (m == digits || (negative && n > static_cast<uint64_t>(INT64_MAX) + 1)) {
                return false;
            }
            value.i = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
            value.u = negative ? static_cast<uint64_t>(value.i) : n;
        } else if (conv == 'x') {
            uint64_t n = 0;
            const size_t digits = m;
            while (m < msg.size() && hex_digit(msg[m]) >= 0) {
                if (n >> 60 != 0) {
                    return false;
                }
                n = n * 16 + static_cast<uint64_t>(hex_digit(msg[m]));
                ++m;
            }
            if (m == digits) {
                return false;
            }
            value.u = n;
            value.i = static_cast<int64_t>(n);
        } else if (conv == 'f') {
            if (m < msg.size() && msg[m] == '-') {
                ++m;
            }
            const size_t digits = m;
            while (m < msg.size() && is_digit(msg[m])) {
                ++m;
            }
            if (m == digits) {
                return false;
            }
            if (m < msg.size() && msg[m] == '.') {
                ++m;
                while (m < msg.size() && is_digit(msg[m])) {
                    ++m;
                }
            }
        } else if (conv == 'g') {
            // %g: digits, sign, point, exponent, or inf / nan.
            const size_t digits = m;
            while (m < msg.size() && (is_digit(msg[m]) || msg[m] == '-' || msg[m] == '+' ||
                                      msg[m] == '.' || msg[m] == 'e' || msg[m] == 'i' ||
                                      msg[m] == 'n' || msg[m] == 'f' || msg[m] == 'a')) {
                ++m;
            }
            if (m == digits) {
                return false;
            }
        } else {
            return false;
        }
        value.text = msg.substr(start, m - start);
        ++k;
    }
    if (m != msg.size()) {
        return false;
    }
    out.count = k;
    return true;
}

}  // namespace detail

// An entry's format and leading text, measured once (for readers that try
// many entries on every record).
struct Pattern {
    std::string_view format;
    std::string_view prefix;
    constexpr explicit Pattern(const Entry& entry)
        : format(message_format(entry)), prefix(literal_prefix(entry)) {}
};

// True when message is what the pattern's format prints; values then holds
// each conversion's value in order.
inline bool scan(const Pattern& pattern, std::string_view message, Values& values) {
    const size_t n = pattern.prefix.size();
    if (message.size() < n || message.compare(0, n, pattern.prefix) != 0) {
        return false;
    }
    values.count = 0;
    return detail::match(pattern.format, n, message, n, values, 0);
}

inline bool scan(const Entry& entry, std::string_view message, Values& values) {
    return scan(Pattern(entry), message, values);
}

// The message kra_test's logger writes for entry and args (the format's
// last character dropped), without its replacement of control bytes.
template <typename... Args>
std::string message(const Entry& entry, const Args&... args) {
    // A value short makes snprintf read past the arguments: refuse, loudly.
    if (sizeof...(Args) != conversion_count(entry))
        throw std::logic_error(std::string("record ") + entry.name + ": " +
                               std::to_string(sizeof...(Args)) + " values for " +
                               std::to_string(conversion_count(entry)) + " conversions");
    std::string text;
    if constexpr (sizeof...(Args) == 0) {
        text = entry.format;
    } else {
        const int length = std::snprintf(nullptr, 0, entry.format, args...);
        if (length > 0) {
            text.resize(static_cast<size_t>(length) + 1);
            std::snprintf(&text[0], text.size(), entry.format, args...);
            text.resize(static_cast<size_t>(length));
        }
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

}  // namespace kra_records

#endif  // KRA_RECORDS_SCAN_H

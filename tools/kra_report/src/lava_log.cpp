/*
 * Recognises one line of a LAVA job log: a YAML list item holding a flow mapping with the keys dt,
 * lvl and msg in that order. For a "target" line it returns the message, decoded from its YAML
 * double-quoted form. take and hex_digits advance a string_view past what they accept,
 * decode_quoted consumes the quoted scalar, and put_utf8 writes decoded code points as UTF-8.
 * Lines not of this shape are Plain; lines of this shape with another level or a message that
 * cannot be decoded are Other.
 */
#include "kra_report/lava_log.h"

#include <cstdint>

namespace kra_report {

namespace {

// s is advanced only on a match; on a mismatch it is left as it was.
bool take(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) {
        return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

// Writes one to four bytes depending on the range: 0x41 stays the single byte 41, and 0x2028
// becomes E2 80 A8.
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads exactly n hex digits of either case, so "00e9" with n=4 gives 0xE9. It returns false on
// short input, on a non-hex digit, on code points above 0x10FFFF and on surrogates 0xD800 to
// 0xDFFF.
bool hex_digits(std::string_view& s, size_t n, uint32_t& cp) {
    if (s.size() < n) {
        return false;
    }
    cp = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        cp = cp * 16 + d;
    }
    s.remove_prefix(n);
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// A YAML double-quoted scalar after its opening quote, up to and past its
// closing one; false on a malformed escape or a missing end.
bool decode_quoted(std::string_view& s, std::string& out) {
    // The output is cleared at the start, so when this returns false the output may hold part of
    // the message.
    out.clear();
    while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (s.empty()) {
            return false;
        }
        const char e = s.front();
        s.remove_prefix(1);
        uint32_t cp = 0;
        switch (e) {
            case '0':
                out += '\0';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 't':
            // A backslash followed by a literal tab also gives a tab.
            case '\t':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'v':
                out += '\v';
                break;
            case 'f':
                out += '\f';
                break;
            case 'r':
                out += '\r';
                break;
            case 'e':
                out += '\x1b';
                break;
            case ' ':
            case '"':
            case '/':
            case '\\':
                out += e;
                break;
            case 'N':
                put_utf8(out, 0x85);
                break;
            case '_':
                put_utf8(out, 0xA0);
                break;
            case 'L':
                put_utf8(out, 0x2028);
                break;
            case 'P':
                put_utf8(out, 0x2029);
                break;
            case 'x':
            case 'u':
            case 'U':
                if (!hex_digits(s, e == 'x' ? 2 : e == 'u' ? 4 : 8, cp)) {
                    return false;
                }
                put_utf8(out, cp);
                break;
            default:
                return false;
        }
    }
    // The input ended before the closing quote.
    return false;
}

}  // namespace

LavaLine unwrap_lava_line(std::string_view line, std::string& text) {
    // Drops a trailing carriage return first, so lines from a CRLF log parse like the others.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::string_view s = line;
    // The "- " list marker is optional.
    take(s, "- ");
    // LAVA writes its keys sorted: dt, lvl, msg (then ns for feedback).
    if (!take(s, "{\"dt\": \"")) {
        return LavaLine::Plain;
    }
    // The dt value is skipped without being checked; it ends at the next quote.
    const size_t dt_end = s.find('"');
    if (dt_end == std::string_view::npos) {
        return LavaLine::Plain;
    }
    s.remove_prefix(dt_end + 1);
    if (!take(s, ", \"lvl\": \"")) {
        return LavaLine::Plain;
    }
    const size_t lvl_end = s.find('"');
    if (lvl_end == std::string_view::npos) {
        return LavaLine::Plain;
    }
    const std::string_view level = s.substr(0, lvl_end);
    s.remove_prefix(lvl_end + 1);
    // Any level other than target is Other, and msg is not read.
    if (level != "target") {
        return LavaLine::Other;
    }
    if (!take(s, ", \"msg\": \"") || !decode_quoted(s, text)) {
        return LavaLine::Other;
    }
    // After msg comes either the closing brace and nothing else, or more keys after a comma.
    if (s != "}" && !take(s, ", ")) {
        return LavaLine::Other;
    }
    // The board's line end, when the console kept it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return LavaLine::Target;
}

}  // namespace kra_report

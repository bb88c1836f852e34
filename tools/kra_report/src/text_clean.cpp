/*
 * Turns report values into text that a reader or a shell can take. format_fixed prints a double
 * with a fixed number of decimals. clean_text replaces control bytes, and any byte that is not
 * part of a well-formed shortest-form UTF-8 sequence, with '?'. console_text runs clean_text
 * first, then also masks C1 controls and escapes a '<' that could open a tag. shell_quoted wraps
 * text in single quotes.
 */
#include <cmath>
#include <cstdio>

#include "kra_report/report.h"

namespace kra_report {

std::string format_fixed(double value, int decimals) {
    // NaN and the infinities print as "-" instead of snprintf's "nan" or "inf".
    if (!std::isfinite(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string clean_text(const std::string& text, TextKeeps keeps) {
    std::string clean;
    clean.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool kept = c == '\t' || (keeps == TextKeeps::Newlines && c == '\n') ||
                              keeps == TextKeeps::Controls;
            // Tab always passes. With TextKeeps::Newlines, '\n' passes but '\r' and DEL become
            // '?'. With TextKeeps::Controls, every ASCII byte passes.
            clean += (c < 0x20 || c == 0x7f) && !kept ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead byte, then its continuation bytes; shortest forms only.
        size_t n = 0;
        unsigned cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        }
        // i + n < text.size() needs all n continuation bytes to exist. On a sequence cut off at
        // the end, only its lead byte becomes '?', and the bytes after it are judged again on
        // their own.
        bool ok = n > 0 && i + n < text.size();
        for (size_t k = 1; ok && k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // This rejects overlong three- and four-byte forms, code points above U+10FFFF,
        // surrogates, and U+FFFE and U+FFFF. Two-byte overlongs are already excluded by the 0xc2
        // lower bound.
        ok = ok && !(n == 2 && cp < 0x800) && !(n == 3 && (cp < 0x10000 || cp > 0x10ffff)) &&
             !(cp >= 0xd800 && cp <= 0xdfff) && cp != 0xfffe && cp != 0xffff;
        if (ok) {
            clean.append(text, i, n + 1);
            i += n + 1;
        } else {
            clean += '?';
            ++i;
        }
    }
    return clean;
}

std::string console_text(const std::string& text) {
    const std::string clean = clean_text(text);
    std::string out;
    out.reserve(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        const auto c = static_cast<unsigned char>(clean[i]);
        // U+0080..U+009F: 0xc2 then 0x80..0x9f (clean_text left only whole forms).
        if (c == 0xc2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) < 0xa0) {
            out += '?';
            ++i;
        } else if (c == '<' && i + 1 < clean.size() && clean[i + 1] != ' ' && clean[i + 1] != '=') {
            // Only a '<' that could open a tag or a signal: "<= 6000" stays readable.
            out += "\\x3c";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Each ' becomes '\'' so the quote closes, an escaped quote follows, and the quote
        // reopens.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace kra_report

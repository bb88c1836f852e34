// One DbgLogger object is one log record: the header is built when the
// object is made, messages are appended, and the whole record reaches
// standard output in one write when the object dies.
#ifndef KRA_TEST_DBG_LOGGER_H
#define KRA_TEST_DBG_LOGGER_H

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "helper.h"

// Serialises whole records on standard output.
extern std::mutex m_mtx;

class DbgLogger {
public:
    explicit DbgLogger(int level) : level(level) {
        if (static_cast<unsigned int>(level) > 3) {
            std::cout << "loglevel invalid: " << level << "\n" << std::flush;
            std::exit(-1);
        }
        // The header goes into the stream's buffer in three pieces rather than
        // seven formatted insertions: it is built for every record.
        static constexpr char kPadding[] = "                          ";
        constexpr size_t kStampWidth = sizeof(kPadding) - 1;
        const std::string stamp = timestamp_helper(4, &stamp_ns);
        std::stringbuf& text = *stream.rdbuf();
        if (stamp.size() < kStampWidth) {
            text.sputn(kPadding, static_cast<std::streamsize>(kStampWidth - stamp.size()));
        }
        text.sputn(stamp.data(), static_cast<std::streamsize>(stamp.size()));
        const std::string& prefix = prefixes[this->level];
        char rest[48] = {' '};
        char* end = std::copy(prefix.begin(), prefix.end(), rest + 1);
        *end++ = '<';
        end = std::to_chars(end, rest + sizeof(rest), kernel_thread_id()).ptr;
        end = std::copy_n(">  ", 3, end);
        text.sputn(rest, end - rest);
    }

    ~DbgLogger() {
        std::lock_guard<std::mutex> lock(m_mtx);
        const std::string text = stream.str();
        std::cout << text;
        flush_records_if_due(stamp_ns);
    }

    DbgLogger(const DbgLogger&) = delete;
    DbgLogger& operator=(const DbgLogger&) = delete;

    // With values: printf-style formatting whose final character (the
    // format's "\n") is dropped and replaced by the record's own line end.
    // Without values: the text is appended exactly as given.
    template <typename... Args>
    DbgLogger& operator()(const std::string& format, const Args&... args) {
        if constexpr (sizeof...(Args) == 0) {
            stream << format;
        } else {
            static_assert(((std::is_arithmetic_v<std::decay_t<Args>> ||
                            std::is_pointer_v<std::decay_t<Args>> ||
                            std::is_enum_v<std::decay_t<Args>>) && ...),
                          "log values must be numbers or C texts");
            // Most messages fit the stack buffer, which saves the measuring call
            // and the allocation; the text kept is the same either way.
            char local[256];
            const int length = std::snprintf(local, sizeof(local), format.c_str(), args...);
            if (length <= 0) {
                // An empty or failed expansion has nothing to keep; the line end
                // is still written so the record stays one line.
                append_line(local, 0);
            } else if (static_cast<size_t>(length) < sizeof(local)) {
                append_line(local, static_cast<size_t>(length) - 1);
            } else {
                std::unique_ptr<char[]> whole(new char[static_cast<size_t>(length)]);
                std::snprintf(whole.get(), static_cast<size_t>(length), format.c_str(), args...);
                append_line(whole.get(), static_cast<size_t>(length) - 1);
            }
        }
        return *this;
    }

private:
    // Appends the zero-terminated text in buffer (at most size characters,
    // a "%c" of 0 ends it early) and a line end.
    void append_line(const char* buffer, size_t size) {
        const size_t kept = ::strnlen(buffer, size);
        std::stringbuf& text = *stream.rdbuf();
        text.sputn(buffer, static_cast<std::streamsize>(kept));
        text.sputc('\n');
    }

    int level;
    int64_t stamp_ns = 0;
    std::ostringstream stream;
    std::string prefixes[4] = {"[Err] ", "[Crit] ", "[Info] ", "[Dbg] "};
};

#endif  // KRA_TEST_DBG_LOGGER_H

// One DbgLogger object is one log record: the header is built when the
// object is made, messages are appended, and the whole record reaches
// standard output in one write when the object dies.
#ifndef KRA_TEST_DBG_LOGGER_H
#define KRA_TEST_DBG_LOGGER_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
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
        stream << std::setw(26) << timestamp_helper(4);
        stream << " " << prefixes[this->level] << "<" << static_cast<long>(::syscall(SYS_gettid))
               << ">  ";
    }

    ~DbgLogger() {
        std::lock_guard<std::mutex> lock(m_mtx);
        const std::string text = stream.str();
        std::cout << text;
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
            const int length = std::snprintf(nullptr, 0, format.c_str(), args...);
            // An empty or failed expansion has nothing to keep; the line end
            // is still written so the record stays one line.
            if (length > 0) {
                std::unique_ptr<char[]> text(new char[static_cast<size_t>(length)]);
                std::snprintf(text.get(), static_cast<size_t>(length), format.c_str(), args...);
                stream << text.get();
            }
            stream << "\n" << std::flush;
        }
        return *this;
    }

private:
    int level;
    std::ostringstream stream;
    std::string prefixes[4] = {"[Err] ", "[Crit] ", "[Info] ", "[Dbg] "};
};

#endif  // KRA_TEST_DBG_LOGGER_H

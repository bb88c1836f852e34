// One DbgLogger object is one log record: the header is built when the
// object is made, messages are appended, and the whole record reaches
// standard output in one write when the object dies.
#ifndef KRA_TEST_DBG_LOGGER_H
#define KRA_TEST_DBG_LOGGER_H

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kra_records/catalogue.h"

// The levels by name at every call site.
using kra_records::kCrit;
using kra_records::kDbg;
using kra_records::kErr;
using kra_records::kInfo;

// Serialises whole records on standard output.
inline std::mutex m_mtx;

// Room a log record's header needs.
constexpr size_t kRecordHeaderLimit = 256;

// The logger's state and time stamps live here, so the logger needs no
// other module; the helpers' time stamps are made with these.
namespace dbg_logger_detail {

// The zone's offset from UTC at the last conversion, for records written
// where no local-time conversion may run.
inline std::atomic<long> utc_offset_s{0};

// "%F %T" of one second in the process's time zone; returns its length.
inline size_t local_date_time(time_t seconds, char (&text)[128]) {
    struct tm local {};
    ::localtime_r(&seconds, &local);
    utc_offset_s.store(local.tm_gmtoff, std::memory_order_relaxed);
    std::memset(text, 0, sizeof(text));
    return std::strftime(text, sizeof(text), "%F %T", &local);
}

// The longest stamp: a full date-time buffer and three fields of 20 digits.
constexpr size_t kStampLimit = 128 + 3 * 21;

// Each field is written after a ":" in plain decimal, without padding.
inline char* append_field(char* end, int64_t value) {
    *end++ = ':';
    return std::to_chars(end, end + 20, value).ptr;
}

// Writes the date and time, then the fields that form selects, into
// text (room for kStampLimit); returns the length.
inline size_t with_fields(char* text, const char* date_time, size_t date_time_length,
                          int64_t epoch_ns, int form) {
    char* end = std::copy_n(date_time, date_time_length, text);
    if (form == 4) {
        end = append_field(end, (epoch_ns / 1000) % 1000000);
    } else if (form >= 1 && form <= 3) {
        // Milliseconds, then microseconds, then nanoseconds, as many as the form asks.
        end = append_field(end, (epoch_ns / 1000000) % 1000);
        if (form >= 2) {
            end = append_field(end, (epoch_ns / 1000) % 1000);
        }
        if (form == 3) {
            end = append_field(end, epoch_ns % 1000);
        }
    }
    return static_cast<size_t>(end - text);
}

inline int64_t wall_clock_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The local "%F %T" text of the second of epoch_ns, and its length.
// The local-time conversion costs more than the rest of a log record and
// its text changes once a second, so each thread keeps the last one; a
// changed TZ variable (the tests switch zones) makes it convert again.
// No clock reads the lowest second, so the first call always converts;
// an empty optional stands for an unset TZ.
inline const char* cached_date_time(int64_t epoch_ns, size_t* length) {
    thread_local time_t cached_second = std::numeric_limits<time_t>::min();
    thread_local std::optional<std::string> cached_zone;
    thread_local char cached_text[128];
    thread_local size_t cached_length = 0;
    const time_t second = static_cast<time_t>(epoch_ns / 1000000000);
    const char* zone = std::getenv("TZ");
    const bool zone_same = zone == nullptr ? !cached_zone : cached_zone && *cached_zone == zone;
    if (second != cached_second || !zone_same) {
        cached_length = local_date_time(second, cached_text);
        cached_second = second;
        if (zone == nullptr) {
            cached_zone.reset();
        } else {
            cached_zone = zone;
        }
    }
    *length = cached_length;
    return cached_text;
}

inline thread_local long known_thread_id = 0;

constexpr int64_t kFlushInterval_ns = 100000000;
// 0: the first record of the process is flushed at once.
inline int64_t last_flush_ns = 0;

inline const char* deferred_format = nullptr;
inline uint32_t deferred_value = 0;
inline const char* deferred_sample_format = nullptr;
inline uint32_t deferred_sample_index = 0;
inline const char* deferred_sample_name = nullptr;
// A silent frame that wrote a record failed: each of its records is worth
// its flush, so a killed run still shows it.
inline bool flush_each_record = false;

}  // namespace dbg_logger_detail

// The calling thread's kernel thread id, from the gettid system call.
inline long kernel_thread_id() {
    // Every log record carries the id, and the system call costs about a
    // microsecond on virtual machines, so each thread asks once. A forked
    // child is a new thread with a copy of this one's memory: it asks again.
    if (dbg_logger_detail::known_thread_id == 0) {
        static const int forget_in_child =
            ::pthread_atfork(nullptr, nullptr, [] { dbg_logger_detail::known_thread_id = 0; });
        static_cast<void>(forget_in_child);
        dbg_logger_detail::known_thread_id = static_cast<long>(::syscall(SYS_gettid));
    }
    return dbg_logger_detail::known_thread_id;
}

// Writes a log record's header into text (room for kRecordHeaderLimit):
// timestamp_helper(4)'s text right-aligned in 26 columns, " ", the level
// prefix, "<", the kernel thread id and ">  ". Returns its length and hands
// back the clock reading of the stamp (ns since the epoch).
inline size_t write_record_header(char* text, const char* prefix, size_t prefix_length,
                                  int64_t* epoch_ns) {
    namespace stamp = dbg_logger_detail;
    // Built into the record's own buffer with no string object in between:
    // the header is part of every record.
    static_assert(kRecordHeaderLimit >= stamp::kStampLimit + 64, "header buffer too small");
    constexpr size_t kStampWidth = 26;
    *epoch_ns = stamp::wall_clock_ns();
    size_t date_time_length = 0;
    const char* date_time = stamp::cached_date_time(*epoch_ns, &date_time_length);
    char text_of_stamp[stamp::kStampLimit];
    const size_t stamp_length =
        stamp::with_fields(text_of_stamp, date_time, date_time_length, *epoch_ns, 4);
    char* end = text;
    if (stamp_length < kStampWidth) {
        end = std::fill_n(end, kStampWidth - stamp_length, ' ');
    }
    end = std::copy_n(text_of_stamp, stamp_length, end);
    *end++ = ' ';
    end = std::copy_n(prefix, prefix_length, end);
    *end++ = '<';
    end = std::to_chars(end, end + 24, kernel_thread_id()).ptr;
    end = std::copy_n(">  ", 3, end);
    return static_cast<size_t>(end - text);
}

// Called with m_mtx held after a record went to standard output, with the
// clock reading of its time stamp: flushes once 100 ms have passed since
// the last flush, so a pipe sees records while the run goes on.
inline void flush_records_if_due(int64_t epoch_ns) {
    // A clock set backwards counts as due, or flushing would stop until it caught up.
    int64_t& last = dbg_logger_detail::last_flush_ns;
    if (dbg_logger_detail::flush_each_record ||
        epoch_ns - last >= dbg_logger_detail::kFlushInterval_ns || epoch_ns < last) {
        std::cout.flush();
        last = epoch_ns;
    }
}

// Flushes standard output now (before a call that may block for long).
inline void flush_records() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::cout.flush();
    dbg_logger_detail::last_flush_ns = dbg_logger_detail::wall_clock_ns();
}

// A record that belongs in front of the next one, if one is written: a
// frame that stays silent while it passes still has its "Frame #" record
// in front of its first failure. Kept for the thread that runs the frames.
inline bool record_deferred = false;
inline void defer_record(const char* format, uint32_t value) {
    dbg_logger_detail::deferred_format = format;
    dbg_logger_detail::deferred_value = value;
    dbg_logger_detail::deferred_sample_format = nullptr;
    record_deferred = true;
}

// A second record behind the deferred one (text must outlive it).
inline void defer_second_record(const char* format, uint32_t value, const char* text) {
    dbg_logger_detail::deferred_sample_format = format;
    dbg_logger_detail::deferred_sample_index = value;
    dbg_logger_detail::deferred_sample_name = text;
}

inline void cancel_deferred_record() {
    record_deferred = false;
    dbg_logger_detail::flush_each_record = false;
}

// Written by the next record's logger, before its own header.
inline void write_deferred_record();

class DbgLogger {
public:
    // The buffer's bytes are written before they are read; clearing 512
    // bytes for every record would be wasted work.
    // cppcheck-suppress uninitMemberVar
    explicit DbgLogger(int level) : level(level) {
        if (static_cast<unsigned int>(level) > 3) {
            std::cout << "loglevel invalid: " << level << "\n" << std::flush;
            std::exit(-1);
        }
        if (record_deferred) {
            write_deferred_record();
        }
        const Prefix& prefix = kPrefixes[this->level];
        size = write_record_header(text, prefix.text, prefix.length, &stamp_ns);
    }

    ~DbgLogger() {
        std::lock_guard<std::mutex> lock(m_mtx);
        std::cout.write(text, static_cast<std::streamsize>(size));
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
            append(format.data(), format.size());
            return *this;
        } else {
            return format_line(format.c_str(), args...);
        }
    }

    // The same for a literal format, which then needs no string object.
    template <typename... Args>
    DbgLogger& operator()(const char* format, const Args&... args) {
        if constexpr (sizeof...(Args) == 0) {
            append(format, std::strlen(format));
            return *this;
        } else {
            return format_line(format, args...);
        }
    }

private:
    // Most records fit the object's own buffer: no allocation, no stream.
    static constexpr size_t kLocalSize = 512;
    static_assert(kLocalSize > kRecordHeaderLimit, "no room for a message");
    struct Prefix {
        const char* text;
        size_t length;
    };
    static constexpr Prefix kPrefixes[4] = {
        {"[Err] ", 6}, {"[Crit] ", 7}, {"[Info] ", 7}, {"[Dbg] ", 6}};

    template <typename... Args>
    DbgLogger& format_line(const char* format, const Args&... args) {
        static_assert(
            ((std::is_arithmetic_v<std::decay_t<Args>> || std::is_pointer_v<std::decay_t<Args>> ||
              std::is_enum_v<std::decay_t<Args>>)&&...),
            "log values must be numbers or C texts");
        // Formatted in place; only a message longer than the room left is
        // formatted a second time, into a larger buffer.
        const size_t room = capacity - size;
        const int length = std::snprintf(text + size, room, format, args...);
        if (length <= 0) {
            // An empty or failed expansion has nothing to keep; the line end
            // is still written so the record stays one line.
            keep_line(0);
        } else {
            const auto whole = static_cast<size_t>(length);
            if (whole >= room) {
                reserve(whole);
                std::snprintf(text + size, whole, format, args...);
            }
            // The first length - 1 characters, up to a "%c" of 0.
            const size_t kept = ::strnlen(text + size, whole - 1);
            // Only a text or a character value can bring a control byte.
            if constexpr (((std::is_pointer_v<std::decay_t<Args>> ||
                            std::is_same_v<std::decay_t<Args>, char>) ||
                           ...)) {
                make_printable(text + size, kept);
            }
            keep_line(kept);
        }
        return *this;
    }

    // Values come from file names, folders and runtime texts: a control
    // character among them must not end the line or forge a record.
    static void make_printable(char* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(data[i]);
            if (byte < 0x20 || byte == 0x7f) {
                data[i] = '?';
            }
        }
    }

    // Counts kept characters at the end of the text and a line end after them.
    void keep_line(size_t kept) {
        if (capacity - size < kept + 1) {
            reserve(kept + 1);
        }
        size += kept;
        text[size++] = '\n';
    }

    void append(const char* data, size_t length) {
        if (capacity - size < length) {
            reserve(length);
        }
        std::memcpy(text + size, data, length);
        size += length;
    }

    // Makes room for at least more characters after the text; moves it to
    // the heap. Nothing changes when the allocation fails.
    [[gnu::noinline, gnu::cold]] void reserve(size_t more) {
        const size_t wanted = std::max(size + more, 2 * capacity);
        std::unique_ptr<char[]> larger(new char[wanted]);
        std::memcpy(larger.get(), text, size);
        heap = std::move(larger);
        text = heap.get();
        capacity = wanted;
    }

    int level;
    int64_t stamp_ns = 0;
    size_t size = 0;
    size_t capacity = kLocalSize;
    char* text = local;
    std::unique_ptr<char[]> heap;
    char local[kLocalSize];
};

inline void write_deferred_record() {
    // Cleared first: the deferred record is itself a record.
    record_deferred = false;
    dbg_logger_detail::flush_each_record = true;
    DbgLogger{kInfo}(dbg_logger_detail::deferred_format, dbg_logger_detail::deferred_value);
    namespace detail = dbg_logger_detail;
    if (detail::deferred_sample_format != nullptr) {
        const char* format = detail::deferred_sample_format;
        detail::deferred_sample_format = nullptr;
        DbgLogger{kInfo}(format, detail::deferred_sample_index, detail::deferred_sample_name);
    }
}

#endif  // KRA_TEST_DBG_LOGGER_H

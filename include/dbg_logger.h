// One DbgLogger object is one log record: the header is built when the
// object is made, messages are appended, and the whole record reaches
// standard output in one write when the object dies.
#ifndef KRA_TEST_DBG_LOGGER_H
#define KRA_TEST_DBG_LOGGER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "kra_records/catalogue.h"

// The levels by name at every call site.
using kra_records::kCrit;
using kra_records::kDbg;
using kra_records::kErr;
using kra_records::kInfo;

// Serialises whole records on standard output.
extern std::mutex m_mtx;

// Room a log record's header needs.
constexpr size_t kRecordHeaderLimit = 256;
// Writes a log record's header into text (room for kRecordHeaderLimit):
// timestamp_helper(4)'s text right-aligned in 26 columns, " ", the level
// prefix, "<", the kernel thread id and ">  ". Returns its length and hands
// back the clock reading of the stamp (ns since the epoch).
size_t write_record_header(char* text, const char* prefix, size_t prefix_length,
                           int64_t* epoch_ns);

// The calling thread's kernel thread id, from the gettid system call.
long kernel_thread_id();

// Called with m_mtx held after a record went to standard output, with the
// clock reading of its time stamp: flushes once 100 ms have passed since
// the last flush, so a pipe sees records while the run goes on.
void flush_records_if_due(int64_t epoch_ns);
// Flushes standard output now (before a call that may block for long).
void flush_records();

// A record that belongs in front of the next one, if one is written: a
// frame that stays silent while it passes still has its "Frame #" record
// in front of its first failure. Kept for the thread that runs the frames.
void defer_record(const char* format, uint32_t value);
void cancel_deferred_record();
void write_deferred_record();
extern bool record_deferred;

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
        static_assert(((std::is_arithmetic_v<std::decay_t<Args>> ||
                        std::is_pointer_v<std::decay_t<Args>> ||
                        std::is_enum_v<std::decay_t<Args>>) && ...),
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
                            std::is_same_v<std::decay_t<Args>, char>) || ...)) {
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

#endif  // KRA_TEST_DBG_LOGGER_H

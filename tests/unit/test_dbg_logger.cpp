// DbgLogger records and the time stamp text.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dbg_logger.h"
#include "helper.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

using kra_test_support::parse_records;
using kra_test_support::Record;

using kra_test_support::capture_stdout;

// Reads CLOCK_REALTIME, the wall clock that the stamps show, as nanoseconds since the epoch in 64
// bits. Tests take one reading before a logging call and one after it, t0 and t1.
int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Returns the kernel thread id from gettid. It equals getpid only in the process's main thread,
// which lets the thread tests tell threads apart in the <tid> field.
long current_tid() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// One record header taken apart; `rest` is everything after ">  ".
struct Header {
    // Stays false when the header pattern does not match; every other field is then left empty or
    // zero.
    bool ok = false;
    // The spaces before a short stamp. In every header the padding and the stamp together are 26
    // characters.
    std::string padding;
    std::string stamp;
    std::string level;
    long tid = 0;
    std::string rest;
};

// The pattern is anchored with ^, so a header is found only at the very start of text.
// OpenLineIsContinuedByNextRecord relies on this by passing the text that follows one message to
// find the next header.
Header split_header(const std::string& text) {
    // The groups are: 1 padding, 2 stamp (date, time and a microsecond count with no leading
    // zeros), 3 that count alone, 4 level and 5 tid. Two spaces end the header. Being static, the
    // regex is compiled once for all calls.
    static const std::regex pattern(
        R"(^( *)(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:(0|[1-9]\d{0,5})) \[(Err|Crit|Info|Dbg)\] <(\d+)>  )");
    Header header;
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        return header;
    }
    header.ok = true;
    header.padding = match[1];
    header.stamp = match[2];
    header.level = match[4];
    header.tid = std::stol(match[5]);
    // Everything after the two spaces, including any line end and any later records.
    header.rest = match.suffix();
    return header;
}

// True when the stamp is form 4 of a clock reading between t0 and t1.
bool stamp_taken_between(const std::string& stamp, int64_t t0, int64_t t1) {
    // The last colon of a form 4 stamp sits at index 19, right after "YYYY-MM-DD HH:MM:SS". With
    // one to six digits after it, a stamp is 21 to 26 characters long.
    const std::string::size_type colon = stamp.rfind(':');
    if (stamp.size() < 21 || colon != 19) {
        return false;
    }
    const int64_t micros = std::stoll(stamp.substr(colon + 1));
    // Local date and time text cannot be turned back into a clock value here. Each whole second
    // from t0 to t1 is therefore formatted with form 0 in the current zone and compared with the
    // stamp's first 19 characters. Because t0 and t1 are close, this loop runs once or twice.
    for (int64_t second = t0 / 1000000000; second <= t1 / 1000000000; ++second) {
        if (format_timestamp(second * 1000000000, 0) != stamp.substr(0, 19)) {
            continue;
        }
        // Rebuilds the reading in microseconds and compares it with t0 and t1 cut to microseconds.
        // Example: second 1709647629 and micros 4711 give 1709647629004711.
        const int64_t at = second * 1000000 + micros;
        if (at >= t0 / 1000 && at <= t1 / 1000) {
            return true;
        }
    }
    return false;
}

// Runs body in a forked child with stdout on a pipe; body is expected to end the process.
struct ChildResult {
    // Stays -1 when pipe fails and no child is started.
    int status = -1;
    std::string out;
};

// Both stdout layers are flushed before the fork. Otherwise the child would inherit the parent's
// unwritten buffer and copy it into the pipe or into the parent's later output.
ChildResult run_in_child(const std::function<void()>& body) {
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    ChildResult result;
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        // body is meant to end the process. If it returns instead, the child exits with 100, which
        // the parent's checks then see.
        body();
        std::cout.flush();
        ::_exit(100);  // body did not end the process
    }
    ::close(fds[1]);
    // Reads until end of file, which comes when the child exits and its copy of the write end
    // closes. The parent closes its own write end first; without that, this read would never end.
    result.out = kra_unit_support::read_all(fds[0]);
    ::close(fds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

class ScopedTimeZone {
public:
    // Remembers whether TZ was set and to what. Then it sets TZ to zone, and tzset makes later
    // local time conversions use the new zone.
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) {
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts TZ back as it was, or removes it if it was unset, and calls tzset again so conversions
    // follow the restored value.
    ~ScopedTimeZone() {
        if (had_old_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore TZ a second time when destroyed, so copying is disabled.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_old_ = false;
    std::string old_;
};

// 2024-03-05 14:07:09 UTC.
constexpr int64_t kSecond = 1709647629LL * 1000000000;

// ---------------------------------------------------------------------------
// Records

struct RecordCase {
    const char* name;
    // Logs exactly one record; the expected level and tail below describe that record.
    std::function<void()> log;
    const char* level;
    std::string tail;  // everything after the header
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class DbgLoggerRecordTest : public testing::TestWithParam<RecordCase> {};

// Each case must give one header at the start of the output: padded to 26, with the expected
// level, the process id as tid (the call runs on the main thread), and a stamp read between t0 and
// t1. After the header must come exactly the expected tail.
TEST_P(DbgLoggerRecordTest, WritesHeaderThenMessage) {
    const RecordCase& c = GetParam();
    const int64_t t0 = now_ns();
    const std::string out = capture_stdout(c.log);
    const int64_t t1 = now_ns();

    const Header header = split_header(out);
    ASSERT_TRUE(header.ok) << "no header in: " << out;
    EXPECT_EQ(header.padding.size() + header.stamp.size(), 26u) << out;
    EXPECT_EQ(header.level, c.level);
    EXPECT_EQ(header.tid, static_cast<long>(::getpid()));
    EXPECT_TRUE(stamp_taken_between(header.stamp, t0, t1)) << header.stamp;
    EXPECT_EQ(header.rest, c.tail);
}

// The length of an Info header in this process (a stamp of at most 26
// characters, as in this century), so rows can fill a record to a given size.
size_t info_header_length() {
    // 26 for the padded stamp, 9 for " [Info] <", the digits of the pid, and 3 for ">  ". Example:
    // pid 12345 gives 26 + 9 + 5 + 3 = 43.
    return 26 + std::string(" [Info] <").size() + std::to_string(::getpid()).size() +
           std::string(">  ").size();
}

// A formatted message that makes the whole record total characters long.
std::string message_for_record_of(size_t total) {
    // Subtracts one for the line end that the format adds. With a 43-character header, a
    // 512-character record needs 468 'r' characters. total must be larger than the header plus
    // one, or the size_t subtraction wraps around.
    return std::string(total - info_header_length() - 1, 'r');
}

// Levels 0 to 3 map to Err, Crit, Info and Dbg. A formatted message loses a final '!' and ends
// with a line end (FinalBangDropped, TextOf256), while a plain string is kept as given. A zero
// character cuts formatted text short. Control bytes become '?', and bytes 0x80 and above pass
// through unchanged.
const RecordCase kRecordCases[] = {
    {"WorkedExample", [] { DbgLogger(2)("frame count is : %d\n", 1000); }, "Info",
     "frame count is : 1000\n"},
    {"UnsignedValue", [] { DbgLogger(2)("Frame #%u\n", 7u); }, "Info", "Frame #7\n"},
    {"FinalBangDropped", [] { DbgLogger(0)("create bin file %s failed (errno = %d)!", "x", 2); },
     "Err", "create bin file x failed (errno = 2)\n"},
    {"OnlyLineEnd", [] { DbgLogger(1)("\n", 5); }, "Crit", "\n"},
    {"FourValues",
     [] {
         const char name[8] = "abc";
         DbgLogger(1)("%u %s %lu %x\n", 3u, name, 40UL, 255u);
     },
     "Crit", "3 abc 40 ff\n"},
    {"LongText", [] { DbgLogger(2)("%s\n", std::string(5000, 'q').c_str()); }, "Info",
     std::string(5000, 'q') + "\n"},
    // Formatted lengths of 255, 256 and 257 characters: either side of the
    // logger's own message buffer.
    {"TextOf255", [] { DbgLogger(2)("%s\n", std::string(254, 'q').c_str()); }, "Info",
     std::string(254, 'q') + "\n"},
    {"TextOf256", [] { DbgLogger(2)("%s!", std::string(255, 'q').c_str()); }, "Info",
     std::string(255, 'q') + "\n"},
    {"TextOf257", [] { DbgLogger(2)("%s\n", std::string(256, 'q').c_str()); }, "Info",
     std::string(256, 'q') + "\n"},
    // The kept text is a C text: a zero character ends it.
    {"ZeroCharacterEndsText", [] { DbgLogger(2)("a%cb\n", 0); }, "Info", "a\n"},
    {"LongTextWithZeroCharacter", [] { DbgLogger(2)("%s%cb\n", std::string(300, 'q').c_str(), 0); },
     "Info", std::string(300, 'q') + "\n"},
    {"DebugLevel", [] { DbgLogger(3)("dbg %d\n", 1); }, "Dbg", "dbg 1\n"},
    // Control bytes in a value cannot end the line or start a forged record.
    {"ControlBytesInValues",
     [] { DbgLogger(2)("name %s, %s\n", "a\nb\rc\td", "\x1b[2J\x7f\x80\xff"); }, "Info",
     "name a?b?c?d, ?[2J?\x80\xff\n"},
    {"PlainKeepsPercent", [] { DbgLogger(2)("100% done, %d %s\n"); }, "Info", "100% done, %d %s\n"},
    {"PlainKeepsLastCharacter", [] { DbgLogger(0)("no values!"); }, "Err", "no values!"},
    {"ChainedShareOneHeader", [] { DbgLogger(2)("a=%d\n", 1)("b=%d\n", 2); }, "Info", "a=1\nb=2\n"},
    {"PlainThenFormatted", [] { DbgLogger(2)("part, ")("x=%d\n", 5); }, "Info", "part, x=5\n"},
    {"HeaderOnly", [] { DbgLogger record(2); }, "Info", ""},
    // Records of 511, 512 and 513 characters: either side of the record's own buffer.
    {"RecordOf511", [] { DbgLogger(2)("%s\n", message_for_record_of(511).c_str()); }, "Info",
     message_for_record_of(511) + "\n"},
    {"RecordOf512", [] { DbgLogger(2)("%s\n", message_for_record_of(512).c_str()); }, "Info",
     message_for_record_of(512) + "\n"},
    {"RecordOf513", [] { DbgLogger(2)("%s\n", message_for_record_of(513).c_str()); }, "Info",
     message_for_record_of(513) + "\n"},
    // Text already in the record is kept when a later message needs more room.
    {"ChainedFormattedPastOwnBuffer",
     [] { DbgLogger(2)(std::string(400, 'a'))("%s\n", std::string(400, 'b').c_str()); }, "Info",
     std::string(400, 'a') + std::string(400, 'b') + "\n"},
    {"ChainedPlainPastOwnBuffer", [] { DbgLogger(2)("x=%d ", 1)(std::string(2000, 'p'))("\n"); },
     "Info", "x=1\n" + std::string(2000, 'p') + "\n"},
    {"PlainStringKeepsZeroCharacter", [] { DbgLogger(2)(std::string("a\0b\n", 4)); }, "Info",
     std::string("a\0b\n", 4)},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbgLoggerRecordTest, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                             return std::string(info.param.name);
                         });

// The busy wait lands the call just after a full second, so the microsecond count is below 100000
// and has fewer than six digits. The stamp is then shorter than 26 and must be right-aligned with
// spaces.
TEST(DbgLoggerTest, ShortStampIsRightAligned) {
    // Most clock readings give six microsecond digits and no padding at all;
    // just after a full second the stamp is short.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The next whole second in nanoseconds. Example: a reading of 5.3 s gives 6.0 s.
        const int64_t next_second = (now_ns() / 1000000000 + 1) * 1000000000;
        // The process sleeps until 2 ms before that second and spins for the rest, so the call
        // comes right after it. Example: 700 ms left gives a 698 ms sleep.
        const int64_t early = next_second - now_ns() - 2000000;
        if (early > 0) {
            ::usleep(static_cast<useconds_t>(early / 1000));
        }
        while (now_ns() < next_second) {
        }
        const std::string out = capture_stdout([] { DbgLogger(2)("x\n"); });
        const Header header = split_header(out);
        ASSERT_TRUE(header.ok) << out;
        // A 26-character stamp has six digits, meaning at least 100 ms had passed since the second
        // began, so this attempt cannot test padding.
        if (header.stamp.size() == 26) {
            continue;  // the process was descheduled past 100 ms
        }
        EXPECT_EQ(header.padding, std::string(26 - header.stamp.size(), ' ')) << out;
        // Whatever the stamp length, the level part starts at index 26 because the padding fills
        // the gap.
        EXPECT_EQ(out.substr(26, 2), " [") << out;
        return;
    }
    // Reached only when all three attempts came too late.
    GTEST_SKIP() << "could not log within 100 ms after a full second";
}

// Capture is restarted inside the scope. The first capture therefore holds only what was printed
// before the record is destroyed, and the second holds what the destructor printed.
TEST(DbgLoggerTest, NothingIsWrittenBeforeDestruction) {
    std::string before;
    testing::internal::CaptureStdout();
    {
        DbgLogger record(2);
        record("first %d\n", 1);
        std::cout.flush();
        std::fflush(stdout);
        before = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
    }
    std::cout.flush();
    std::fflush(stdout);
    const std::string after = testing::internal::GetCapturedStdout();
    EXPECT_EQ(before, "");
    const Header header = split_header(after);
    ASSERT_TRUE(header.ok) << after;
    EXPECT_EQ(header.rest, "first 1\n");
}

// A deferred record comes out in front of the next record only.
TEST(DbgLoggerTest, DeferredRecordPrecedesTheNextRecordOnce) {
    // defer_record holds an Info record "Frame #7" that is printed just ahead of the next record,
    // and only once. The second deferred record is cancelled, so nothing comes before "third",
    // leaving exactly four records.
    const std::string out = capture_stdout([] {
        defer_record("Frame #%u\n", 7);
        DbgLogger(0)("first %d\n", 1);
        DbgLogger(0)("second %d\n", 2);
        defer_record("Frame #%u\n", 8);
        cancel_deferred_record();
        DbgLogger(2)("third\n");
    });
    const std::vector<kra_test_support::Record> records = kra_test_support::parse_records(out);
    ASSERT_EQ(records.size(), 4u) << out;
    EXPECT_EQ(records[0].level, "Info");
    EXPECT_EQ(records[0].message, "Frame #7");
    EXPECT_EQ(records[1].message, "first 1");
    EXPECT_EQ(records[2].message, "second 2");
    EXPECT_EQ(records[3].message, "third");
}

// A message without a line end leaves the line open. The next record's header then follows right
// after "no end" on the same line; substr(6) skips those six characters.
TEST(DbgLoggerTest, OpenLineIsContinuedByNextRecord) {
    const std::string out = capture_stdout([] {
        DbgLogger(2)("no end");
        DbgLogger(0)("next %d\n", 1);
    });
    const Header first = split_header(out);
    ASSERT_TRUE(first.ok) << out;
    ASSERT_EQ(first.rest.rfind("no end", 0), 0u) << out;
    const Header second = split_header(first.rest.substr(6));
    ASSERT_TRUE(second.ok) << out;
    EXPECT_EQ(second.level, "Err");
    EXPECT_EQ(second.rest, "next 1\n");
}

// A zero-length or failed expansion still ends the line and must stay within
// every buffer (checked by AddressSanitizer).
struct DegenerateCase {
    const char* name;
    std::function<void()> log;
};

void PrintTo(const DegenerateCase& c, std::ostream* os) {
    *os << c.name;
}

class DbgLoggerDegenerateTest : public testing::TestWithParam<DegenerateCase> {
protected:
    // Switches to the C locale, where the %lc expansion of a euro sign fails. The current locale's
    // name is copied into a std::string first, because later setlocale calls may overwrite the
    // text it points to.
    void SetUp() override {
        const char* current = std::setlocale(LC_ALL, nullptr);
        saved_locale_ = current != nullptr ? current : "C";
        std::setlocale(LC_ALL, "C");
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_locale_.c_str()); }

private:
    std::string saved_locale_;
};

// An empty or failed expansion must still give a complete header followed by a lone line end.
TEST_P(DbgLoggerDegenerateTest, WritesHeaderAndLineEnd) {
    const std::string out = capture_stdout(GetParam().log);
    const Header header = split_header(out);
    ASSERT_TRUE(header.ok) << out;
    EXPECT_EQ(header.rest, "\n");
}

const DegenerateCase kDegenerateCases[] = {
    {"EmptyExpansion",
     [] {
         DbgLogger(2)("%s", "");
     }},
    {"EmptyText",
     [] {
         // The extra argument is not used by the empty format.
         DbgLogger(2)("", 1);
     }},
    {"FailedExpansion",
     [] {
         DbgLogger(2)("%lc\n", static_cast<wint_t>(0x20AC));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DbgLoggerDegenerateTest, testing::ValuesIn(kDegenerateCases),
                         [](const testing::TestParamInfo<DegenerateCase>& info) {
                             return std::string(info.param.name);
                         });

// FailedExpansion covers the error path only if snprintf really returns a negative count for this
// format in the C locale.
TEST_F(DbgLoggerDegenerateTest, EuroSignReallyFailsInCLocale) {
    // Guards the FailedExpansion case: it only tests the error path if this holds.
    EXPECT_LT(std::snprintf(nullptr, 0, "%lc\n", static_cast<wint_t>(0x20AC)), 0);
}

class DbgLoggerInvalidLevelTest : public testing::TestWithParam<int> {};

TEST_P(DbgLoggerInvalidLevelTest, EndsProcessWith255) {
    kra_test_support::use_safe_death_tests();
    const int level = GetParam();
    // The braces make a temporary object. Written as DbgLogger(level); the statement would declare
    // a variable named level instead.
    EXPECT_EXIT(DbgLogger{level}, testing::ExitedWithCode(255), "");
}

TEST_P(DbgLoggerInvalidLevelTest, PrintsOnlyTheLevelMessage) {
    const int level = GetParam();
    // The process exits during construction, so its stdout can only be read from a child through
    // the pipe. The expected output proves the message is never formatted.
    const ChildResult child = run_in_child([level] { DbgLogger{level}("never %d\n", 1); });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    EXPECT_EQ(WEXITSTATUS(child.status), 255);
    EXPECT_EQ(child.out, "loglevel invalid: " + std::to_string(level) + "\n");
}

// Each value lies outside 0 to 3, and INT_MIN and INT_MAX test the ends of the int range.
INSTANTIATE_TEST_SUITE_P(Levels, DbgLoggerInvalidLevelTest,
                         testing::Values(4, -1, INT_MIN, INT_MAX),
                         [](const testing::TestParamInfo<int>& info) {
                             // Widened to 64 bits because negating INT_MIN as an int would
                             // overflow. Test names cannot contain '-', so -1 becomes "Minus1".
                             const int64_t level = info.param;
                             return level < 0 ? "Minus" + std::to_string(-level)
                                              : std::to_string(level);
                         });

// The header's tid must be the worker's own kernel id and not the process id.
TEST(DbgLoggerThreadTest, SecondThreadLogsItsOwnKernelId) {
    long worker_tid = 0;
    const std::string out = capture_stdout([&worker_tid] {
        std::thread worker([&worker_tid] {
            worker_tid = current_tid();
            DbgLogger(2)("from worker\n");
        });
        worker.join();
    });
    const Header header = split_header(out);
    ASSERT_TRUE(header.ok) << out;
    EXPECT_EQ(header.tid, worker_tid);
    EXPECT_NE(header.tid, static_cast<long>(::getpid()));
}

// The parent logs first, so its header is known, and then a forked child logs. The child's header
// must show a different id, one equal to the child's pid, which the child writes into its own
// message.
TEST(DbgLoggerThreadTest, ForkedChildLogsItsOwnKernelId) {
    // The parent's id is known to this thread before the fork.
    const Header parent = split_header(capture_stdout([] { DbgLogger(2)("parent\n"); }));
    ASSERT_TRUE(parent.ok);
    ASSERT_EQ(parent.tid, static_cast<long>(::getpid()));

    const ChildResult child =
        run_in_child([] { DbgLogger(2)("child %d\n", static_cast<int>(::getpid())); });
    const Header header = split_header(child.out);
    ASSERT_TRUE(header.ok) << child.out;
    EXPECT_NE(header.tid, parent.tid);
    EXPECT_EQ(header.rest, "child " + std::to_string(header.tid) + "\n");
}

// Holds m_mtx from dbg_logger.h so that the worker's record cannot be written yet. The 50 ms sleep
// gives a worker that is not blocked time to write before the check; after the unlock the record
// must appear whole.
TEST(DbgLoggerThreadTest, WriteWaitsForOutputMutex) {
    // stdio's own locking hides a missing m_mtx from an interleaving test.
    std::atomic<bool> written{false};
    const std::string out = capture_stdout([&written] {
        std::unique_lock<std::mutex> held(m_mtx);
        std::thread worker([&written] {
            DbgLogger(2)("blocked %d\n", 1);
            written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(written.load());
        held.unlock();
        worker.join();
    });
    EXPECT_TRUE(written.load());
    const Header header = split_header(out);
    ASSERT_TRUE(header.ok) << out;
    EXPECT_EQ(header.rest, "blocked 1\n");
}

// Four threads each write 200 records built from four pieces, including 300 dots, at levels 0, 1,
// 2 and 0. Any record split or mixed with another would break the shape or the count.
TEST(DbgLoggerThreadTest, RecordsFromThreadsDoNotInterleave) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<long> tids(kThreads);
    const std::string padding(300, '.');
    const std::string out = capture_stdout([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                tids[t] = current_tid();
                for (int r = 0; r < kRecords; ++r) {
                    // Several pieces per record, so a record built or written piecewise would show.
                    DbgLogger(t % 3)("t" + std::to_string(t) + " ")("r" + std::to_string(r) +
                                                                    " ")(padding)("\n");
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    });

    const std::vector<Record> records = parse_records(out);
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
    // Holds each thread's next expected record number, so a thread's records must appear in order
    // r0 to r199.
    std::vector<int> next(kThreads, 0);
    // Matched against the message, which parse_records gives without the line end.
    const std::regex shape(R"(t(\d) r(\d+) (\.*))");
    for (const Record& record : records) {
        ASSERT_FALSE(record.level.empty()) << record.line;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(record.message, match, shape)) << record.line;
        const int t = std::stoi(match[1]);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(std::stoi(match[2]), next[t]++) << record.line;
        EXPECT_EQ(match[3].str(), padding);
        EXPECT_EQ(record.tid, tids[t]);
    }
}

// ---------------------------------------------------------------------------
// Time stamps

struct StampCase {
    const char* name;
    // Added to kSecond to make the reading; it can be a second or more.
    int64_t ns_past_second;
    int form;
    const char* expected;
};

void PrintTo(const StampCase& c, std::ostream* os) {
    *os << "+" << c.ns_past_second << " ns, form " << c.form;
}

class TimestampFormTest : public testing::TestWithParam<StampCase> {};

TEST_P(TimestampFormTest, FormatsGivenReading) {
    const ScopedTimeZone utc("UTC");
    const StampCase& c = GetParam();
    EXPECT_EQ(format_timestamp(kSecond + c.ns_past_second, c.form), c.expected);
}

// Form 1 shows milliseconds, form 2 milliseconds and microseconds, form 3 those plus nanoseconds,
// and form 4 the whole microsecond count; any other form shows no fraction. Example: 4711523 ns
// splits into 4 ms, 711 µs and 523 ns, and form 4 gives 4711.
INSTANTIATE_TEST_SUITE_P(
    Forms, TimestampFormTest,
    testing::Values(
        StampCase{"Form1Milliseconds", 4711523, 1, "2024-03-05 14:07:09:4"},
        StampCase{"Form2MillisecondsMicroseconds", 4711523, 2, "2024-03-05 14:07:09:4:711"},
        StampCase{"Form3MilliMicroNanoseconds", 4711523, 3, "2024-03-05 14:07:09:4:711:523"},
        StampCase{"Form4Microseconds", 4711523, 4, "2024-03-05 14:07:09:4711"},
        StampCase{"Form0NoFraction", 4711523, 0, "2024-03-05 14:07:09"},
        StampCase{"Form5NoFraction", 4711523, 5, "2024-03-05 14:07:09"},
        StampCase{"FormMinus1NoFraction", 4711523, -1, "2024-03-05 14:07:09"},
        StampCase{"FormIntMinNoFraction", 4711523, INT_MIN, "2024-03-05 14:07:09"},
        // No field has leading zeros or a width.
        StampCase{"Form3NoLeadingZeros", 10005007, 3, "2024-03-05 14:07:09:10:5:7"},
        StampCase{"Form4NoLeadingZeros", 10005007, 4, "2024-03-05 14:07:09:10005"},
        StampCase{"Form4FewMicroseconds", 5000, 4, "2024-03-05 14:07:09:5"},
        StampCase{"Form3ZeroFraction", 0, 3, "2024-03-05 14:07:09:0:0:0"},
        StampCase{"Form4ZeroFraction", 0, 4, "2024-03-05 14:07:09:0"},
        StampCase{"Form4NanosecondsDropped", 123456789, 4, "2024-03-05 14:07:09:123456"},
        StampCase{"Form2LargestFraction", 999999999, 2, "2024-03-05 14:07:09:999:999"},
        StampCase{"Form4LargestFraction", 999999999, 4, "2024-03-05 14:07:09:999999"},
        // Seconds come from the whole reading, not from the fraction.
        StampCase{"Form4NextSecond", 1000000000, 4, "2024-03-05 14:07:10:0"},
        StampCase{"Form4LastMicrosecondOfMinute", 50999999999LL, 4, "2024-03-05 14:07:59:999999"},
        StampCase{"Form1NextMinute", 51000000000LL, 1, "2024-03-05 14:08:00:0"}),
    [](const testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

// 5000 ns is 5 µs, giving a 21-character stamp and so 5 spaces of padding. 123456000 ns gives
// 123456 and 26 characters.
TEST(TimestampTest, FieldWidthOfRecordStampGivesPadding) {
    // The lengths that decide the header's padding: 5 spaces for 5 µs, none for 6 digits.
    const ScopedTimeZone utc("UTC");
    EXPECT_EQ(format_timestamp(kSecond + 5000, 4).size(), 21u);
    EXPECT_EQ(format_timestamp(kSecond + 123456000, 4).size(), 26u);
}

// POSIX TZ offsets count west as positive. "EET-2" is two hours ahead of UTC, turning 14:07 into
// 16:07, and "XYZ+10" is ten hours behind, giving 04:07.
TEST(TimestampTest, UsesLocalTimeZone) {
    {
        const ScopedTimeZone east("EET-2");
        EXPECT_EQ(format_timestamp(kSecond + 4711523, 4), "2024-03-05 16:07:09:4711");
    }
    {
        const ScopedTimeZone west("XYZ+10");
        EXPECT_EQ(format_timestamp(kSecond, 0), "2024-03-05 04:07:09");
    }
}

TEST(TimestampTest, HelperReadsWallClock) {
    struct Shape {
        int form;
        const char* pattern;
    };
    // In forms 1 to 3 each field is 0 or one to three digits without a leading zero; form 4 allows
    // up to six digits.
    const Shape shapes[] = {
        {0, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"},
        {5, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"},
        {-1, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"},
        {1, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:(0|[1-9]\d{0,2}))"},
        {2, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(:(0|[1-9]\d{0,2})){2})"},
        {3, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(:(0|[1-9]\d{0,2})){3})"},
        {4, R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:(0|[1-9]\d{0,5}))"},
    };
    for (const Shape& shape : shapes) {
        const std::string text = timestamp_helper(shape.form);
        EXPECT_TRUE(std::regex_match(text, std::regex(shape.pattern)))
            << "form " << shape.form << ": " << text;
    }
    const int64_t t0 = now_ns();
    const std::string stamp = timestamp_helper(4);
    const int64_t t1 = now_ns();
    EXPECT_TRUE(stamp_taken_between(stamp, t0, t1)) << stamp;
}

}  // namespace

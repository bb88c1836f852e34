// The header every log record carries, written with plain code for the
// benchmarks' floors: the local "%F %T" text of the current second (kept
// until the second changes), ":" and the microseconds without leading
// zeros, right-aligned in 26 columns, then " [Level] <tid>  ".
//
//   const plain_header::Fields h = clock.now();
//   std::printf(PLAIN_HEADER "Frame #%u\n", PLAIN_HEADER_ARGS(h, "Info"), frame);
#ifndef KRA_BENCH_PLAIN_HEADER_H
#define KRA_BENCH_PLAIN_HEADER_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#define PLAIN_HEADER "%*s%s:%ld [%s] <%ld>  "
#define PLAIN_HEADER_ARGS(fields, level) \
    (fields).padding, "", (fields).date_time, (fields).micros, (level), (fields).tid

namespace plain_header {

struct Fields {
    int padding;
    const char* date_time;
    long micros;
    long tid;
};

class Clock {
public:
    Fields now() {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec != second_) {
            struct tm local {};
            ::localtime_r(&now.tv_sec, &local);
            length_ =
                static_cast<int>(std::strftime(date_time_, sizeof(date_time_), "%F %T", &local));
            second_ = now.tv_sec;
        }
        const long micros = now.tv_nsec / 1000;
        int digits = 1;
        for (long rest = micros; rest >= 10; rest /= 10) {
            ++digits;
        }
        const int width = length_ + 1 + digits;
        return {width < 26 ? 26 - width : 0, date_time_, micros, tid_};
    }

private:
    time_t second_ = -1;
    int length_ = 0;
    char date_time_[64] = {};
    long tid_ = static_cast<long>(::syscall(SYS_gettid));
};

}  // namespace plain_header

#endif  // KRA_BENCH_PLAIN_HEADER_H

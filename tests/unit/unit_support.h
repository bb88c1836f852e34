// Shared by the unit tests only: one init_test_bench run as main makes it,
// the machine-wide semaphore, and small process and memory fixtures.
#ifndef KRA_UNIT_SUPPORT_H
#define KRA_UNIT_SUPPORT_H

#include <getopt.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "test_support.h"

namespace kra_unit_support {

struct InitRun {
    int result = 0;
    std::string out;
    std::string err;
};

// One whole init_test_bench call as main makes it, with both streams kept.
// A success resets the shared semaphore, so the caller's fixture holds the
// SemaphoreGuard; taking it here again would wait on that very hold.
inline InitRun run_init(const std::vector<std::string>& words, cmd_opt* opt) {
    std::vector<std::string> all{"kra_test"};
    all.insert(all.end(), words.begin(), words.end());
    kra_test_support::ArgVector args(all);
    optind = 0;
    InitRun run;
    testing::internal::CaptureStderr();
    run.out = kra_test_support::capture_stdout(
        [&] { run.result = init_test_bench(args.argc(), args.argv(), opt); });
    std::fflush(stderr);
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// Exactly one Err record, a whole line, and nothing else on stdout.
inline void expect_only_error(const std::string& out, const std::string& message) {
    const std::vector<kra_test_support::Record> records = kra_test_support::parse_records(out);
    ASSERT_EQ(records.size(), 1u) << out;
    EXPECT_EQ(records[0].level, "Err") << out;
    EXPECT_EQ(records[0].message, message);
    EXPECT_EQ(out, records[0].line + "\n");
}

// semctl's fourth argument, which the calling program has to declare.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

inline int semaphore_value(int semid) {
    return ::semctl(semid, 0, GETVAL);
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Two pages of which the second can be made inaccessible, so that any
// access running off the end of the first faults.
class GuardedPages {
public:
    GuardedPages()
        : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
          mapping_(::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0)) {}
    ~GuardedPages() {
        if (mapping_ != MAP_FAILED) {
            ::munmap(mapping_, 2 * page_);
        }
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    void* mapping() const { return mapping_; }  // MAP_FAILED if mmap refused
    int protect_second() { return ::mprotect(second(), page_, PROT_NONE); }

    size_t page() const { return page_; }
    char* first() const { return static_cast<char*>(mapping_); }
    char* second() const { return first() + page_; }

private:
    size_t page_;
    void* mapping_;
};

// Everything until end of file; a signal only interrupts the read.
inline std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t count;
    while ((count = ::read(fd, chunk, sizeof(chunk))) != 0) {
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(chunk, static_cast<size_t>(count));
    }
    return text;
}

}  // namespace kra_unit_support

#endif  // KRA_UNIT_SUPPORT_H

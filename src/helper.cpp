#include "helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>

#include "cmd_line_parsing.h"
#include "dbg_logger.h"
#include "kra_records/catalogue.h"

namespace {

// Reads until the whole range is in; a lone read returns at most ~2 GiB.
ssize_t read_fully(int fd, char* data, size_t length) {
    size_t done = 0;
    do {
        const ssize_t count = ::read(fd, data + done, length - done);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<size_t>(count);
    } while (done < length);
    return static_cast<ssize_t>(done);
}

// The record of a difference lives apart from the compare loop, out of
// line and cold: built inline, its buffer and calls grew the loop's frame,
// the golden pointer and the length were reloaded from the stack for every
// byte, and on AArch64 the call's arguments were set up inside the loop.
[[gnu::noinline, gnu::cold]] void log_difference(size_t offset, uint32_t length) {
    DbgLogger{kErr}(kra_records::kOutputDifference.format, static_cast<int>(offset),
                 static_cast<int>(length));
}

// The first offset from k on where the bytes differ, or length. Nothing but
// the compare happens per byte: one volatile one-byte read of the output,
// one golden byte, the same instructions as a bare loop on x86-64 and
// AArch64. The index is as wide as a pointer, so no 32-bit copy of it is
// kept per byte.
size_t next_difference(char volatile* output, const char* golden, size_t k, size_t length) {
    while (k < length && output[k] == golden[k]) {
        ++k;
    }
    return k;
}

// first_difference receives the first differing offset, when there is one.
bool is_output_correct(char volatile* output, char* golden, uint32_t length, bool verbose,
                       uint32_t* first_difference) {
    size_t k = next_difference(output, golden, 0, length);
    if (k == length) {
        return true;
    }
    *first_difference = static_cast<uint32_t>(k);
    do {
        log_difference(k, length);
        if (!verbose) {
            return false;
        }
        k = next_difference(output, golden, k + 1, length);
    } while (k != length);
    return false;
}

// Keeps the first failure of a check.
void note_failure(check_detail* detail, size_t output, uint32_t byte) {
    if (detail != nullptr && detail->failed_output == check_detail::kNone) {
        detail->failed_output = static_cast<uint32_t>(output);
        detail->failed_byte = byte;
    }
}

// Out of line, so the check's frame carries no record: the PASS record is
// written for every output of every frame.
[[gnu::noinline]] void log_verdict(bool correct, uint32_t number, size_t count) {
    if (correct) {
        DbgLogger{kCrit}(kra_records::kCheckPass.format, number, static_cast<unsigned long>(count));
    } else {
        DbgLogger{kErr}(kra_records::kCheckFailed.format, number,
                     static_cast<unsigned long>(count));
    }
}

// The failure records below are cold and out of line, like log_difference.
[[gnu::noinline, gnu::cold]] void log_count_mismatch(size_t outputs, size_t descriptors) {
    DbgLogger{kErr}(kra_records::kOutputCountMismatch.format,
                 static_cast<unsigned long>(outputs), static_cast<unsigned long>(descriptors));
}

bool counts_agree(size_t outputs, size_t descriptors) {
    if (outputs != descriptors) {
        log_count_mismatch(outputs, descriptors);
        return false;
    }
    return true;
}

[[gnu::noinline, gnu::cold]] void log_golden_too_short(uint32_t gt_size) {
    DbgLogger{kErr}(kra_records::kGoldenTooShort.format, gt_size);
}

[[gnu::noinline, gnu::cold]] void log_too_few_goldens(size_t goldens, size_t outputs) {
    DbgLogger{kErr}(kra_records::kTooFewGoldens.format,
                 static_cast<unsigned long>(goldens), static_cast<unsigned long>(outputs));
}

// The file helpers' failure records: their read and write loops carry no
// record either.
[[gnu::noinline, gnu::cold]] void log_file_failure(const kra_records::Entry& record,
                                                   const char* path, int error) {
    DbgLogger{kErr}(record.format, path, error);
}

[[gnu::noinline, gnu::cold]] void log_short_write(const char* path, uint32_t length,
                                                  uint32_t reported, int error) {
    DbgLogger{kErr}(kra_records::kShortWrite.format,
        path, length, reported, error);
}

int semaphore_op(short operation) {
    const int semid = semOp_sp ? semOp_sp->semid : -1;
    struct sembuf op{};
    op.sem_num = 0;
    op.sem_op = operation;
    op.sem_flg = SEM_UNDO;
    int result;
    do {
        result = ::semop(semid, &op, 1);
    } while (result == -1 && errno == EINTR);
    return result;
}

void semaphore_p() {
    if (semaphore_op(-1) == -1) {
        std::fputs("semaphore_p failed\n", stderr);
    }
}

void semaphore_v() {
    if (semaphore_op(1) == -1) {
        std::fputs("semaphore_v failed\n", stderr);
    }
}

constexpr size_t kDirPathLimit = 1022;

}  // namespace

int load_file_helper(const char* path, char** buffer, unsigned int* size) {
    if (path == nullptr || buffer == nullptr || size == nullptr) {
        return -1;
    }
    *buffer = nullptr;
    // errno is kept before a record is made: the first record of the
    // process converts local time, which can set errno.
    struct stat status{};
    if (::stat(path, &status) != 0) {
        const int error = errno;
        log_file_failure(kra_records::kOpenFailed, path, error);
        return -1;
    }
    // Non-blocking, so a FIFO opens at once and loads as its size says.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        const int error = errno;
        log_file_failure(kra_records::kOpenFailed, path, error);
        return -1;
    }
    // Sizes travel as 32-bit lengths; a larger file cannot be represented.
    if (static_cast<unsigned long long>(status.st_size) > 0xffffffffULL) {
        log_file_failure(kra_records::kLoadFailed, path, EFBIG);
        ::close(fd);
        return -1;
    }
    const auto length = static_cast<uint32_t>(status.st_size);
    char* data = new (std::nothrow) char[length];
    if (data == nullptr) {
        log_file_failure(kra_records::kLoadFailed, path, ENOMEM);
        ::close(fd);
        return -1;
    }
    *buffer = data;
    *size = length;
    const ssize_t count = read_fully(fd, data, length);
    if (count < 0 || static_cast<size_t>(count) != length) {
        // A file that shrank since stat would leave an uninitialised tail.
        const int error = count < 0 ? errno : EIO;
        log_file_failure(kra_records::kLoadFailed, path, error);
        ::close(fd);
        delete[] data;
        *buffer = nullptr;
        return -1;
    }
    ::close(fd);
    return 0;
}

int unload_file_helper(char* buffer) {
    delete[] buffer;
    return 0;
}

int dump_file_helper(const char* path, void* data, unsigned int length) {
    // A link planted in a shared dump folder must not redirect the write.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd == -1) {
        const int error = errno;
        log_file_failure(kra_records::kCreateFailed, path, error);
        return -1;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) == -1) {
        const int error = errno;
        log_file_failure(kra_records::kCreateFailed, path, error);
        ::close(fd);
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    uint32_t written = 0;
    while (written < length) {
        const ssize_t count = ::write(fd, bytes + written, length - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            // A first request that failed outright reports -1's low 32 bits.
            const uint32_t reported = (count < 0 && written == 0) ? 0xffffffffU : written;
            log_short_write(path, length, reported, error);
            ::close(fd);
            return -1;
        }
        written += static_cast<uint32_t>(count);
    }
    ::close(fd);
    return 0;
}

int check_results_helper(const std::vector<char*>& outputs,
                         const std::vector<tensor_desc_t>& descriptors, std::vector<char*> gts,
                         std::vector<uint32_t> gt_sizes, bool verbose, check_detail* detail,
                         bool log_passes) {
    if (!counts_agree(outputs.size(), descriptors.size())) {
        note_failure(detail, 0, check_detail::kNone);
        return -1;
    }
    // Without a golden buffer per output there is nothing sound to compare.
    const size_t golden_count = std::min(gts.size(), gt_sizes.size());
    if (golden_count < outputs.size()) {
        log_too_few_goldens(golden_count, outputs.size());
        note_failure(detail, golden_count, check_detail::kNone);
        return -1;
    }
    int result = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const uint32_t size = descriptors[i].size;
        if (gt_sizes[i] < size) {
            log_golden_too_short(gt_sizes[i]);
            note_failure(detail, i, check_detail::kNone);
            return -1;
        }
        uint32_t first_difference = 0;
        const bool correct = is_output_correct(outputs[i], gts[i], size, verbose, &first_difference);
        if (log_passes || !correct) {
            log_verdict(correct, static_cast<uint32_t>(i + 1), outputs.size());
        }
        if (!correct) {
            note_failure(detail, i, first_difference);
            result = -1;
        }
    }
    return result;
}

int check_result(std::vector<std::shared_ptr<char[]>> outputs,
                 const std::vector<tensor_desc_t>& descriptors, char* gt, uint32_t gt_size,
                 bool verbose) {
    if (!counts_agree(outputs.size(), descriptors.size())) {
        return -1;
    }
    int result = 0;
    uint64_t offset = 0;
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const uint32_t size = descriptors[i].size;
        const uint64_t end = offset + size;
        if (end > gt_size) {
            log_golden_too_short(gt_size);
            return -1;
        }
        uint32_t first_difference = 0;
        const bool correct =
            is_output_correct(outputs[i].get(), gt + offset, size, verbose, &first_difference);
        log_verdict(correct, static_cast<uint32_t>(i + 1), outputs.size());
        if (!correct) {
            result = -1;
        }
        offset = end;
    }
    return result;
}

int help_create_dir(const char* path) {
    semaphore_p();
    if (path == nullptr) {
        path = "";
    }
    // A cut path would create directories nobody asked for.
    const size_t path_length = std::strlen(path);
    if (path_length > kDirPathLimit) {
        std::printf(kra_records::kDirPathTooLong, "help_create_dir",
                    static_cast<unsigned long>(path_length),
                    static_cast<unsigned long>(kDirPathLimit));
        semaphore_v();
        std::exit(-1);
    }
    char work[1024] = {};
    std::strncpy(work, path, sizeof(work) - 1);
    char built[1024] = {};
    if (work[0] == '/') {
        std::strcat(built, "/");
    }
    char* position = nullptr;
    const char* component = ::strtok_r(work, "/", &position);
    if (component != nullptr) {
        std::strcat(built, component);
        std::strcat(built, "/");
        while ((component = ::strtok_r(nullptr, "/", &position)) != nullptr) {
            std::strcat(built, component);
            std::strcat(built, "/");
            if (std::strcmp(component, ".") == 0 || ::access(built, F_OK) == 0) {
                continue;
            }
            if (::mkdir(built, 0750) != 0) {
                std::printf(kra_records::kMkdirFailed, "help_create_dir", built);
                semaphore_v();
                std::exit(-1);
            }
        }
    }
    semaphore_v();
    return 0;
}

namespace {

// "%F %T" of one second in the process's time zone; returns its length.
size_t local_date_time(time_t seconds, char (&text)[128]) {
    struct tm local{};
    ::localtime_r(&seconds, &local);
    std::memset(text, 0, sizeof(text));
    return std::strftime(text, sizeof(text), "%F %T", &local);
}

// The longest stamp: a full date-time buffer and three fields of 20 digits.
constexpr size_t kStampLimit = 128 + 3 * 21;

// Each field is written after a ":" in plain decimal, without padding.
char* append_field(char* end, int64_t value) {
    *end++ = ':';
    return std::to_chars(end, end + 20, value).ptr;
}

// Writes the date and time, then the fields that form selects, into
// text (room for kStampLimit); returns the length.
size_t with_fields(char* text, const char* date_time, size_t date_time_length, int64_t epoch_ns,
                   int form) {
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

int64_t wall_clock_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The local "%F %T" text of the second of epoch_ns, and its length.
// The local-time conversion costs more than the rest of a log record and
// its text changes once a second, so each thread keeps the last one; a
// changed TZ variable (the tests switch zones) makes it convert again.
// No clock reads the lowest second, so the first call always converts;
// an empty optional stands for an unset TZ.
const char* cached_date_time(int64_t epoch_ns, size_t* length) {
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

}  // namespace

std::string format_timestamp(int64_t epoch_ns, int form) {
    char date_time[128];
    const size_t date_time_length =
        local_date_time(static_cast<time_t>(epoch_ns / 1000000000), date_time);
    char text[kStampLimit];
    return std::string(text, with_fields(text, date_time, date_time_length, epoch_ns, form));
}

std::string timestamp_helper(int form) {
    const int64_t epoch_ns = wall_clock_ns();
    size_t date_time_length = 0;
    const char* date_time = cached_date_time(epoch_ns, &date_time_length);
    char text[kStampLimit];
    return std::string(text, with_fields(text, date_time, date_time_length, epoch_ns, form));
}

// ---------------------------------------------------------------------------
// Logger support: the record header, the thread-id cache, the flush state
// and the deferred record.

std::mutex m_mtx;
bool record_deferred = false;

namespace {

thread_local long known_thread_id = 0;

constexpr int64_t kFlushInterval_ns = 100000000;
// 0: the first record of the process is flushed at once.
int64_t last_flush_ns = 0;

const char* deferred_format = nullptr;
uint32_t deferred_value = 0;

}  // namespace

size_t write_record_header(char* text, const char* prefix, size_t prefix_length,
                           int64_t* epoch_ns) {
    // Built into the record's own buffer with no string object in between:
    // the header is part of every record.
    static_assert(kRecordHeaderLimit >= kStampLimit + 64, "header buffer too small");
    constexpr size_t kStampWidth = 26;
    *epoch_ns = wall_clock_ns();
    size_t date_time_length = 0;
    const char* date_time = cached_date_time(*epoch_ns, &date_time_length);
    char stamp[kStampLimit];
    const size_t stamp_length = with_fields(stamp, date_time, date_time_length, *epoch_ns, 4);
    char* end = text;
    if (stamp_length < kStampWidth) {
        end = std::fill_n(end, kStampWidth - stamp_length, ' ');
    }
    end = std::copy_n(stamp, stamp_length, end);
    *end++ = ' ';
    end = std::copy_n(prefix, prefix_length, end);
    *end++ = '<';
    end = std::to_chars(end, end + 24, kernel_thread_id()).ptr;
    end = std::copy_n(">  ", 3, end);
    return static_cast<size_t>(end - text);
}

long kernel_thread_id() {
    // Every log record carries the id, and the system call costs about a
    // microsecond on virtual machines, so each thread asks once. A forked
    // child is a new thread with a copy of this one's memory: it asks again.
    if (known_thread_id == 0) {
        static const int forget_in_child =
            ::pthread_atfork(nullptr, nullptr, [] { known_thread_id = 0; });
        static_cast<void>(forget_in_child);
        known_thread_id = static_cast<long>(::syscall(SYS_gettid));
    }
    return known_thread_id;
}

void flush_records_if_due(int64_t epoch_ns) {
    // A clock set backwards counts as due, or flushing would stop until it caught up.
    if (epoch_ns - last_flush_ns >= kFlushInterval_ns || epoch_ns < last_flush_ns) {
        std::cout.flush();
        last_flush_ns = epoch_ns;
    }
}

void flush_records() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::cout.flush();
    last_flush_ns = wall_clock_ns();
}

void defer_record(const char* format, uint32_t value) {
    deferred_format = format;
    deferred_value = value;
    record_deferred = true;
}

void cancel_deferred_record() {
    record_deferred = false;
}

void write_deferred_record() {
    // Cleared first: the deferred record is itself a record.
    record_deferred = false;
    DbgLogger{kInfo}(deferred_format, deferred_value);
}

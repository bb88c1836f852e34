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

std::mutex m_mtx;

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

// Out of line and cold: built inline, the record's stream grew the compare
// loop's frame and made it reload the golden pointer and length per byte.
[[gnu::noinline, gnu::cold]] void log_difference(uint32_t offset, uint32_t length) {
    DbgLogger(0)("is_output_correct: error happen at (%d/%d) \n", static_cast<int>(offset),
                 static_cast<int>(length));
}

// first_difference receives the first differing offset, when there is one.
bool is_output_correct(char volatile* output, char* golden, uint32_t length, bool verbose,
                       uint32_t* first_difference) {
    bool correct = true;
    for (uint32_t k = 0; k < length; ++k) {
        if (output[k] != golden[k]) {
            log_difference(k, length);
            if (correct) {
                *first_difference = k;
                correct = false;
            }
            if (!verbose) {
                return false;
            }
        }
    }
    return correct;
}

// Keeps the first failure of a check.
void note_failure(check_detail* detail, size_t output, uint32_t byte) {
    if (detail != nullptr && detail->failed_output == check_detail::kNone) {
        detail->failed_output = static_cast<uint32_t>(output);
        detail->failed_byte = byte;
    }
}

void log_verdict(bool correct, uint32_t number, size_t count) {
    if (correct) {
        DbgLogger(1)("Test Result Check PASS! (%u/%lu)\n", number, static_cast<unsigned long>(count));
    } else {
        DbgLogger(0)("Test Result Check FAILED! (%u/%lu)\n", number,
                     static_cast<unsigned long>(count));
    }
}

bool counts_agree(size_t outputs, size_t descriptors) {
    if (outputs != descriptors) {
        DbgLogger(0)("output data count (%lu) != benchmark tensor count (%lu)!\n",
                     static_cast<unsigned long>(outputs), static_cast<unsigned long>(descriptors));
        return false;
    }
    return true;
}

void log_golden_too_short(uint32_t gt_size) {
    DbgLogger(0)("gt file length (0x%x) < output tensor size!\n", gt_size);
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
        DbgLogger(0)("open file failed: %s! (errno = %d)\n", path, error);
        return -1;
    }
    // Non-blocking, so a FIFO opens at once and loads as its size says.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        const int error = errno;
        DbgLogger(0)("open file failed: %s! (errno = %d)\n", path, error);
        return -1;
    }
    // Sizes travel as 32-bit lengths; a larger file cannot be represented.
    if (static_cast<unsigned long long>(status.st_size) > 0xffffffffULL) {
        DbgLogger(0)("load file failed: %s! (errno = %d)\n", path, EFBIG);
        ::close(fd);
        return -1;
    }
    const auto length = static_cast<uint32_t>(status.st_size);
    char* data = new (std::nothrow) char[length];
    if (data == nullptr) {
        DbgLogger(0)("load file failed: %s! (errno = %d)\n", path, ENOMEM);
        ::close(fd);
        return -1;
    }
    *buffer = data;
    *size = length;
    const ssize_t count = read_fully(fd, data, length);
    if (count < 0 || static_cast<size_t>(count) != length) {
        // A file that shrank since stat would leave an uninitialised tail.
        const int error = count < 0 ? errno : EIO;
        DbgLogger(0)("load file failed: %s! (errno = %d)\n", path, error);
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
        DbgLogger(0)("create bin file %s failed (errno = %d)!", path, error);
        return -1;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) == -1) {
        const int error = errno;
        DbgLogger(0)("create bin file %s failed (errno = %d)!", path, error);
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
            DbgLogger(0)(
                "write bin file %s failed, need to write 0x%x bytes,             successfully "
                "write 0x%x bytes (errno = %d)!",
                path, length, reported, error);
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
                         std::vector<uint32_t> gt_sizes, bool verbose, check_detail* detail) {
    if (!counts_agree(outputs.size(), descriptors.size())) {
        note_failure(detail, 0, check_detail::kNone);
        return -1;
    }
    // Without a golden buffer per output there is nothing sound to compare.
    const size_t golden_count = std::min(gts.size(), gt_sizes.size());
    if (golden_count < outputs.size()) {
        DbgLogger(0)("gt file count (%lu) < output tensor count (%lu)!\n",
                     static_cast<unsigned long>(golden_count),
                     static_cast<unsigned long>(outputs.size()));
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
        log_verdict(correct, static_cast<uint32_t>(i + 1), outputs.size());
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
        std::printf("%s: path too long (%lu characters, at most %lu)\n", "help_create_dir",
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
                std::printf("%s: mkdir %s failed\n", "help_create_dir", built);
                semaphore_v();
                std::exit(-1);
            }
        }
    }
    semaphore_v();
    return 0;
}

namespace {

// "%F %T" of one second in the process's time zone.
void local_date_time(time_t seconds, char (&text)[128]) {
    struct tm local{};
    ::localtime_r(&seconds, &local);
    std::memset(text, 0, sizeof(text));
    std::strftime(text, sizeof(text), "%F %T", &local);
}

// Each field is written after a ":" in plain decimal, without padding.
void append_field(std::string& text, int64_t value) {
    char digits[24];
    text += ':';
    text.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
}

std::string with_fields(const char* date_time, int64_t epoch_ns, int form) {
    std::string text;
    text.reserve(32);
    text += date_time;
    if (form == 4) {
        append_field(text, (epoch_ns / 1000) % 1000000);
    } else if (form >= 1 && form <= 3) {
        // Milliseconds, then microseconds, then nanoseconds, as many as the form asks.
        append_field(text, (epoch_ns / 1000000) % 1000);
        if (form >= 2) {
            append_field(text, (epoch_ns / 1000) % 1000);
        }
        if (form == 3) {
            append_field(text, epoch_ns % 1000);
        }
    }
    return text;
}

}  // namespace

std::string format_timestamp(int64_t epoch_ns, int form) {
    char date_time[128];
    local_date_time(static_cast<time_t>(epoch_ns / 1000000000), date_time);
    return with_fields(date_time, epoch_ns, form);
}

std::string timestamp_helper(int form) {
    int64_t epoch_ns = 0;
    return timestamp_helper(form, &epoch_ns);
}

std::string timestamp_helper(int form, int64_t* epoch_ns_out) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t epoch_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    *epoch_ns_out = epoch_ns;
    // The local-time conversion costs more than the rest of a log record and
    // its text changes once a second, so each thread keeps the last one; a
    // changed TZ variable (the tests switch zones) makes it convert again.
    // No clock reads the lowest second, so the first call always converts;
    // an empty optional stands for an unset TZ.
    thread_local time_t cached_second = std::numeric_limits<time_t>::min();
    thread_local std::optional<std::string> cached_zone;
    thread_local char cached_text[128];
    const time_t second = static_cast<time_t>(epoch_ns / 1000000000);
    const char* zone = std::getenv("TZ");
    const bool zone_same = zone == nullptr ? !cached_zone : cached_zone && *cached_zone == zone;
    if (second != cached_second || !zone_same) {
        local_date_time(second, cached_text);
        cached_second = second;
        if (zone == nullptr) {
            cached_zone.reset();
        } else {
            cached_zone = zone;
        }
    }
    return with_fields(cached_text, epoch_ns, form);
}

namespace {

thread_local long known_thread_id = 0;

}  // namespace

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

namespace {

constexpr int64_t kFlushInterval_ns = 100000000;
// 0: the first record of the process is flushed at once.
int64_t last_flush_ns = 0;

// Durations below 2^kExactBits microseconds have a bucket each; above, each
// power of two is split into 2^kExactBits buckets, so a bucket is at most
// 1/128 of its lower bound wide.
constexpr int kExactBits = 7;
constexpr uint64_t kExact = uint64_t{1} << kExactBits;
constexpr size_t kBucketCount = kExact + (64 - kExactBits) * kExact;

size_t bucket_of(uint64_t us) {
    if (us < kExact) {
        return static_cast<size_t>(us);
    }
    const int top = 63 - __builtin_clzll(us);
    const int shift = top - kExactBits;
    return static_cast<size_t>(kExact + static_cast<uint64_t>(shift) * kExact +
                               ((us >> shift) - kExact));
}

// The middle of a bucket: within half a bucket's width of any value in it.
uint64_t bucket_value(size_t index) {
    if (index < kExact) {
        return index;
    }
    const size_t shift = (index - kExact) / kExact;
    const uint64_t lower = (kExact + (index - kExact) % kExact) << shift;
    return lower + ((uint64_t{1} << shift) - 1) / 2;
}

}  // namespace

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
}

LatencyHistogram::LatencyHistogram() : buckets_(kBucketCount, 0) {}

void LatencyHistogram::add(uint64_t us) {
    ++buckets_[bucket_of(us)];
    min_ = count_ == 0 ? us : std::min(min_, us);
    max_ = std::max(max_, us);
    ++count_;
}

uint64_t LatencyHistogram::percentile(double fraction) const {
    if (count_ == 0) {
        return 0;
    }
    const double wanted = fraction * static_cast<double>(count_);
    uint64_t rank = static_cast<uint64_t>(wanted);
    if (static_cast<double>(rank) < wanted) {
        ++rank;
    }
    rank = std::min(std::max<uint64_t>(rank, 1), count_);
    if (rank == count_) {
        return max_;
    }
    uint64_t seen = 0;
    for (size_t index = 0; index < buckets_.size(); ++index) {
        seen += buckets_[index];
        if (seen >= rank) {
            return std::min(std::max(bucket_value(index), min_), max_);
        }
    }
    return max_;
}

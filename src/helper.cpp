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

bool is_output_correct(char volatile* output, char* golden, uint32_t length, bool verbose) {
    bool correct = true;
    for (uint32_t k = 0; k < length; ++k) {
        if (output[k] != golden[k]) {
            DbgLogger(0)("is_output_correct: error happen at (%d/%d) \n", static_cast<int>(k),
                         static_cast<int>(length));
            if (!verbose) {
                return false;
            }
            correct = false;
        }
    }
    return correct;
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
    struct stat status{};
    if (::stat(path, &status) != 0) {
        DbgLogger(0)("open file failed: %s! (errno = %d)\n", path, errno);
        return -1;
    }
    const int fd = ::open(path, O_RDONLY);
    if (fd == -1) {
        DbgLogger(0)("open file failed: %s! (errno = %d)\n", path, errno);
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
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0777);
    if (fd == -1) {
        DbgLogger(0)("create bin file %s failed (errno = %d)!", path, errno);
        return -1;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) == -1) {
        DbgLogger(0)("create bin file %s failed (errno = %d)!", path, errno);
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
            // A first request that failed outright reports -1's low 32 bits.
            const uint32_t reported = (count < 0 && written == 0) ? 0xffffffffU : written;
            DbgLogger(0)(
                "write bin file %s failed, need to write 0x%x bytes,             successfully "
                "write 0x%x bytes (errno = %d)!",
                path, length, reported, count < 0 ? errno : EIO);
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
                         std::vector<uint32_t> gt_sizes, bool verbose) {
    if (!counts_agree(outputs.size(), descriptors.size())) {
        return -1;
    }
    // Without a golden buffer per output there is nothing sound to compare.
    const size_t golden_count = std::min(gts.size(), gt_sizes.size());
    if (golden_count < outputs.size()) {
        DbgLogger(0)("gt file count (%lu) < output tensor count (%lu)!\n",
                     static_cast<unsigned long>(golden_count),
                     static_cast<unsigned long>(outputs.size()));
        return -1;
    }
    int result = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const uint32_t size = descriptors[i].size;
        if (gt_sizes[i] < size) {
            log_golden_too_short(gt_sizes[i]);
            return -1;
        }
        const bool correct = is_output_correct(outputs[i], gts[i], size, verbose);
        log_verdict(correct, static_cast<uint32_t>(i + 1), outputs.size());
        if (!correct) {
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
        const bool correct = is_output_correct(outputs[i].get(), gt + offset, size, verbose);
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
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t epoch_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

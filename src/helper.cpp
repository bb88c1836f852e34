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

std::string format_timestamp(int64_t epoch_ns, int form) {
    namespace stamp = dbg_logger_detail;
    char date_time[128];
    const size_t date_time_length =
        stamp::local_date_time(static_cast<time_t>(epoch_ns / 1000000000), date_time);
    char text[stamp::kStampLimit];
    return std::string(text,
                       stamp::with_fields(text, date_time, date_time_length, epoch_ns, form));
}

std::string timestamp_helper(int form) {
    namespace stamp = dbg_logger_detail;
    const int64_t epoch_ns = stamp::wall_clock_ns();
    size_t date_time_length = 0;
    const char* date_time = stamp::cached_date_time(epoch_ns, &date_time_length);
    char text[stamp::kStampLimit];
    return std::string(text,
                       stamp::with_fields(text, date_time, date_time_length, epoch_ns, form));
}

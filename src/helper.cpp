#include "helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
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

// Keeps the first failure of a check, and marks every failed output.
void note_failure(check_detail* detail, size_t output, uint32_t byte) {
    if (detail == nullptr) {
        return;
    }
    if (detail->failed_output == check_detail::kNone) {
        detail->failed_output = static_cast<uint32_t>(output);
        detail->failed_byte = byte;
    }
    if (detail->output_failed != nullptr) {
        detail->output_failed[output] = 1;
    }
}

[[gnu::noinline, gnu::cold]] void log_outside_tolerance(uint32_t output,
                                                        const kra_tolerance::Match& match,
                                                        const kra_tolerance::TensorCheck& check) {
    DbgLogger{kErr}(kra_records::kOutsideTolerance.format, output,
                    static_cast<unsigned long long>(check.outside),
                    static_cast<unsigned long long>(check.elements), match.tolerance.atol,
                    match.tolerance.rtol, static_cast<unsigned long long>(check.worst_index),
                    check.worst_dump, check.worst_golden);
}

// An output checked element by element; first_difference receives the
// first failing element's byte offset.
bool is_output_within(const char* output, const char* golden, uint32_t length, uint32_t index,
                      const kra_tolerance::Match& match, uint32_t* first_difference,
                      check_detail* detail) {
    const kra_tolerance::TensorCheck check = kra_tolerance::check_tensor(
        match.type, match.tolerance, reinterpret_cast<const unsigned char*>(output),
        reinterpret_cast<const unsigned char*>(golden), length);
    if (check.identical) {
        return true;
    }
    if (check.outside == 0) {
        if (detail != nullptr) {
            ++detail->within_tolerance;
        }
        return true;
    }
    *first_difference =
        static_cast<uint32_t>(check.first_outside * kra_tolerance::dtype_size(match.type));
    log_outside_tolerance(index, match, check);
    return false;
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
    DbgLogger{kErr}(kra_records::kOutputCountMismatch.format, static_cast<unsigned long>(outputs),
                    static_cast<unsigned long>(descriptors));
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
    DbgLogger{kErr}(kra_records::kTooFewGoldens.format, static_cast<unsigned long>(goldens),
                    static_cast<unsigned long>(outputs));
}

// The file helpers' failure records: their read and write loops carry no
// record either.
[[gnu::noinline, gnu::cold]] void log_file_failure(const kra_records::Entry& record,
                                                   const char* path, int error) {
    DbgLogger{kErr}(record.format, path, error);
}

[[gnu::noinline, gnu::cold]] void log_short_write(const char* path, uint32_t length,
                                                  uint32_t reported, int error) {
    DbgLogger{kErr}(kra_records::kShortWrite.format, path, length, reported, error);
}

[[gnu::noinline, gnu::cold]] void log_cut_dump(const char* path, uint32_t written) {
    DbgLogger{kErr}(kra_records::kDumpCut.format, path, written);
}

int semaphore_op(short operation) {
    const int semid = semOp_sp ? semOp_sp->semid : -1;
    struct sembuf op {};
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
    struct stat status {};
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
    // A link planted in a shared dump folder must not redirect the write:
    // neither a symbolic one nor a second name of a file elsewhere, which
    // is looked at before anything of it is cut.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
    if (fd == -1) {
        const int error = errno;
        log_file_failure(kra_records::kCreateFailed, path, error);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_nlink > 1) {
        log_file_failure(kra_records::kCreateFailed, path, EMLINK);
        ::close(fd);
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
            // Its size then tells a cut dump from a whole one.
            if (::ftruncate(fd, static_cast<off_t>(written)) == 0) {
                log_cut_dump(path, written);
            }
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
                         bool log_passes, const kra_tolerance::Match* matches) {
    if (!counts_agree(outputs.size(), descriptors.size())) {
        note_failure(detail, 0, check_detail::kNone);
        return -1;
    }
    // Without a golden buffer per output there is nothing sound to compare.
    const size_t golden_count = std::min(gts.size(), gt_sizes.size());
    if (golden_count < outputs.size()) {
        log_too_few_goldens(golden_count, outputs.size());
        for (size_t i = golden_count; i < outputs.size(); ++i) {
            note_failure(detail, i, check_detail::kNone);
        }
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
        const bool correct =
            matches == nullptr || matches[i].exact
                ? is_output_correct(outputs[i], gts[i], size, verbose, &first_difference)
                : is_output_within(outputs[i], gts[i], size, static_cast<uint32_t>(i), matches[i],
                                   &first_difference, detail);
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
    return std::string(text, stamp::with_fields(text, date_time, date_time_length, epoch_ns, form));
}

std::string timestamp_helper(int form) {
    namespace stamp = dbg_logger_detail;
    const int64_t epoch_ns = stamp::wall_clock_ns();
    size_t date_time_length = 0;
    const char* date_time = stamp::cached_date_time(epoch_ns, &date_time_length);
    char text[stamp::kStampLimit];
    return std::string(text, stamp::with_fields(text, date_time, date_time_length, epoch_ns, form));
}

// ---------------------------------------------------------------------------
// Watch over runtime calls.

void safe_text::put(const char* text) {
    put(text, std::strlen(text));
}

void safe_text::put(const char* text, size_t length) {
    const size_t room = kRoom - size_;
    const size_t kept = length < room ? length : room;
    std::memcpy(text_ + size_, text, kept);
    size_ += kept;
}

void safe_text::put_format(const char* format, const safe_arg* args, size_t count) {
    const size_t length = std::strlen(format);
    // The logger drops the format's final character and ends the line itself.
    const size_t end = length > 0 ? length - 1 : 0;
    size_t next = 0;
    for (size_t i = 0; i < end; ++i) {
        if (format[i] != '%' || i + 1 >= end) {
            put(format + i, 1);
            continue;
        }
        int decimals = 6;
        size_t at = i + 1;
        if (format[at] == '.' && at + 2 < length && format[at + 1] >= '0' &&
            format[at + 1] <= '9') {
            decimals = format[at + 1] - '0';
            at += 2;
        }
        const char conversion = format[at];
        const safe_arg* arg = next < count ? &args[next] : nullptr;
        if (conversion == '%') {
            put("%", 1);
        } else if (arg != nullptr && arg->kind == safe_arg::kind_t::text && conversion == 's') {
            // Values are the program's own constants; a control byte still
            // could not end the line.
            for (const char* c = arg->text != nullptr ? arg->text : "(null)"; *c != '\0'; ++c) {
                const auto byte = static_cast<unsigned char>(*c);
                put(byte < 0x20 || byte == 0x7f ? "?" : c, 1);
            }
            ++next;
        } else if (arg != nullptr && arg->kind == safe_arg::kind_t::count &&
                   (conversion == 'u' || conversion == 'd')) {
            put_unsigned(arg->count);
            ++next;
        } else if (arg != nullptr && arg->kind == safe_arg::kind_t::fixed && conversion == 'f') {
            put_fixed(arg->fixed, decimals);
            ++next;
        } else {
            put(format + i, at + 1 - i);
        }
        i = at;
    }
    put("\n", 1);
}

void safe_text::put_unsigned(uint64_t value) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    put(digits, static_cast<size_t>(end - digits));
}

void safe_text::put_fixed(double value, int decimals) {
    if (!(value >= 0) || value > 1e12) {
        value = 0;
    }
    decimals = std::clamp(decimals, 0, 6);
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    // Half away from zero on the scaled value: printf's rounding but for
    // ties that a binary fraction cannot hold exactly anyway.
    const auto scaled = static_cast<uint64_t>(std::llround(value * static_cast<double>(scale)));
    put_unsigned(scaled / scale);
    if (decimals > 0) {
        char fraction[8];
        uint64_t rest = scaled % scale;
        for (int i = decimals - 1; i >= 0; --i) {
            fraction[i] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        put(".", 1);
        put(fraction, static_cast<size_t>(decimals));
    }
}

namespace call_watch_detail {

std::atomic<const char*> current_call{nullptr};
namespace {
const char kFiredMark[] = "fired";
const char kFinishedMark[] = "finished";
}  // namespace
const char* const kFired = kFiredMark;
bool timing = false;
std::atomic<int64_t> call_start_ns{0};

int64_t monotonic_now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void hold_thread() {
    for (;;) {
        ::pause();
    }
}

}  // namespace call_watch_detail

namespace {

using call_watch_detail::current_call;
using call_watch_detail::kFired;
const char* const kFinished = call_watch_detail::kFinishedMark;

hang_summary_fn hang_summary = nullptr;
long run_thread_id = 0;
double call_timeout_s = 0;
int64_t call_timeout_ns = 0;
double stop_timeout_s = 10;
std::atomic<int64_t> stop_request_ns{0};
bool watch_thread_running = false;
pthread_t watch_thread{};
sem_t watch_wake;
std::atomic<bool> alarm_armed{false};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const unsigned day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * shifted + 2) / 5 + 1;
    *month = shifted < 10 ? shifted + 3 : shifted - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

void put_two(safe_text& text, unsigned value) {
    const char digits[2] = {static_cast<char>('0' + value / 10 % 10),
                            static_cast<char>('0' + value % 10)};
    text.put(digits, 2);
}

// The record header of write_record_header, from the wall clock and the
// zone offset of the last conversion, for the run's own thread.
void put_record_header(safe_text& text, const char* prefix) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t local = static_cast<int64_t>(now.tv_sec) +
                          dbg_logger_detail::utc_offset_s.load(std::memory_order_relaxed);
    int64_t days = local / 86400;
    int64_t second_of_day = local % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, &year, &month, &day);
    safe_text stamp;
    stamp.put_unsigned(static_cast<uint64_t>(year < 0 ? 0 : year));
    stamp.put("-", 1);
    put_two(stamp, month);
    stamp.put("-", 1);
    put_two(stamp, day);
    stamp.put(" ", 1);
    put_two(stamp, static_cast<unsigned>(second_of_day / 3600));
    stamp.put(":", 1);
    put_two(stamp, static_cast<unsigned>(second_of_day / 60 % 60));
    stamp.put(":", 1);
    put_two(stamp, static_cast<unsigned>(second_of_day % 60));
    stamp.put(":", 1);
    stamp.put_unsigned(static_cast<uint64_t>(now.tv_nsec / 1000));
    constexpr size_t kStampWidth = 26;
    for (size_t i = stamp.size(); i < kStampWidth; ++i) {
        text.put(" ", 1);
    }
    text.put(stamp.data(), stamp.size());
    text.put(" ", 1);
    text.put(prefix);
    text.put("<", 1);
    text.put_unsigned(static_cast<uint64_t>(run_thread_id));
    text.put(">  ", 3);
}

void write_whole(const safe_text& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        done += static_cast<size_t>(count);
    }
}

// The run's thread is held inside call (it does not touch the records
// any more): its buffered records go first, then the hang and the summary,
// and the process ends without the release, which would block on the
// same device.
[[noreturn]] void end_hung_run(const char* call, double limit_s) {
    std::cout.flush();
    if (record_deferred) {
        // The hung frame's own "Frame #" record, as write_deferred_record gives it.
        safe_text frame;
        put_record_header(frame, "[Info] ");
        const safe_arg value = safe_arg::of_count(dbg_logger_detail::deferred_value);
        frame.put_format(dbg_logger_detail::deferred_format, &value, 1);
        write_whole(frame);
    }
    safe_text record;
    put_record_header(record, "[Err] ");
    const safe_arg values[] = {safe_arg::of_text(call), safe_arg::of_fixed(limit_s)};
    record.put_format(kra_records::kCallHung.format, values, 2);
    write_whole(record);
    safe_text summary;
    put_record_header(summary, "[Err] ");
    if (hang_summary != nullptr) {
        hang_summary(summary, call, call_watch_detail::monotonic_now_ns());
    }
    write_whole(summary);
    ::_exit(255);
}

// Ends the run when the call in flight is still call; false when it
// returned meanwhile.
bool end_if_still_in(const char* call, double limit_s) {
    if (current_call.compare_exchange_strong(call, kFired, std::memory_order_acq_rel)) {
        end_hung_run(call, limit_s);
    }
    return false;
}

extern "C" void on_stop_deadline(int) {
    const int saved_errno = errno;
    const char* call = current_call.load(std::memory_order_acquire);
    if (call == nullptr) {
        // Between two calls: the next one, or the end of the run, decides.
        static_cast<void>(::alarm(1));
    } else if (call != kFinished && call != kFired) {
        end_if_still_in(call, stop_timeout_s);
    }
    errno = saved_errno;
}

constexpr int64_t kBetweenCalls_ns = 10000000;

extern "C" void* watch_calls(void*) {
    for (;;) {
        const char* call = current_call.load(std::memory_order_acquire);
        if (call == kFinished) {
            return nullptr;
        }
        const int64_t now = call_watch_detail::monotonic_now_ns();
        const int64_t stop = stop_request_ns.load(std::memory_order_relaxed);
        const int64_t stop_deadline = stop != 0 ? stop + call_timeout_ns : INT64_MAX;
        int64_t wake = now + call_timeout_ns;
        if (call != nullptr && call != kFired) {
            const int64_t start = call_watch_detail::call_start_ns.load(std::memory_order_relaxed);
            const int64_t deadline = std::min(start + call_timeout_ns, stop_deadline);
            if (now >= deadline) {
                end_if_still_in(call, call_timeout_s);
                continue;
            }
            wake = deadline;
        } else if (now >= stop_deadline) {
            // Past the stop deadline between calls: the next call is late at once.
            wake = now + kBetweenCalls_ns;
        } else {
            wake = std::min(wake, stop_deadline);
        }
        struct timespec until {};
        until.tv_sec = static_cast<time_t>(wake / 1000000000);
        until.tv_nsec = static_cast<long>(wake % 1000000000);
        while (::sem_clockwait(&watch_wake, CLOCK_MONOTONIC, &until) == -1 && errno == EINTR) {
        }
    }
}

}  // namespace

int start_call_watch(double call_timeout, double stop_timeout, hang_summary_fn summary) {
    hang_summary = summary;
    run_thread_id = kernel_thread_id();
    stop_timeout_s = call_timeout > 0 ? call_timeout : stop_timeout;
    if (!(call_timeout > 0)) {
        return 0;
    }
    call_timeout_s = call_timeout;
    constexpr double kLimit_ns = 4e18;
    call_timeout_ns = call_timeout * 1e9 >= kLimit_ns
                          ? static_cast<int64_t>(kLimit_ns)
                          : std::max<int64_t>(1, static_cast<int64_t>(call_timeout * 1e9));
    if (::sem_init(&watch_wake, 0, 0) != 0) {
        DbgLogger{kErr}(kra_records::kCallWatchFailed.format, errno);
        return -1;
    }
    // The watch thread takes no signal: stop requests and SIGPIPE stay with
    // the run's thread, as without it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &all, &previous));
    const int error = ::pthread_create(&watch_thread, nullptr, watch_calls, nullptr);
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    if (error != 0) {
        ::sem_destroy(&watch_wake);
        DbgLogger{kErr}(kra_records::kCallWatchFailed.format, error);
        return -1;
    }
    call_watch_detail::timing = true;
    watch_thread_running = true;
    return 0;
}

void note_stop_request() {
    int64_t none = 0;
    if (!stop_request_ns.compare_exchange_strong(none, call_watch_detail::monotonic_now_ns())) {
        return;
    }
    if (watch_thread_running) {
        static_cast<void>(::sem_post(&watch_wake));
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_deadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    static_cast<void>(::sigaction(SIGALRM, &action, nullptr));
    alarm_armed.store(true);
    const double whole = stop_timeout_s < 1 ? 1 : stop_timeout_s + 0.999;
    static_cast<void>(::alarm(whole > 100000000 ? 100000000U : static_cast<unsigned>(whole)));
}

void finish_call_watch() {
    current_call.store(kFinished, std::memory_order_release);
    if (alarm_armed.load()) {
        static_cast<void>(::alarm(0));
    }
    if (watch_thread_running) {
        static_cast<void>(::sem_post(&watch_wake));
        static_cast<void>(::pthread_join(watch_thread, nullptr));
        ::sem_destroy(&watch_wake);
        watch_thread_running = false;
        call_watch_detail::timing = false;
    }
}

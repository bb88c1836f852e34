// Test helpers: whole-file load and dump, output checks against golden
// data, directory creation under the cross-process lock, and time stamps.
#ifndef KRA_TEST_HELPER_H
#define KRA_TEST_HELPER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kra.h"
#include "kra_records/latency_histogram.h"
#include "kra_tolerance/tolerance.h"

int load_file_helper(const char* path, char** buffer, unsigned int* size);
int unload_file_helper(char* buffer);
int dump_file_helper(const char* path, void* data, unsigned int length);

// Where a failed check failed first, for the run's summary. kNone in
// failed_byte: the check failed without comparing bytes.
struct check_detail {
    static constexpr uint32_t kNone = 0xffffffffU;
    uint32_t failed_output = kNone;
    uint32_t failed_byte = kNone;
    // Outputs that passed within their tolerance without being bit-identical.
    uint32_t within_tolerance = 0;
    // Given: set to 1 for every output that failed (the caller clears it).
    uint8_t* output_failed = nullptr;
};

// One golden buffer per output. Without log_passes, only failures are
// logged (a silent run's passing outputs cost no record). matches, given,
// holds one check per output; without it every output is compared byte for byte.
int check_results_helper(const std::vector<char*>& outputs,
                         const std::vector<tensor_desc_t>& descriptors, std::vector<char*> gts,
                         std::vector<uint32_t> gt_sizes, bool verbose,
                         check_detail* detail = nullptr, bool log_passes = true,
                         const kra_tolerance::Match* matches = nullptr);
// One golden buffer holding every output's bytes back to back.
int check_result(std::vector<std::shared_ptr<char[]>> outputs,
                 const std::vector<tensor_desc_t>& descriptors, char* gt, uint32_t gt_size,
                 bool verbose);

int help_create_dir(const char* path);

// Local wall-clock time as "%F %T" plus the fields that form selects.
std::string timestamp_helper(int form);
// The same text for a given clock reading (nanoseconds since the epoch).
std::string format_timestamp(int64_t epoch_ns, int form);

// ---------------------------------------------------------------------------
// Watch over runtime calls. A hung driver never returns, and a signal only
// asks: the run is then ended from outside the blocked thread, by a watch
// thread (a call timeout) or by SIGALRM (a stop request's deadline), with
// records built here without allocation, locks or stdio.

// One value of safe_text::put_format.
struct safe_arg {
    enum class kind_t { text, count, fixed } kind;
    const char* text;
    uint64_t count;
    double fixed;
    static safe_arg of_text(const char* value) { return {kind_t::text, value, 0, 0}; }
    static safe_arg of_count(uint64_t value) { return {kind_t::count, nullptr, value, 0}; }
    static safe_arg of_fixed(double value) { return {kind_t::fixed, nullptr, 0, value}; }
};

// Text of fixed room, built with async-signal-safe operations only.
class safe_text {
public:
    static constexpr size_t kRoom = 2048;
    // A record's message as the logger makes it from format and values
    // (%s, %u, %d and %.Nf only), its final character replaced by "\n".
    void put_format(const char* format, const safe_arg* args, size_t count);
    void put(const char* text);
    void put(const char* text, size_t length);
    void put_unsigned(uint64_t value);
    // value rounded to decimals places (at most 6), as printf's %.Nf gives it.
    void put_fixed(double value, int decimals);
    const char* data() const { return text_; }
    size_t size() const { return size_; }

private:
    char text_[kRoom];
    size_t size_ = 0;
};

// Writes the run's summary message (without the record header) for a run
// ended while call was in flight. Called on the watch thread or in a signal
// handler while the run's thread is held inside call.
using hang_summary_fn = void (*)(safe_text& message, const char* call, int64_t now_ns);

namespace call_watch_detail {
// The call in flight, null between calls; kFired once the run is ended
// from outside, kFinished after the last call.
extern std::atomic<const char*> current_call;
extern const char* const kFired;
extern bool timing;
extern std::atomic<int64_t> call_start_ns;
int64_t monotonic_now_ns();
[[noreturn]] void hold_thread();
}  // namespace call_watch_detail

// Before the first runtime call. call_timeout_s 0: no watch thread; a stop
// request then gets stop_timeout_s through SIGALRM. Returns -1 (logged) when
// the watch thread cannot be started.
int start_call_watch(double call_timeout_s, double stop_timeout_s, hang_summary_fn summary);
// From the stop-signal handler, on the first request: the release must end
// within the stop timeout. Async-signal-safe.
void note_stop_request();
// After the last runtime call: nothing is watched any more.
void finish_call_watch();

inline void enter_call(const char* name) {
    if (call_watch_detail::timing) {
        call_watch_detail::call_start_ns.store(call_watch_detail::monotonic_now_ns(),
                                               std::memory_order_relaxed);
    }
    call_watch_detail::current_call.store(
        name, call_watch_detail::timing ? std::memory_order_release : std::memory_order_relaxed);
}

inline void leave_call() {
    if (!call_watch_detail::timing) {
        // Only SIGALRM's handler, on this thread, ends the run from outside,
        // and it never returns here: a plain store is enough.
        call_watch_detail::current_call.store(nullptr, std::memory_order_relaxed);
        return;
    }
    // The watch thread ended the run while the call was in flight: its state
    // is being written out, so this thread must not touch it any more.
    if (call_watch_detail::current_call.exchange(nullptr, std::memory_order_acq_rel) ==
        call_watch_detail::kFired) {
        call_watch_detail::hold_thread();
    }
}

#endif  // KRA_TEST_HELPER_H

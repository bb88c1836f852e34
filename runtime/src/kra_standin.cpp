// Host stand-in for the accelerator runtime: same C interface as the board's
// library, computes outputs on the CPU and can inject faults and corruptions.
#include "kra.h"
#include "model.h"
#include "status.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// C linkage and default visibility keep the entry points visible in the shared library under their
// C names.
#define KRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace kra {
namespace {

// One loaded model in one context; jobs counts jobs created on it and not yet cleaned, and
// kra_unload_graph refuses while it is non-zero.
struct Graph {
    uint64_t id = 0;
    std::shared_ptr<const Model> model;
    size_t jobs = 0;
};

struct Job {
    uint64_t id = 0;
    Graph* graph = nullptr;  // a graph with jobs cannot be unloaded
    // The job's own reference to the model, so its data stays alive as long as the job does.
    std::shared_ptr<const Model> model;
    // One buffer per tensor, sized from the model at kra_create_job and never resized afterwards.
    std::vector<std::vector<uint8_t>> in, out;
    // Point into in's buffers; they stay valid because in is never resized after creation, and
    // they are handed to compute_output with in_size.
    std::vector<const uint8_t*> in_ptr;
    std::vector<uint32_t> in_size;
    std::vector<uint8_t> fetched;  // per output: fetched since the last inference
    uint64_t frames = 0;           // successful inferences
    uint32_t dump_opt = 0;
    std::string dump_dir;
};

// Ids start at 1 and only grow, so a released context, graph or job id is never reused, and an id
// below next_graph or next_job that is missing must have been released.
struct Context {
    uint64_t id = 0;
    std::map<uint64_t, std::unique_ptr<Graph>> graphs;
    std::map<uint64_t, std::unique_ptr<Job>> jobs;
    uint64_t next_graph = 1, next_job = 1;
};

// Bits of dump_opt; other bits are stored but ask for no dump.
constexpr uint32_t kDumpInputs = 0x1;
constexpr uint32_t kDumpOutputs = 0x2;

// Handles are tokens, never addresses: a stale or foreign handle can be recognised
// without dereferencing it, and a released one is never handed out again.
constexpr uintptr_t kHandleBase = 0x4b520000u;
// A handle is kHandleBase plus id times the stride: context 1 is 0x4b520010, context 2 is
// 0x4b520020.
constexpr uintptr_t kHandleStride = 0x10;

// Process-wide; run holds mu for every entry point, so all fields are only touched by one call at
// a time.
struct State {
    std::mutex mu;
    // The environment is read on the first call of any kind, not at load time.
    bool env_loaded = false;
    uint32_t env_status = 0;  // non-zero: the fault file is unusable, every call fails
    std::string env_error;
    int trace_fd = -1;

    // Counted before any check, failed calls included, so a fault rule's nth means the nth call of
    // that function in the process, across all contexts and jobs.
    uint64_t calls[kFnCount] = {};
    // Per ioctl command, for rules tied to a command; kra_ioctl still counts in calls as well.
    std::map<uint32_t, uint64_t> ioctl_calls;  // per command
    std::vector<FaultRule> faults[kFnCount];
    // From the fault file; applied to every job's outputs after the model's own corruptions.
    std::vector<CorruptRule> env_corrupts;
    // Driver versions before any model loads, and for a model without lines of its own.
    std::string umd_version = Model().umd_version;
    std::string kmd_version = Model().kmd_version;

    std::map<uint64_t, std::unique_ptr<Context>> contexts;
    // Every id below this was handed out at some time; decode_ctx accepts only such ids.
    uint64_t next_ctx = 1;

    // Texts handed out by kra_get_error_message; set nodes never move.
    std::set<std::string> texts;
    // Only the latest text per status is kept: a later failure with the same code replaces what
    // kra_get_error_message returns, but the older pointer stays valid because texts is never
    // erased.
    std::unordered_map<uint32_t, const char*> latest_text;

    // Runs at static destruction, after the last call that could write a trace line.
    ~State() {
        if (trace_fd >= 0)
            ::close(trace_fd);
    }

    // Equal texts share one node; inserting one that exists returns the existing node.
    const char* intern(const std::string& s) { return texts.insert(s).first->c_str(); }

    // Rules equal in (has_cmd, cmd, nth) for the same function are dropped, so loading the same
    // model twice does not fire one call's fault twice; the first rule's status and hang setting
    // win.
    void add_faults(const std::vector<FaultRule>& list) {
        for (const FaultRule& f : list) {
            auto& v = faults[static_cast<int>(f.fn)];
            bool dup = false;
            for (const FaultRule& g : v) {
                dup = dup || (g.has_cmd == f.has_cmd && g.cmd == f.cmd && g.nth == f.nth);
            }
            if (!dup)
                v.push_back(f);
        }
    }

    // env_loaded is set first, so a bad trace or fault file is handled once and not retried on
    // later calls.
    void load_env() {
        env_loaded = true;
        const char* trace = std::getenv("KRA_STANDIN_TRACE");
        if (trace && *trace) {
            trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            // A trace file that cannot be opened only warns; tracing stays off and calls go on.
            if (trace_fd < 0) {
                std::fprintf(stderr, "libkra stand-in: cannot open KRA_STANDIN_TRACE file %s: %s\n",
                             trace, std::strerror(errno));
            }
        }
        const char* faults_file = std::getenv("KRA_STANDIN_FAULTS");
        if (faults_file && *faults_file) {
            Model m;
            std::string err;
            // An unusable fault file leaves nothing applied and makes env_status fail every later
            // call except kra_get_error_message.
            if (load_fault_file(faults_file, m, err) != LoadResult::Ok) {
                env_status = kFaultFile;
                env_error = "KRA_STANDIN_FAULTS: " + err;
                return;
            }
            add_faults(m.faults);
            env_corrupts = std::move(m.corrupts);
            // The fault file's versions become the defaults for kra_ioctl and for models loaded
            // afterwards.
            umd_version = std::move(m.umd_version);
            kmd_version = std::move(m.kmd_version);
        }
    }
};

// Constructed on first use, so no call can see it half made.
State& state() {
    static State s;
    return s;
}

kra_ctx_handle_t encode_ctx(uint64_t id) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is an opaque number, never dereferenced
    return reinterpret_cast<kra_ctx_handle_t>(kHandleBase +
                                              static_cast<uintptr_t>(id) * kHandleStride);
}

// 0 when the value was never handed out.
uint64_t decode_ctx(const State& s, kra_ctx_handle_t h) {
    // Rejects values below the first handle (this also covers values below kHandleBase, before the
    // subtraction matters), values off the stride, and ids never issued: 0x4b520025 leaves 5 after
    // % 0x10 and decodes to 0.
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kHandleBase + kHandleStride || (v - kHandleBase) % kHandleStride != 0)
        return 0;
    const uint64_t id = (v - kHandleBase) / kHandleStride;
    // A released id still decodes to itself, so find_ctx can say it was released rather than
    // unknown.
    return id < s.next_ctx ? id : 0;
}

// In lowercase hex without padding: 255 gives "0xff".
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

std::string status_text(uint32_t st) {
    return st == 0 ? "0" : hex(st);
}

// Paths go into a space-separated line: escape what would break it.
std::string escape(const char* p) {
    // Each byte at or below space, at or above 0x7f, or a percent sign becomes %XX, so "a b"
    // becomes "a%20b"; escaping the percent sign keeps the result unambiguous.
    if (!p)
        return "null";
    std::string out;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p); *c; ++c) {
        if (*c <= 0x20 || *c >= 0x7f || *c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", *c);
            out += buf;
        } else {
            out += static_cast<char>(*c);
        }
    }
    // An empty path would leave an empty value in the trace line, so it is shown as a quoted empty
    // string.
    return out.empty() ? "\"\"" : out;
}

// One call: counting, fault injection, error text and trace line.
class Call {
public:
    // Whether to trace is fixed when the call starts; the line begins with the function name and
    // gains " key=value" per argument.
    Call(State& s, Fn fn) : s_(s), fn_(fn), tracing_(s.trace_fd >= 0) {
        if (tracing_)
            line_ = fn_name(fn);
    }

    State& state() { return s_; }

    // An allocation failure while building the trace line only shortens the line; the call itself
    // goes on.
    void arg(const char* key, const std::string& value) noexcept {
        if (!tracing_)
            return;
        try {
            line_ += ' ';
            line_ += key;
            line_ += '=';
            line_ += value;
        } catch (...) {
        }
    }
    void arg(const char* key, uint64_t v) noexcept {
        if (tracing_)
            arg(key, std::to_string(v));
    }
    void arg_hex(const char* key, uint64_t v) noexcept {
        if (tracing_)
            arg(key, hex(v));
    }
    // A null handle shows as null, a never-issued one as "?", and a released one still by its id.
    void arg_ctx(kra_ctx_handle_t h) noexcept {
        if (!tracing_)
            return;
        if (!h)
            return arg("ctx", std::string("null"));
        const uint64_t id = decode_ctx(s_, h);
        arg("ctx", id ? std::to_string(id) : std::string("?"));
    }
    void res(const char* key, uint64_t v) noexcept {
        if (tracing_)
            res(key, std::to_string(v));
    }
    // Results are gathered apart and written after the status, as " -> status key=value...".
    void res(const char* key, const std::string& v) noexcept {
        if (!tracing_)
            return;
        try {
            result_ += ' ';
            result_ += key;
            result_ += '=';
            result_ += v;
        } catch (...) {
        }
    }

    // Counts the call and decides whether it fails before doing anything.
    uint32_t begin(uint32_t ioctl_cmd = 0) {
        // Pre-incremented, so the first call has n 1; a rule tied to a command matches the
        // per-command count, any other rule the per-function count, and only the first rule that
        // matches applies.
        const int f = static_cast<int>(fn_);
        const uint64_t n = ++s_.calls[f];
        uint64_t n_cmd = 0;
        if (fn_ == Fn::Ioctl)
            n_cmd = ++s_.ioctl_calls[ioctl_cmd];
        // kra_get_error_message is exempt so a caller can still read why the fault file was
        // rejected.
        if (s_.env_status && fn_ != Fn::GetErrorMessage)
            return fail(s_.env_status, s_.env_error);
        for (const FaultRule& rule : s_.faults[f]) {
            const bool hit =
                rule.has_cmd ? (rule.cmd == ioctl_cmd && rule.nth == n_cmd) : rule.nth == n;
            if (!hit)
                continue;
            // Hangs with mu held, so every later call from any thread blocks too.
            if (rule.hang)
                hang();
            std::string where = fn_name(fn_);
            if (rule.has_cmd)
                where += "@" + hex(rule.cmd);
            res("injected", 1);
            return fail(rule.status, "injected fault " + hex(rule.status) + " in " + where +
                                         " (call " + std::to_string(rule.has_cmd ? n_cmd : n) +
                                         ")");
        }
        return kOk;
    }

    // A hung driver: the call never returns, whatever signals arrive, and
    // keeps the library's lock as a driver stuck in the kernel would.
    [[noreturn]] static void hang() noexcept {
        // pause returns after each handled signal; the loop puts the thread straight back to
        // sleep.
        for (;;) {
            ::pause();
        }
    }

    // Interned so the pointer given out by kra_get_error_message outlives the Call.
    uint32_t fail(uint32_t status, const std::string& text) {
        s_.latest_text[status] = s_.intern(text);
        return status;
    }

    // Prefix with the function name so a text alone tells where it came from.
    uint32_t failf(uint32_t status, const std::string& text) {
        return fail(status, std::string(fn_name(fn_)) + ": " + text);
    }

    // Retries on EINTR and continues after partial writes; an error or a zero-byte write stops
    // silently, and the status passes through unchanged either way.
    uint32_t finish(uint32_t status) noexcept {
        if (!tracing_)
            return status;
        try {
            line_ += " -> ";
            line_ += status_text(status);
            line_ += result_;
            line_ += '\n';
            const char* p = line_.data();
            size_t left = line_.size();
            while (left > 0) {
                const ssize_t w = ::write(s_.trace_fd, p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                p += w;
                left -= static_cast<size_t>(w);
            }
        } catch (...) {
        }
        return status;
    }

private:
    State& s_;
    Fn fn_;
    bool tracing_;
    std::string line_, result_;
};

// Every entry point runs its body here, with mu held for the whole call; exceptions from the body
// become kNoMemory or kInternal and are still traced, while one thrown before the Call exists
// returns the code with no trace line.
template <class Body>
uint32_t run(Fn fn, Body&& body) noexcept {
    try {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.env_loaded)
            s.load_env();
        Call c(s, fn);
        uint32_t st;
        try {
            st = body(c);
        } catch (const std::bad_alloc&) {
            st = kNoMemory;
        } catch (...) {
            st = kInternal;
        }
        return c.finish(st);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        return kInternal;
    }
}

// Three cases give three answers: a null handle and a never-issued one fail with kBadContext, a
// released one with kContextReleased.
uint32_t find_ctx(Call& c, kra_ctx_handle_t h, Context*& ctx) {
    State& s = c.state();
    if (!h)
        return c.failf(kBadContext, "null context handle");
    const uint64_t id = decode_ctx(s, h);
    if (!id)
        return c.failf(kBadContext, "unknown context handle");
    auto it = s.contexts.find(id);
    if (it == s.contexts.end()) {
        return c.failf(kContextReleased, "context " + std::to_string(id) +
                                             " was already released by kra_deinit_context");
    }
    ctx = it->second.get();
    return kOk;
}

uint32_t find_graph(Call& c, Context& ctx, uint64_t id, Graph*& g) {
    auto it = ctx.graphs.find(id);
    if (it == ctx.graphs.end()) {
        // With next_graph 3 and graph 2 missing, the text says graph 2 was already unloaded; ids 0
        // or 5 say the context has no such graph.
        const bool was = id >= 1 && id < ctx.next_graph;
        return c.failf(kBadGraph, "context " + std::to_string(ctx.id) +
                                      (was ? " already unloaded graph " : " has no graph ") +
                                      std::to_string(id));
    }
    g = it->second.get();
    return kOk;
}

uint32_t find_job(Call& c, Context& ctx, uint64_t id, Job*& j) {
    auto it = ctx.jobs.find(id);
    if (it == ctx.jobs.end()) {
        // The same distinction for jobs: an id once issued and now missing was cleaned.
        const bool was = id >= 1 && id < ctx.next_job;
        return c.failf(kBadJob, "context " + std::to_string(ctx.id) +
                                    (was ? " already cleaned job " : " has no job ") +
                                    std::to_string(id));
    }
    j = it->second.get();
    return kOk;
}

// C callers may pass any int as the kind; loading it as the C++ enum would be
// undefined, so read its bits through the address.
int kind_value(const kra_tensor_kind_t* kind) {
    // memcpy reads the object's bytes, so any int arrives intact for check_kind to reject.
    int v = 0;
    static_assert(sizeof v == sizeof *kind, "kind is int-sized");
    std::memcpy(&v, kind, sizeof v);
    return v;
}

uint32_t check_kind(Call& c, int kind) {
    if (kind == KRA_TENSOR_INPUT || kind == KRA_TENSOR_OUTPUT)
        return kOk;
    return c.failf(kBadKind,
                   "tensor kind " + std::to_string(kind) + " is neither 0 (input) nor 1 (output)");
}

uint32_t check_index(Call& c, int kind, uint32_t index, size_t count) {
    // With two outputs, index 2 gives "output index 2 out of range (2 output(s))".
    if (index < count)
        return kOk;
    return c.failf(kBadIndex, std::string(kind == KRA_TENSOR_INPUT ? "input" : "output") +
                                  " index " + std::to_string(index) + " out of range (" +
                                  std::to_string(count) + " " +
                                  (kind == KRA_TENSOR_INPUT ? "input" : "output") + "(s))");
}

uint32_t write_dump(Call& c, const std::string& path, const std::vector<uint8_t>& data) {
    // O_TRUNC makes each inference overwrite the files of the frame before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return c.failf(kDumpWrite, "cannot write " + path + ": " + std::strerror(errno));
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A write of zero bytes sets no errno, so it is reported as no space left.
            const int e = w < 0 ? errno : ENOSPC;
            ::close(fd);
            return c.failf(kDumpWrite, "cannot write " + path + ": " + std::strerror(e));
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    // close can report a write error that write did not, so its failure fails the dump too.
    if (::close(fd) != 0)
        return c.failf(kDumpWrite, "cannot write " + path + ": " + std::strerror(errno));
    return kOk;
}

uint32_t dump_job(Call& c, const Job& job) {
    // Files are named <dump_dir>/kra_job<id>_in<i>.bin and _out<j>.bin: job 3's first output goes
    // to kra_job3_out0.bin; the first failing write ends the dump.
    const std::string base = job.dump_dir + "/kra_job" + std::to_string(job.id) + "_";
    if (job.dump_opt & kDumpInputs) {
        for (size_t i = 0; i < job.in.size(); ++i) {
            if (uint32_t st = write_dump(c, base + "in" + std::to_string(i) + ".bin", job.in[i]))
                return st;
        }
    }
    if (job.dump_opt & kDumpOutputs) {
        for (size_t j = 0; j < job.out.size(); ++j) {
            if (uint32_t st = write_dump(c, base + "out" + std::to_string(j) + ".bin", job.out[j]))
                return st;
        }
    }
    return kOk;
}

// Corruptions due now for output j of the job; returns the number of bytes flipped.
size_t corrupt(const std::vector<CorruptRule>& list, const Job& job, uint32_t j, bool first_fetch,
               uint8_t* data) {
    size_t flipped = 0;
    // The index of the latest inference; callers only come here once frames is above 0, so this
    // never wraps.
    const uint64_t frame = job.frames - 1;
    const uint32_t size = static_cast<uint32_t>(job.out[j].size());
    for (const CorruptRule& rule : list) {
        // A rule that is not always fires only on the first fetch of its output after that
        // inference.
        if (rule.output != j || rule.frame != frame || (!rule.always && !first_fetch))
            continue;
        for (uint32_t off : rule.offsets) {
            // Offsets are taken to be ascending, so the first one past the output's end ends the
            // rule.
            if (off >= size)
                break;  // sorted
            // Inverts the byte in the caller's copy only; the job's own output stays intact, so a
            // later fetch without an always rule returns correct bytes.
            data[off] ^= 0xff;
            ++flipped;
        }
    }
    return flipped;
}

}  // namespace
}  // namespace kra

using namespace kra;

KRA_EXPORT kra_status_t kra_init_context(kra_ctx_handle_t* ctx, uint32_t flags) {
    return run(Fn::InitContext, [&](Call& c) -> uint32_t {
        c.arg("flags", flags);
        // begin runs before the arguments are checked, so a fault can be injected even into a call
        // with bad arguments; the same order holds in every entry point.
        if (uint32_t st = c.begin())
            return st;
        if (!ctx)
            return c.failf(kNullArgument, "ctx is null");
        if (flags != 0)
            return c.failf(kInvalidArgument, "flags must be 0, got " + hex(flags));
        State& s = c.state();
        auto p = std::make_unique<Context>();
        p->id = s.next_ctx;
        s.contexts.emplace(p->id, std::move(p));
        // next_ctx grows only after the context is stored, so a failed emplace leaves the id free.
        const uint64_t id = s.next_ctx++;
        *ctx = encode_ctx(id);
        c.res("ctx", id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_deinit_context(kra_ctx_handle_t ctx) {
    return run(Fn::DeinitContext, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        // Closing the device releases whatever the caller left behind; the trace says so.
        if (!p->graphs.empty() || !p->jobs.empty()) {
            c.res("open_graphs", p->graphs.size());
            c.res("open_jobs", p->jobs.size());
        }
        // The id stays below next_ctx, so later use of this handle reports kContextReleased.
        c.state().contexts.erase(p->id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_get_error_message(kra_ctx_handle_t ctx, kra_status_t status,
                                              const char** text) {
    return run(Fn::GetErrorMessage, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg_hex("status", status);
        // An injected fault still hands out the text: a runtime whose message
        // call reports trouble of its own while giving one.
        const uint32_t injected = c.begin();
        if (!text)
            return c.failf(kNullArgument, "text is null");
        State& s = c.state();
        // Order: the latest text given for this status, then the generic text, then an interned
        // "unknown status 0x..." text; every pointer stays valid for the process's life.
        auto it = s.latest_text.find(status);
        if (it != s.latest_text.end()) {
            *text = it->second;
        } else if (const char* generic = generic_status_text(status)) {
            *text = generic;
        } else {
            *text = s.intern("unknown status " + hex(status));
        }
        // A text is still given for a bad handle, since the caller is reporting an error already.
        if (ctx) {
            Context* p = nullptr;
            if (uint32_t st = find_ctx(c, ctx, p))
                return st;
        }
        return injected;
    });
}

KRA_EXPORT kra_status_t kra_ioctl(kra_ctx_handle_t ctx, uint32_t target, uint32_t cmd, void* arg) {
    return run(Fn::Ioctl, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("target", target);
        c.arg_hex("cmd", cmd);
        const bool build = target == KRA_IOCTL_TARGET_DEVICE && cmd == KRA_IOCTL_GET_BUILD_VERSION;
        // graph_id is read before begin, so the trace line has it even when the call fails.
        if (build && arg)
            c.arg("graph", static_cast<kra_build_version_t*>(arg)->graph_id);
        // Passing cmd counts this call per command as well, for command-bound fault rules.
        if (uint32_t st = c.begin(cmd))
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        // The target is checked before the command, so a bad target with a bad command reports the
        // target.
        if (target != KRA_IOCTL_TARGET_DEVICE) {
            return c.failf(kBadIoctl,
                           "unknown target " + std::to_string(target) + " (only 1, the device)");
        }
        if (cmd != KRA_IOCTL_GET_DRIVER_VERSION && cmd != KRA_IOCTL_GET_BUILD_VERSION) {
            return c.failf(kBadIoctl, "unknown command " + hex(cmd));
        }
        if (!arg)
            return c.failf(kNullArgument, "arg is null for command " + hex(cmd));
        if (build) {
            auto* b = static_cast<kra_build_version_t*>(arg);
            Graph* g = nullptr;
            if (uint32_t st = find_graph(c, *p, b->graph_id, g))
                return st;
            b->build_version = g->model->build_version;
            b->reserved = 0;
            c.res("build", hex(b->build_version));
            return kOk;
        }
        // The versions of the newest loaded graph (which start as the fault file's), else the fault
        // file's.
        const State& s = c.state();
        // The map is ordered and ids grow, so the last entry is the most recently loaded graph
        // still present.
        const Model* m = p->graphs.empty() ? nullptr : p->graphs.rbegin()->second->model.get();
        const std::string& umd = m ? m->umd_version : s.umd_version;
        const std::string& kmd = m ? m->kmd_version : s.kmd_version;
        auto* v = static_cast<kra_driver_version_t*>(arg);
        // Zeroed first so a version shorter than its field ends in zero bytes.
        std::memset(v, 0, sizeof *v);
        std::memcpy(v->umd_version, umd.data(), std::min(umd.size(), kMaxVersionLen));
        std::memcpy(v->kmd_version, kmd.data(), std::min(kmd.size(), kMaxVersionLen));
        c.res("umd", umd);
        c.res("kmd", kmd);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_load_graph(kra_ctx_handle_t ctx, const char* graph_file,
                                       uint64_t* graph_id, const void* options) {
    return run(Fn::LoadGraph, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("file", escape(graph_file));
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        if (!graph_file)
            return c.failf(kNullArgument, "graph_file is null");
        if (!graph_id)
            return c.failf(kNullArgument, "graph_id is null");
        if (options)
            return c.failf(kInvalidArgument, "options must be null");
        State& s = c.state();
        // Seeded with the current default versions; version lines in the model file then replace
        // them.
        auto model = std::make_shared<Model>();
        // A model's own version lines win over the fault file's.
        model->umd_version = s.umd_version;
        model->kmd_version = s.kmd_version;
        std::string err;
        // The loader's error text is used as is, without the function-name prefix failf adds.
        switch (load_model_file(graph_file, *model, err)) {
            case LoadResult::Ok:
                break;
            case LoadResult::CannotRead:
                return c.fail(kModelUnreadable, err);
            case LoadResult::Malformed:
                return c.fail(kModelMalformed, err);
        }
        auto g = std::make_unique<Graph>();
        g->id = p->next_graph;
        g->model = model;
        p->graphs.emplace(g->id, std::move(g));
        // If add_faults throws, the graph is removed but next_graph stays advanced, so its id is
        // never handed out.
        const uint64_t id = p->next_graph++;
        try {
            // The model's fault rules join the process-wide list and stay after the graph is
            // unloaded.
            s.add_faults(model->faults);
        } catch (...) {
            p->graphs.erase(id);
            throw;
        }
        *graph_id = id;
        c.res("graph", id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_unload_graph(kra_ctx_handle_t ctx, uint64_t graph_id) {
    return run(Fn::UnloadGraph, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("graph", graph_id);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Graph* g = nullptr;
        if (uint32_t st = find_graph(c, *p, graph_id, g))
            return st;
        // Jobs hold a raw pointer to the graph, so it must outlive them.
        if (g->jobs) {
            return c.failf(kGraphBusy, "graph " + std::to_string(graph_id) + " still has " +
                                           std::to_string(g->jobs) + " job(s); clean them first");
        }
        p->graphs.erase(graph_id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_get_tensor_count(kra_ctx_handle_t ctx, uint64_t graph_id,
                                             kra_tensor_kind_t kind, uint32_t* count) {
    // The kind's bits are read outside the lambda so the lambda captures a plain int.
    const int k = kind_value(&kind);
    return run(Fn::GetTensorCount, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("graph", graph_id);
        c.arg("kind", std::to_string(k));
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Graph* g = nullptr;
        if (uint32_t st = find_graph(c, *p, graph_id, g))
            return st;
        if (uint32_t st = check_kind(c, k))
            return st;
        if (!count)
            return c.failf(kNullArgument, "count is null");
        const Model& m = *g->model;
        size_t n = k == KRA_TENSOR_INPUT ? m.inputs.size() : m.outputs.size();
        // An explicit count in the model replaces the list's length here only;
        // kra_get_tensor_descriptor still checks indexes against the lists, so the two can
        // disagree.
        if (k == KRA_TENSOR_INPUT && m.has_input_count)
            n = m.input_count;
        if (k == KRA_TENSOR_OUTPUT && m.has_output_count)
            n = m.output_count;
        *count = static_cast<uint32_t>(n);
        c.res("count", n);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_get_tensor_descriptor(kra_ctx_handle_t ctx, uint64_t graph_id,
                                                  kra_tensor_kind_t kind, uint32_t index,
                                                  tensor_desc_t* desc) {
    // Checks run in order context, graph, kind, index, then desc, so a null desc with a bad index
    // reports the index.
    const int k = kind_value(&kind);
    return run(Fn::GetTensorDescriptor, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("graph", graph_id);
        c.arg("kind", std::to_string(k));
        c.arg("index", index);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Graph* g = nullptr;
        if (uint32_t st = find_graph(c, *p, graph_id, g))
            return st;
        if (uint32_t st = check_kind(c, k))
            return st;
        const Model& m = *g->model;
        const size_t n = k == KRA_TENSOR_INPUT ? m.inputs.size() : m.outputs.size();
        if (uint32_t st = check_index(c, k, index, n))
            return st;
        if (!desc)
            return c.failf(kNullArgument, "desc is null");
        desc->id = index;
        desc->size = k == KRA_TENSOR_INPUT ? m.inputs[index] : m.outputs[index].size;
        desc->data_type = 0;
        desc->layout = 0;
        desc->reserved = 0;
        c.res("size", desc->size);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_create_job(kra_ctx_handle_t ctx, uint64_t graph_id, uint64_t* job_id,
                                       kra_job_params_t* params) {
    return run(Fn::CreateJob, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("graph", graph_id);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Graph* g = nullptr;
        if (uint32_t st = find_graph(c, *p, graph_id, g))
            return st;
        if (!job_id)
            return c.failf(kNullArgument, "job_id is null");
        (void)params;  // settings carry nothing the stand-in uses
        // params is not read, so any value, null included, is accepted.
        auto j = std::make_unique<Job>();
        j->id = p->next_job;
        j->graph = g;
        j->model = g->model;
        const Model& m = *g->model;
        // All storage is allocated here, once; the per-frame calls only copy.
        j->in.reserve(m.inputs.size());
        // A vector of a given size is zero-filled, so inputs never loaded read as zero bytes.
        for (uint32_t size : m.inputs)
            j->in.emplace_back(size);
        j->out.reserve(m.outputs.size());
        for (const OutputDef& o : m.outputs)
            j->out.emplace_back(o.size);
        for (const auto& v : j->in)
            j->in_ptr.push_back(v.data());
        j->in_size = m.inputs;
        j->fetched.assign(m.outputs.size(), 0);
        p->jobs.emplace(j->id, std::move(j));
        const uint64_t id = p->next_job++;
        // Counted so kra_unload_graph refuses this graph until the job is cleaned.
        ++g->jobs;
        *job_id = id;
        c.res("job", id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_config_job(kra_ctx_handle_t ctx, uint64_t job_id, uint32_t dump_opt,
                                       kra_dump_config_t* dump) {
    return run(Fn::ConfigJob, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("job", job_id);
        c.arg_hex("dump_opt", dump_opt);
        c.arg("dump_dir", escape(dump ? dump->dump_dir : nullptr));
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Job* j = nullptr;
        if (uint32_t st = find_job(c, *p, job_id, j))
            return st;
        // Without a dump bit a missing dump_dir is accepted; dump_opt and dir are replaced on each
        // call.
        const bool dumps = dump_opt & (kDumpInputs | kDumpOutputs);
        if (dumps && (!dump || !dump->dump_dir || !*dump->dump_dir)) {
            return c.failf(kDumpConfig, "dump_opt " + hex(dump_opt) +
                                            " asks for dumps but no dump_dir is given");
        }
        // The caller's text may not outlive this call.
        std::string dir = dump && dump->dump_dir ? dump->dump_dir : "";
        // The old directory string goes out with dir at the end of the call.
        j->dump_dir.swap(dir);
        j->dump_opt = dump_opt;
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_clean_job(kra_ctx_handle_t ctx, uint64_t job_id) {
    return run(Fn::CleanJob, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("job", job_id);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Job* j = nullptr;
        if (uint32_t st = find_job(c, *p, job_id, j))
            return st;
        // Decremented before the erase, which destroys the job and its pointer to the graph.
        --j->graph->jobs;
        p->jobs.erase(job_id);
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_load_tensor(kra_ctx_handle_t ctx, uint64_t job_id, uint32_t index,
                                        const void* data) {
    return run(Fn::LoadTensor, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("job", job_id);
        c.arg("index", index);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Job* j = nullptr;
        if (uint32_t st = find_job(c, *p, job_id, j))
            return st;
        if (uint32_t st = check_index(c, KRA_TENSOR_INPUT, index, j->in.size()))
            return st;
        std::vector<uint8_t>& dst = j->in[index];
        // Zero bytes to read: an empty buffer's null pointer is fine.
        if (!data && !dst.empty())
            return c.failf(kNullArgument, "data is null");
        // Copies exactly the input's size from data; the interface carries no length, so the
        // caller's buffer must hold that many bytes.
        if (!dst.empty())
            std::memcpy(dst.data(), data, dst.size());
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_job_infer_sync(kra_ctx_handle_t ctx, uint64_t job_id, int32_t timeout) {
    return run(Fn::JobInferSync, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("job", job_id);
        c.arg("timeout", std::to_string(timeout));
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Job* j = nullptr;
        if (uint32_t st = find_job(c, *p, job_id, j))
            return st;
        const Model& m = *j->model;
        // The frame index is the count of earlier successful inferences: with delay_us 500 and a
        // slow rule for frame 2 adding 2000, the third success waits 2500 us.
        uint64_t delay = m.delay_us;
        for (const SlowRule& r : m.slows) {
            if (r.frame == j->frames)
                delay += r.extra_us;
        }
        // With a 2 ms timeout that 2500 us exceeds 2000, so the call sleeps 2 ms and fails; frames
        // does not advance, so the next try hits the same slow rule. A negative timeout never
        // fails.
        if (timeout >= 0 && delay > static_cast<uint64_t>(timeout) * 1000u) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            return c.failf(kTimeout, "job " + std::to_string(job_id) + " did not finish within " +
                                         std::to_string(timeout) + " ms (the model takes " +
                                         std::to_string(delay) + " us)");
        }
        if (delay)
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
        // Every output is recomputed from the inputs as they are now.
        for (size_t o = 0; o < m.outputs.size(); ++o) {
            compute_output(m.outputs[o], j->in_ptr.data(), j->in_size.data(), j->in_ptr.size(),
                           j->out[o].data());
        }
        if (j->dump_opt & (kDumpInputs | kDumpOutputs)) {
            // A dump failure fails the call after the outputs were already overwritten, but
            // without counting the frame or resetting fetched.
            if (uint32_t st = dump_job(c, *j))
                return st;
        }
        // Marks every output as not fetched, so once-only corruptions apply on the first fetch of
        // this frame.
        std::fill(j->fetched.begin(), j->fetched.end(), 0);
        // The traced frame is the index before the increment, matching the corruption rules' frame
        // numbers.
        c.res("frame", j->frames);
        ++j->frames;
        return kOk;
    });
}

KRA_EXPORT kra_status_t kra_get_tensor(kra_ctx_handle_t ctx, uint64_t job_id,
                                       kra_tensor_kind_t kind, uint32_t index, void* data) {
    const int k = kind_value(&kind);
    return run(Fn::GetTensor, [&](Call& c) -> uint32_t {
        c.arg_ctx(ctx);
        c.arg("job", job_id);
        c.arg("kind", std::to_string(k));
        c.arg("index", index);
        if (uint32_t st = c.begin())
            return st;
        Context* p = nullptr;
        if (uint32_t st = find_ctx(c, ctx, p))
            return st;
        Job* j = nullptr;
        if (uint32_t st = find_job(c, *p, job_id, j))
            return st;
        if (uint32_t st = check_kind(c, k))
            return st;
        // Inputs come back as last loaded; only outputs are ever corrupted.
        const auto& store = k == KRA_TENSOR_INPUT ? j->in : j->out;
        if (uint32_t st = check_index(c, k, index, store.size()))
            return st;
        const std::vector<uint8_t>& src = store[index];
        if (!data && !src.empty())
            return c.failf(kNullArgument, "data is null");
        if (src.empty())
            return kOk;
        std::memcpy(data, src.data(), src.size());
        // Before any successful inference there is no frame to match, so outputs come back
        // unaltered.
        if (k == KRA_TENSOR_OUTPUT && j->frames > 0) {
            const bool first = !j->fetched[index];
            j->fetched[index] = 1;
            auto* bytes = static_cast<uint8_t*>(data);
            size_t flipped = 0;
            // The model's rules apply first, then the fault file's; two rules flipping the same
            // byte restore it but both count.
            if (!j->model->corrupts.empty())
                flipped += corrupt(j->model->corrupts, *j, index, first, bytes);
            const auto& env = c.state().env_corrupts;
            if (!env.empty())
                flipped += corrupt(env, *j, index, first, bytes);
            if (flipped)
                c.res("corrupted", flipped);
        }
        return kOk;
    });
}

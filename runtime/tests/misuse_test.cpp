// Misuse never crashes: every case returns its own status with a clear text.
#include "status.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

// C callers may pass any int as a kind; only C can make such a call without UB.
extern "C" {
// Defined in the C shim, which casts the int to kra_tensor_kind_t before calling
// kra_get_tensor_count; the table passes 7 here to reach the kBadKind check.
kra_status_t kt_count_with_kind(kra_ctx_handle_t ctx, uint64_t graph, int kind, uint32_t* count);
// Same shim for kra_get_tensor; the table passes -1 as the kind.
kra_status_t kt_get_with_kind(kra_ctx_handle_t ctx, uint64_t job, int kind, uint32_t index,
                              void* data);
}

namespace {

using kt::TempDir;

// Objects every misuse case may name, built by the test before the table runs; all cases share
// this one World in table order, so each case is expected to leave the live objects as it found
// them.
struct World {
    TempDir dir;
    kt::Session s;  // live context, graph and job; the job is on its graph
    // Initialised and then deinitialised, so calls through it report kContextReleased rather than
    // kBadContext.
    kra_ctx_handle_t released = nullptr;
    kra_ctx_handle_t other = nullptr;  // a second live context
    // A job on the other context; other_job + 100 is used as an id unknown to s.ctx.
    uint64_t other_job = 0;
    // Created on s.graph and then cleaned, so a second clean reports "already cleaned job" instead
    // of "has no job".
    uint64_t cleaned_job = 0;
    // Job on a graph whose model waits 20000 us per run, so a 1 ms timeout expires; its output 1
    // has size 0.
    uint64_t slow_job = 0;
    // Only its address matters: foreign() passes it as a context handle the library never issued.
    int not_a_handle = 0;
    // Scratch target for tensor data and ioctl arguments in the cases below.
    uint8_t buf[64] = {};
};

// One table row: call runs against the shared World, status is the exact expected code, and text
// must appear somewhere in the error text for that status.
struct MisuseCase {
    const char* what;
    std::function<kra_status_t(World&)> call;
    kra_status_t status;
    const char* text;  // substring of the error text
};

// A non-null pointer that was never returned by kra_init_context, to reach the "unknown context
// handle" path rather than the null-handle one.
kra_ctx_handle_t foreign(World& w) {
    return reinterpret_cast<kra_ctx_handle_t>(&w.not_a_handle);
}

// Every row but "get empty tensor into null" must fail; that row returns kOk because output 1 of
// the slow model has 0 bytes, so a null data pointer is accepted.
const MisuseCase kMisuse[] = {
    {"init with null out pointer", [](World&) { return kra_init_context(nullptr, 0); },
     kra::kNullArgument, "kra_init_context: ctx is null"},
    {"init with flags",
     [](World&) {
         kra_ctx_handle_t c;
         return kra_init_context(&c, 4);
     },
     kra::kInvalidArgument, "flags must be 0"},
    {"deinit null", [](World&) { return kra_deinit_context(nullptr); }, kra::kBadContext,
     "null context handle"},
    {"deinit foreign pointer", [](World& w) { return kra_deinit_context(foreign(w)); },
     kra::kBadContext, "unknown context handle"},
    {"deinit twice", [](World& w) { return kra_deinit_context(w.released); }, kra::kContextReleased,
     "already released"},
    {"load after deinit",
     [](World& w) {
         uint64_t g;
         // The released-context check wins over the file argument, so the path "x" is never
         // reported.
         return kra_load_graph(w.released, "x", &g, nullptr);
     },
     kra::kContextReleased, "already released"},
    {"load null file",
     [](World& w) {
         uint64_t g;
         return kra_load_graph(w.s.ctx, nullptr, &g, nullptr);
     },
     kra::kNullArgument, "graph_file is null"},
    {"load null id", [](World& w) { return kra_load_graph(w.s.ctx, "x", nullptr, nullptr); },
     kra::kNullArgument, "graph_id is null"},
    {"load with options",
     [](World& w) {
         uint64_t g = 0;
         // Any non-null options pointer is rejected; &g is just a convenient non-null address.
         return kra_load_graph(w.s.ctx, "x", &g, &g);
     },
     kra::kInvalidArgument, "options must be null"},
    {"unload unknown graph", [](World& w) { return kra_unload_graph(w.s.ctx, 99); }, kra::kBadGraph,
     "has no graph 99"},
    {"unload on another context", [](World& w) { return kra_unload_graph(w.other, w.s.graph + 5); },
     kra::kBadGraph, "has no graph"},
    {"unload graph with a job", [](World& w) { return kra_unload_graph(w.s.ctx, w.s.graph); },
     kra::kGraphBusy, "still has"},
    {"count bad kind",
     [](World& w) {
         uint32_t n;
         // Kind 7 goes through the C shim, so it reaches the library as an out-of-range enum
         // value.
         return kt_count_with_kind(w.s.ctx, w.s.graph, 7, &n);
     },
     kra::kBadKind, "tensor kind 7"},
    {"count null",
     [](World& w) { return kra_get_tensor_count(w.s.ctx, w.s.graph, KRA_TENSOR_INPUT, nullptr); },
     kra::kNullArgument, "count is null"},
    {"count unknown graph",
     [](World& w) {
         uint32_t n;
         // Graph id 0 is not a loaded graph, so the lookup fails before the null-free count
         // pointer is used.
         return kra_get_tensor_count(w.s.ctx, 0, KRA_TENSOR_INPUT, &n);
     },
     kra::kBadGraph, "has no graph 0"},
    {"descriptor index",
     [](World& w) {
         tensor_desc_t d;
         // The session model has exactly one output, so index 1 is one past the end and the text
         // reports the count.
         return kra_get_tensor_descriptor(w.s.ctx, w.s.graph, KRA_TENSOR_OUTPUT, 1, &d);
     },
     kra::kBadIndex, "output index 1 out of range (1 output(s))"},
    {"descriptor null",
     [](World& w) {
         return kra_get_tensor_descriptor(w.s.ctx, w.s.graph, KRA_TENSOR_INPUT, 0, nullptr);
     },
     kra::kNullArgument, "desc is null"},
    {"create on unknown graph",
     [](World& w) {
         uint64_t j;
         // Graph 42 was never loaded on this context.
         return kra_create_job(w.s.ctx, 42, &j, nullptr);
     },
     kra::kBadGraph, "has no graph 42"},
    {"create null id",
     [](World& w) { return kra_create_job(w.s.ctx, w.s.graph, nullptr, nullptr); },
     kra::kNullArgument, "job_id is null"},
    {"config dumps without config",
     [](World& w) { return kra_config_job(w.s.ctx, w.s.job, 0x1, nullptr); }, kra::kDumpConfig,
     "no dump_dir"},
    {"config dumps without dir",
     [](World& w) {
         kra_dump_config_t d{nullptr, nullptr, nullptr, nullptr};
         // Dump flags 0x3 with a config whose dump_dir is null give the same error as passing no
         // config at all.
         return kra_config_job(w.s.ctx, w.s.job, 0x3, &d);
     },
     kra::kDumpConfig, "no dump_dir"},
    {"config unknown job", [](World& w) { return kra_config_job(w.s.ctx, 1000, 0, nullptr); },
     kra::kBadJob, "has no job 1000"},
    {"clean twice", [](World& w) { return kra_clean_job(w.s.ctx, w.cleaned_job); }, kra::kBadJob,
     "already cleaned job"},
    {"clean unknown job", [](World& w) { return kra_clean_job(w.s.ctx, w.other_job + 100); },
     kra::kBadJob, "has no job"},
    {"load tensor index", [](World& w) { return kra_load_tensor(w.s.ctx, w.s.job, 1, w.buf); },
     kra::kBadIndex, "input index 1 out of range (1 input(s))"},
    {"load tensor null", [](World& w) { return kra_load_tensor(w.s.ctx, w.s.job, 0, nullptr); },
     kra::kNullArgument, "data is null"},
    {"infer unknown job", [](World& w) { return kra_job_infer_sync(w.s.ctx, 0, -1); }, kra::kBadJob,
     "has no job 0"},
    {"infer past timeout", [](World& w) { return kra_job_infer_sync(w.s.ctx, w.slow_job, 1); },
     kra::kTimeout, "did not finish within 1 ms (the model takes 20000 us)"},
    {"get bad kind", [](World& w) { return kt_get_with_kind(w.s.ctx, w.s.job, -1, 0, w.buf); },
     kra::kBadKind, "tensor kind -1"},
    {"get index",
     [](World& w) { return kra_get_tensor(w.s.ctx, w.s.job, KRA_TENSOR_INPUT, 3, w.buf); },
     kra::kBadIndex, "input index 3"},
    {"get null",
     [](World& w) { return kra_get_tensor(w.s.ctx, w.s.job, KRA_TENSOR_OUTPUT, 0, nullptr); },
     kra::kNullArgument, "data is null"},
    {"get empty tensor into null",
     [](World& w) { return kra_get_tensor(w.s.ctx, w.slow_job, KRA_TENSOR_OUTPUT, 1, nullptr); },
     kra::kOk, "success"},
    {"get from released context",
     [](World& w) { return kra_get_tensor(w.released, 1, KRA_TENSOR_OUTPUT, 0, w.buf); },
     kra::kContextReleased, "already released"},
    {"ioctl target",
     [](World& w) { return kra_ioctl(w.s.ctx, 2, KRA_IOCTL_GET_DRIVER_VERSION, w.buf); },
     kra::kBadIoctl, "unknown target 2"},
    {"ioctl command",
     [](World& w) { return kra_ioctl(w.s.ctx, KRA_IOCTL_TARGET_DEVICE, 0x999, w.buf); },
     kra::kBadIoctl, "unknown command 0x999"},
    {"ioctl null arg",
     [](World& w) {
         // The null check on arg is expected even though the target and command are both valid.
         return kra_ioctl(w.s.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, nullptr);
     },
     kra::kNullArgument, "arg is null"},
    {"ioctl unknown graph",
     [](World& w) {
         // The build-version ioctl reads a graph id from its argument; 12345 is not loaded, so the
         // ioctl fails with kBadGraph.
         kra_build_version_t b{12345, 0, 0};
         return kra_ioctl(w.s.ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &b);
     },
     kra::kBadGraph, "has no graph 12345"},
    {"ioctl foreign context",
     [](World& w) {
         // The ioctl path checks the context handle like the other entry points do.
         return kra_ioctl(foreign(w), KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, w.buf);
     },
     kra::kBadContext, "unknown context handle"},
    {"error message null out", [](World&) { return kra_get_error_message(nullptr, 0, nullptr); },
     kra::kNullArgument, "text is null"},
};

// Builds every object the table needs, runs each case, then checks the live objects still work and
// tear down in order.
TEST(Misuse, EachCaseGetsItsStatusAndText) {
    World w;
    // One 4-byte input and one 4-byte output that copies input 0.
    ASSERT_EQ(w.s.open(w.dir, "kra-model 1\ninput 4\noutput 4 copy 0\n"), 0u);
    ASSERT_EQ(kra_init_context(&w.released, 0), 0u);
    ASSERT_EQ(kra_deinit_context(w.released), 0u);
    // A second context that loads the same model file s.open wrote into dir.
    ASSERT_EQ(kra_init_context(&w.other, 0), 0u);
    uint64_t g = 0;
    const std::string model = w.dir.file("model.txt");
    ASSERT_EQ(kra_load_graph(w.other, model.c_str(), &g, nullptr), 0u);
    ASSERT_EQ(kra_create_job(w.other, g, &w.other_job, nullptr), 0u);
    ASSERT_EQ(kra_create_job(w.s.ctx, w.s.graph, &w.cleaned_job, nullptr), 0u);
    ASSERT_EQ(kra_clean_job(w.s.ctx, w.cleaned_job), 0u);
    // No inputs; output 0 is 1 byte of iota and output 1 is 0 bytes, after a 20000 us delay.
    const std::string slow =
        w.dir.write("slow.txt", "kra-model 1\ndelay_us 20000\noutput 1 iota\noutput 0 iota\n");
    uint64_t slow_graph = 0;
    ASSERT_EQ(kra_load_graph(w.s.ctx, slow.c_str(), &slow_graph, nullptr), 0u);
    ASSERT_EQ(kra_create_job(w.s.ctx, slow_graph, &w.slow_job, nullptr), 0u);

    for (const auto& c : kMisuse) {
        const kra_status_t st = c.call(w);
        EXPECT_EQ(st, c.status) << c.what;
        // Only a substring is compared, so the text may carry the function name and ids around the
        // expected part.
        const std::string text = kt::error_text(st);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }

    // After all that the live objects still work, and release in order.
    ASSERT_EQ(kra_load_tensor(w.s.ctx, w.s.job, 0, "abcd"), 0u);
    // 1000 ms is far longer than this model needs, so the run completes.
    ASSERT_EQ(kra_job_infer_sync(w.s.ctx, w.s.job, 1000), 0u);
    // The copy op echoes input 0, so the output matches the loaded bytes.
    EXPECT_EQ(w.s.get(KRA_TENSOR_OUTPUT, 0, 4), (kt::Bytes{'a', 'b', 'c', 'd'}));
    // A timeout of -1 waits as long as the 20000 us delay takes.
    EXPECT_EQ(kra_job_infer_sync(w.s.ctx, w.slow_job, -1), 0u);
    EXPECT_EQ(kra_clean_job(w.s.ctx, w.slow_job), 0u);
    EXPECT_EQ(kra_unload_graph(w.s.ctx, slow_graph), 0u);
    // A second unload of the same id is told apart from an unknown id by the "already unloaded
    // graph" text.
    EXPECT_EQ(kra_unload_graph(w.s.ctx, slow_graph), kra::kBadGraph);
    EXPECT_NE(kt::error_text(kra::kBadGraph).find("already unloaded graph"), std::string::npos);
    EXPECT_EQ(kra_deinit_context(w.other), 0u);  // still holds a graph and a job: released with it
    // Once its context is released, the job is no longer reachable and the context status wins
    // over kBadJob.
    EXPECT_EQ(kra_clean_job(w.other, w.other_job), kra::kContextReleased);
}

// Status 0 maps to "success", unknown codes print in hex, and known codes keep fixed texts.
TEST(ErrorMessage, EveryStatusHasAStableText) {
    struct Case {
        kra_status_t st;
        const char* text;
    } cases[] = {
        {0, "success"},
        {0x12345678, "unknown status 0x12345678"},
        {0xffffffff, "unknown status 0xffffffff"},
        {kra::kNoMemory, "out of memory"},
        {kra::kInternal, "internal error in the stand-in"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kt::error_text(c.st), c.text);

    // A text handed out stays readable after later failures replace it.
    kra_ctx_handle_t ctx = nullptr;
    // Unloading graph 5 on a fresh context sets a kBadGraph text naming graph 5.
    ASSERT_EQ(kra_init_context(&ctx, 0), 0u);
    ASSERT_EQ(kra_unload_graph(ctx, 5), kra::kBadGraph);
    const char* first = nullptr;
    // The pointer handed out here must stay valid and unchanged after the next failure.
    ASSERT_EQ(kra_get_error_message(ctx, kra::kBadGraph, &first), 0u);
    const std::string copy = first;
    // A new failure for graph 6 replaces the current text, yet first still reads the old one.
    ASSERT_EQ(kra_unload_graph(ctx, 6), kra::kBadGraph);
    EXPECT_EQ(copy, first);
    // The current text now names graph 6, so it differs from the copy naming graph 5.
    EXPECT_NE(kt::error_text(kra::kBadGraph), copy);
    // A stale handle still gets the text, with the context error as status.
    ASSERT_EQ(kra_deinit_context(ctx), 0u);
    const char* text = nullptr;
    // The call reports kContextReleased but still fills text for the requested status 0.
    EXPECT_EQ(kra_get_error_message(ctx, 0, &text), kra::kContextReleased);
    EXPECT_STREQ(text, "success");
}

}  // namespace

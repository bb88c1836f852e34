// Output computation, corruption on fetch, runtime dumps and the golden tool.
#include "status.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using kt::Bytes;
using kt::TempDir;

// kIn0 ends in 250, so "add 0 10" must wrap inside the byte: 250+10 = 260, stored as 4.
const Bytes kIn0{1, 2, 3, 250};
// kIn1 has three bytes against kIn0's four, so in "sum" the cyclic repeats of the two inputs line
// up differently from byte to byte.
const Bytes kIn1{0x10, 0x20, 0x30};
// Long enough for whole 8-byte words, with high bytes so lane carries would show.
const Bytes kIn3 = [] {
    // Byte k of kIn3 is k*73+129 cut to 8 bits: k=0 gives 129, k=1 gives 202, k=2 gives 275,
    // stored as 19. At 37 bytes it is four whole 8-byte words plus 5 trailing bytes, so a
    // word-at-a-time loop must also handle a tail.
    Bytes b(37);
    for (size_t k = 0; k < b.size(); ++k)
        b[k] = static_cast<uint8_t>(k * 73 + 129);
    return b;
}();

// One output line of the model, the size written on that line, and the byte expected at each
// offset k of that output.
struct OpCase {
    const char* line;  // output line; inputs are kIn0, kIn1, 0 bytes and kIn3
    uint32_t size;
    std::function<uint8_t(uint32_t)> expect;
};

// Row j becomes output j in ops_model, and the test fetches output j for row j, so the row order
// fixes the indices. The expectations encode these rules: an output longer than its input repeats
// the input cyclically (copy 0 at size 10 gives 1,2,3,250,1,2,...), a shorter one truncates, and a
// zero-byte input acts as all zeros for copy, xor and add.
const OpCase kOps[] = {
    {"copy 0", 10,
     [](uint32_t k) {
         return kIn0[k % 4];
     }},
    {"copy 1", 2,
     [](uint32_t k) {
         return kIn1[k];
     }},
    {"copy 2", 3,
     [](uint32_t) {
         return uint8_t{0};
     }},
    {"xor 1 0x0f", 7,
     [](uint32_t k) {
         return uint8_t(kIn1[k % 3] ^ 0x0f);
     }},
    {"xor 2 0x11", 2,
     [](uint32_t) {
         return uint8_t{0x11};
     }},
    {"add 0 10", 5,
     [](uint32_t k) {
         return uint8_t(kIn0[k % 4] + 10);
     }},
    {"add 2 7", 1,
     [](uint32_t) {
         return uint8_t{7};
     }},
    {"fill 0x5a", 3,
     [](uint32_t) {
         return uint8_t{0x5a};
     }},
    {"sum", 100,
     [](uint32_t k) {
         // Each input is read at k modulo its own size, and the empty input adds nothing. At k=3
         // this is 250 + 0x10 + kIn3[3]; kIn3[3] is 348, stored as 92, so the sum is 358, stored
         // as 102.
         return uint8_t(kIn0[k % 4] + kIn1[k % 3] + kIn3[k % 37]);
     }},
    {"xor 3 0xa5", 90,
     [](uint32_t k) {
         return uint8_t(kIn3[k % 37] ^ 0xa5);
     }},
    {"add 3 200", 90,
     [](uint32_t k) {
         return uint8_t(kIn3[k % 37] + 200);
     }},
    {"copy 3", 41,
     [](uint32_t k) {
         return kIn3[k % 37];
     }},
    {"iota", 600,
     [](uint32_t k) {
         return uint8_t(k);
     }},
    {"iota", 0,
     [](uint32_t) {
         return uint8_t{0};
     }},
};

// The input sizes 4, 3, 0 and 37 match kIn0, kIn1, the empty input and kIn3. Each kOps row then
// appends "output <size> <line>".
std::string ops_model() {
    std::string m = "kra-model 1\ninput 4\ninput 3\ninput 0\ninput 37\n";
    for (const auto& op : kOps)
        m += "output " + std::to_string(op.size) + " " + op.line + "\n";
    return m;
}

TEST(Compute, EveryOpGivesItsDocumentedBytes) {
    TempDir dir;
    kt::Session s;
    ASSERT_EQ(s.open(dir, ops_model()), 0u);
    ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 0, kIn0.data()), 0u);
    ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 1, kIn1.data()), 0u);
    ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 2, kIn0.data()), 0u);  // 0 bytes: nothing read
    ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 3, kIn3.data()), 0u);
    // All four inputs are loaded before the single inference, so every output sees them.
    ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
    for (uint32_t j = 0; j < std::size(kOps); ++j) {
        const Bytes got = s.get(KRA_TENSOR_OUTPUT, j, kOps[j].size);
        ASSERT_EQ(got.size(), kOps[j].size) << kOps[j].line;
        for (uint32_t k = 0; k < kOps[j].size; ++k) {
            ASSERT_EQ(got[k], kOps[j].expect(k)) << kOps[j].line << " byte " << k;
        }
    }
}

TEST(Compute, UnloadedInputsKeepTheirLastContent) {
    TempDir dir;
    kt::Session s;
    // Two 2-byte inputs are summed byte by byte into one 2-byte output.
    ASSERT_EQ(s.open(dir, "kra-model 1\ninput 2\ninput 2\noutput 2 sum\n"), 0u);
    const Bytes a{1, 2}, b{10, 20}, c{100, 100};
    // Which inputs to load before a frame (null leaves that input untouched) and the sum expected
    // after it. In the third frame only c is loaded, giving {100+10, 100+20} = {110, 120}, because
    // input 1 still holds b.
    struct Frame {
        const Bytes* in0;
        const Bytes* in1;
        Bytes out;
    } frames[] = {
        {nullptr, nullptr, {0, 0}},  // never loaded: zero
        {&a, &b, {11, 22}},
        {&c, nullptr, {110, 120}},  // input 1 still holds b
        {nullptr, nullptr, {110, 120}},
    };
    for (const auto& f : frames) {
        if (f.in0) {
            ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 0, f.in0->data()), 0u);
        }
        if (f.in1) {
            ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 1, f.in1->data()), 0u);
        }
        ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
        EXPECT_EQ(s.get(KRA_TENSOR_OUTPUT, 0, 2), f.out);
    }
    // Reading an input back gives what was loaded.
    EXPECT_EQ(s.get(KRA_TENSOR_INPUT, 0, 2), c);
    EXPECT_EQ(s.get(KRA_TENSOR_INPUT, 1, 2), b);
}

TEST(Compute, LoadReadsExactlyTheTensorSize) {
    TempDir dir;
    kt::Session s;
    ASSERT_EQ(s.open(dir, "kra-model 1\ninput 3\noutput 3 copy 0\n"), 0u);
    // Exactly 3 readable bytes: ASan would flag a longer read.
    std::unique_ptr<uint8_t[]> in(new uint8_t[3]{7, 8, 9});
    // The output buffer is also exactly 3 bytes, so an overlong write by kra_get_tensor would be
    // flagged too.
    std::unique_ptr<uint8_t[]> out(new uint8_t[3]{});
    ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 0, in.get()), 0u);
    // This inference passes a timeout of 0 rather than -1 and is still expected to succeed, since
    // the model sets no delay.
    ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, 0), 0u);
    ASSERT_EQ(kra_get_tensor(s.ctx, s.job, KRA_TENSOR_OUTPUT, 0, out.get()), 0u);
    EXPECT_EQ(Bytes(out.get(), out.get() + 3), (Bytes{7, 8, 9}));
}

TEST(Slow, OnlyTheNamedFramesTakeLonger) {
    TempDir dir;
    kt::Session s;
    // Slow lines name 0-based frames of the job. Frame 1 gains 40000 us (40 ms), frame 3 gains
    // 30000 us twice, and frames 0 and 2 gain nothing.
    ASSERT_EQ(s.open(dir, "kra-model 1\noutput 1 iota\nslow 1 40000\nslow 3 30000\nslow 3 30000\n"),
              0u);
    std::vector<double> ms;
    for (int frame = 0; frame < 4; ++frame) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // Lower bounds only: a sleep lasts at least as long as asked.
    EXPECT_GE(ms[1], 40);
    EXPECT_GE(ms[3], 60);  // two lines for one frame add up
    // Comparing with the neighbouring unslowed frames shows the delay lands only on the named
    // frames.
    EXPECT_LT(ms[0], ms[1]);
    EXPECT_LT(ms[2], ms[3]);
}

TEST(Corrupt, OnceIsFlakyAlwaysIsSteady) {
    TempDir dir;
    kt::Session s;
    // Both outputs are four zero bytes, so every corrupted offset shows up as 0xff. The rules are:
    // output 0 in frame 1 at offsets {0,2} once; output 1 in frame 0 at offset 1 always; output 0
    // in frame 2 at offset 3 always and at offset 0 once.
    ASSERT_EQ(s.open(dir,
                     "kra-model 1\n"
                     "output 4 fill 0\n"
                     "output 4 fill 0\n"
                     "corrupt 0 1 2,0,2 once\n"  // duplicate offsets flip once
                     "corrupt 1 0 1 always\n"
                     "corrupt 0 2 3 always\n"
                     "corrupt 0 2 0 once\n"),
              0u);
    const Bytes clean{0, 0, 0, 0};
    struct Fetch {
        uint32_t output;
        Bytes want;
    };
    // Whether to run one inference first, then the fetches in order with the bytes each must
    // return. The order matters because a once rule hits only the first fetch of that output in
    // that frame: in frame 2 the first fetch of output 0 has offsets 0 and 3 flipped, and later
    // fetches only offset 3.
    struct Step {
        bool infer;
        std::vector<Fetch> fetches;
    } steps[] = {
        {false, {{0, clean}, {1, clean}}},  // before any frame nothing is corrupted
        {true, {{1, {0, 0xff, 0, 0}}, {1, {0, 0xff, 0, 0}}, {0, clean}}},               // frame 0
        {true, {{1, clean}, {0, {0xff, 0, 0xff, 0}}, {0, clean}, {0, clean}}},          // frame 1
        {true, {{0, {0xff, 0, 0, 0xff}}, {0, {0, 0, 0, 0xff}}, {0, {0, 0, 0, 0xff}}}},  // frame 2
        {true, {{0, clean}, {1, clean}}},                                               // frame 3
    };
    // step and n only label failure messages.
    int step = 0;
    for (const auto& st : steps) {
        if (st.infer) {
            ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
        }
        int n = 0;
        for (const auto& f : st.fetches) {
            EXPECT_EQ(s.get(KRA_TENSOR_OUTPUT, f.output, 4), f.want)
                << "step " << step << " fetch " << n;
            ++n;
        }
        ++step;
    }
}

TEST(Corrupt, OnceRearmsForEachJob) {
    TempDir dir;
    kt::Session s;
    ASSERT_EQ(s.open(dir, "kra-model 1\noutput 2 fill 0\ncorrupt 0 0 1 once\n"), 0u);
    // A second job on the same graph must see the once corruption again at its own frame 0, so the
    // once state is kept per job.
    uint64_t job2 = 0;
    ASSERT_EQ(kra_create_job(s.ctx, s.graph, &job2, nullptr), 0u);
    for (uint64_t job : {s.job, job2}) {
        ASSERT_EQ(kra_job_infer_sync(s.ctx, job, -1), 0u);
        Bytes b(2);
        ASSERT_EQ(kra_get_tensor(s.ctx, job, KRA_TENSOR_OUTPUT, 0, b.data()), 0u);
        EXPECT_EQ(b, (Bytes{0, 0xff})) << "job " << job;
        ASSERT_EQ(kra_get_tensor(s.ctx, job, KRA_TENSOR_OUTPUT, 0, b.data()), 0u);
        EXPECT_EQ(b, (Bytes{0, 0})) << "job " << job;
    }
    EXPECT_EQ(kra_clean_job(s.ctx, job2), 0u);
}

TEST(Dump, BitsChooseWhichFilesAreWritten) {
    const Bytes in0{1, 2, 3};
    // Bit 0x1 dumps inputs and bit 0x2 dumps outputs. 0x30 and 0xfffffffc (every bit except those
    // two) write nothing, so no other bit turns a dump on.
    struct Case {
        uint32_t opt;
        bool inputs, outputs;
    } cases[] = {
        {0x30, false, false}, {0x0, false, false}, {0x1, true, false},
        {0x2, false, true},   {0x3, true, true},   {0xfffffffc, false, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        kt::Session s;
        // Input 1 has zero bytes, so its dump file must exist but be empty. Output 0 is input 0
        // plus 1, giving {2,3,4}.
        ASSERT_EQ(s.open(dir, "kra-model 1\ninput 3\ninput 0\noutput 3 add 0 1\n"), 0u);
        // The library must copy the text: the caller's buffer changes right after.
        std::string dump_dir = dir.path();
        kra_dump_config_t dump{dump_dir.c_str(), nullptr, nullptr, nullptr};
        ASSERT_EQ(kra_config_job(s.ctx, s.job, c.opt, &dump), 0u);
        // Overwriting the text with 'z' means a library that kept the caller's pointer would dump
        // to a different path and fail the file checks.
        dump_dir.assign(dump_dir.size(), 'z');
        ASSERT_EQ(kra_load_tensor(s.ctx, s.job, 0, in0.data()), 0u);
        ASSERT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
        // Dump files are named kra_job<job id>_in<i>.bin and kra_job<job id>_out<j>.bin inside the
        // dump directory.
        const std::string prefix = dir.file("kra_job" + std::to_string(s.job) + "_");
        EXPECT_EQ(kt::file_exists(prefix + "in0.bin"), c.inputs) << std::hex << c.opt;
        EXPECT_EQ(kt::file_exists(prefix + "in1.bin"), c.inputs) << std::hex << c.opt;
        EXPECT_EQ(kt::file_exists(prefix + "out0.bin"), c.outputs) << std::hex << c.opt;
        if (c.inputs) {
            EXPECT_EQ(kt::read_bytes(prefix + "in0.bin"), in0);
            EXPECT_EQ(kt::read_bytes(prefix + "in1.bin"), Bytes{});
        }
        if (c.outputs) {
            EXPECT_EQ(kt::read_bytes(prefix + "out0.bin"), (Bytes{2, 3, 4}));
        }
    }
}

TEST(Dump, UnwritableDirectoryFailsTheInference) {
    TempDir dir;
    kt::Session s;
    ASSERT_EQ(s.open(dir, "kra-model 1\noutput 1 iota\n"), 0u);
    // A directory two levels below the temporary one that is never created.
    const std::string missing = dir.file("no/such/dir");
    kra_dump_config_t dump{missing.c_str(), nullptr, nullptr, nullptr};
    // Configuring succeeds; the missing directory only surfaces when inference tries to write
    // out0, since 0x2 dumps outputs only.
    ASSERT_EQ(kra_config_job(s.ctx, s.job, 0x2, &dump), 0u);
    EXPECT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), kra::kDumpWrite);
    // The first job of a fresh session is expected to get id 1, so the path names kra_job1.
    EXPECT_EQ(kt::error_text(kra::kDumpWrite), "kra_job_infer_sync: cannot write " + missing +
                                                   "/kra_job1_out0.bin: No such file or directory");
    // Switching dumps off makes the job usable again.
    ASSERT_EQ(kra_config_job(s.ctx, s.job, 0x30, nullptr), 0u);
    EXPECT_EQ(kra_job_infer_sync(s.ctx, s.job, -1), 0u);
}

TEST(Golden, AgreesWithTheLibrary) {
    TempDir dir;
    // The added rule flips byte 1 of output 0 in frame 0 when the library fetches it; the golden
    // tool must not apply it.
    const std::string model = dir.write("model.txt", ops_model() + "corrupt 0 0 1 always\n");
    // Input 0 from a short file (zero padded), input 1 from a long one (truncated), input 2 is
    // empty.
    const Bytes file0{9, 8}, file1{1, 2, 3, 4, 5, 6};
    kt::write_bytes(dir.file("in0.bin"), file0);
    kt::write_bytes(dir.file("in1.bin"), file1);
    kt::write_bytes(dir.file("in3.bin"), kIn3);
    // The golden tool writes one file per output, named prefix + output index + ".bin".
    const std::string prefix = dir.file("golden_");
    // One input file per model input, in order. in0.bin is reused for input 2, whose size is 0, so
    // none of its bytes count.
    const kt::ChildResult r =
        kt::run_program({KRA_GOLDEN_PATH, model, prefix, dir.file("in0.bin"), dir.file("in1.bin"),
                         dir.file("in0.bin"), dir.file("in3.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.out;

    kra_ctx_handle_t ctx = nullptr;
    uint64_t graph = 0, job = 0;
    ASSERT_EQ(kra_init_context(&ctx, 0), 0u);
    ASSERT_EQ(kra_load_graph(ctx, model.c_str(), &graph, nullptr), 0u);
    ASSERT_EQ(kra_create_job(ctx, graph, &job, nullptr), 0u);
    // The library side repeats the golden tool's file handling by hand: {9,8} zero padded to 4
    // bytes, and the first 3 bytes of file1.
    const Bytes in0{9, 8, 0, 0}, in1{1, 2, 3};
    ASSERT_EQ(kra_load_tensor(ctx, job, 0, in0.data()), 0u);
    ASSERT_EQ(kra_load_tensor(ctx, job, 1, in1.data()), 0u);
    // Input 2 is not loaded because it has no bytes.
    ASSERT_EQ(kra_load_tensor(ctx, job, 3, kIn3.data()), 0u);
    ASSERT_EQ(kra_job_infer_sync(ctx, job, -1), 0u);
    for (uint32_t j = 0; j < std::size(kOps); ++j) {
        Bytes lib(kOps[j].size);
        ASSERT_EQ(kra_get_tensor(ctx, job, KRA_TENSOR_OUTPUT, j, lib.data()), 0u);
        // The always rule turns byte 1 of output 0 into its complement, so XOR with 0xff gives
        // back the byte the golden tool wrote.
        if (j == 0)
            lib[1] ^= 0xff;  // golden files are the uncorrupted truth
        EXPECT_EQ(kt::read_bytes(prefix + std::to_string(j) + ".bin"), lib) << kOps[j].line;
    }
    EXPECT_EQ(kra_deinit_context(ctx), 0u);
}

TEST(Golden, ReportsBadUsageAndBadModels) {
    TempDir dir;
    const std::string good = dir.write("good.txt", "kra-model 1\ninput 2\noutput 2 copy 0\n");
    const std::string bad = dir.write("bad.txt", "kra-model 1\noutput 2 nope\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{}, 2, "usage: kra_golden"},
        {{good}, 2, "usage: kra_golden"},
        {{bad, dir.file("g")}, 1, bad + ":2: unknown op 'nope'"},
        {{good, dir.file("g"), dir.file("missing.bin")},
         1,
         dir.file("missing.bin") + ": No such file"},
        {{good, dir.file("g"), good, good},
         2,
         "2 input file(s) given but the model has 1 input(s)"},
        {{"--info", good}, 0, "input 0 2\noutput 0 2\n"},
        {{good, dir.file("no/dir/g")}, 1, "cannot write " + dir.file("no/dir/g") + "0.bin"},
    };
    for (const auto& c : cases) {
        // argv[0] is the tool's path, followed by the case's arguments.
        std::vector<std::string> argv{KRA_GOLDEN_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const kt::ChildResult r = kt::run_program(argv);
        EXPECT_EQ(r.exit_code, c.code) << r.out;
        // The output only has to contain the expected text, not equal it.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
}

}  // namespace

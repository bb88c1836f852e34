// Behaviour that depends on per-process state: call counts for fault injection,
// the KRA_STANDIN_FAULTS and KRA_STANDIN_TRACE variables. Each runs in a child.
#include "status.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using kt::TempDir;

void show(const char* label, kra_status_t st) {
    const char* text = nullptr;
    kra_get_error_message(nullptr, st, &text);
    std::printf("%s 0x%x %s\n", label, st, text ? text : "<none>");
}

// Prints label, hex status and each byte in two-digit hex on one line.
void show_bytes(const char* label, kra_status_t st, const kt::Bytes& b) {
    std::printf("%s 0x%x", label, st);
    for (uint8_t v : b)
        std::printf(" %02x", v);
    std::printf("\n");
}

// args: model path
KRA_SCENARIO(lifecycle) {
    // Every call here maps to one expected trace line, and the repeated calls line up with the
    // call numbers in the model's fault lines.
    kra_ctx_handle_t ctx = nullptr;
    uint64_t graph = 0, job1 = 0, job2 = 0;
    kra_driver_version_t ver{};
    kra_init_context(&ctx, 0);
    // Command 0x110 in the trace is this driver-version call.
    kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &ver);
    kra_load_graph(ctx, args.at(0).c_str(), &graph, nullptr);
    kra_build_version_t build{graph, 0, 0};
    // The first build-version call is hit by the "kra_ioctl@0x100 1" fault; show's error lookup
    // adds its own trace line with ctx=null.
    show("build", kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build));
    // Call 2 of the same command is not faulted, so this returns the model's build value 0x2a.
    kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build);
    kra_job_settings_t settings{};
    kra_job_params_t params{&settings};
    kra_create_job(ctx, graph, &job1, &params);
    uint64_t untouched = 555;
    // The second create is faulted; untouched stays 555, showing a failed create leaves its
    // out-parameter alone.
    show("create", kra_create_job(ctx, graph, &untouched, &params));
    std::printf("untouched %llu\n", static_cast<unsigned long long>(untouched));
    // Call 3 succeeds and gets job 2, since the injected call handed out no id.
    kra_create_job(ctx, graph, &job2, &params);
    const char* text = nullptr;
    // Traced with ctx=1 and result 0 even though 0xdead is not a status the library defines.
    kra_get_error_message(ctx, 0xdead, &text);
    const uint8_t in[4] = {1, 2, 3, 4};
    // Only the third load is faulted, and show runs only on failure, so one error lookup follows
    // it in the trace.
    for (int i = 0; i < 3; ++i) {
        if (kra_status_t st = kra_load_tensor(ctx, job1, 0, in))
            show("load", st);
    }
    // Frame 0 succeeds, the faulted second call advances no frame, and the third call runs frame
    // 1.
    kra_job_infer_sync(ctx, job1, -1);
    show("infer", kra_job_infer_sync(ctx, job1, -1));
    kra_job_infer_sync(ctx, job1, 100);
    uint8_t out[4];
    kra_get_tensor(ctx, job1, KRA_TENSOR_OUTPUT, 0, out);
    // The space and percent sign show up escaped as %20 and %25 in the trace line.
    const char dir[] = "/no where/100%";
    kra_dump_config_t dump{dir, nullptr, nullptr, nullptr};
    // Expected to return 0 even though this directory does not exist.
    kra_config_job(ctx, job1, 0x30, &dump);
    kra_clean_job(ctx, job2);
    kra_clean_job(ctx, job1);
    kra_unload_graph(ctx, graph);
    kra_deinit_context(ctx);
    // Deinit on an already released context is traced with 0x1004.
    kra_deinit_context(ctx);
}

// Runs the lifecycle scenario in two child processes sharing one trace file, checking stdout and
// the accumulated trace.
TEST(Trace, LinesForAFullLifecycleWithInjectedFaults) {
    TempDir dir;
    const std::string model = dir.write("model.txt",
                                        "kra-model 1\n"
                                        "build_version 0x2a\n"
                                        "input 4\n"
                                        "output 4 copy 0\n"
                                        "fault kra_create_job 2 0xdead\n"
                                        "fault kra_ioctl@0x100 1 0x2001\n"
                                        "fault kra_load_tensor 3 0x1003\n"
                                        "fault kra_job_infer_sync 2 0x77\n"
                                        "fault kra_unload_graph 1000 0x5\n");
    // Path passed through KRA_STANDIN_TRACE; the scenario appends to it.
    const std::string trace = dir.file("trace.txt");
    const std::vector<std::string> want_trace = {
        "kra_init_context flags=0 -> 0 ctx=1",
        "kra_ioctl ctx=1 target=1 cmd=0x110 -> 0 umd=standin-umd kmd=standin-kmd",
        "kra_load_graph ctx=1 file=" + model + " -> 0 graph=1",
        "kra_ioctl ctx=1 target=1 cmd=0x100 graph=1 -> 0x2001 injected=1",
        "kra_get_error_message ctx=null status=0x2001 -> 0",
        "kra_ioctl ctx=1 target=1 cmd=0x100 graph=1 -> 0 build=0x2a",
        "kra_create_job ctx=1 graph=1 -> 0 job=1",
        "kra_create_job ctx=1 graph=1 -> 0xdead injected=1",
        "kra_get_error_message ctx=null status=0xdead -> 0",
        "kra_create_job ctx=1 graph=1 -> 0 job=2",
        "kra_get_error_message ctx=1 status=0xdead -> 0",
        "kra_load_tensor ctx=1 job=1 index=0 -> 0",
        "kra_load_tensor ctx=1 job=1 index=0 -> 0",
        "kra_load_tensor ctx=1 job=1 index=0 -> 0x1003 injected=1",
        "kra_get_error_message ctx=null status=0x1003 -> 0",
        "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0 frame=0",
        "kra_job_infer_sync ctx=1 job=1 timeout=-1 -> 0x77 injected=1",
        "kra_get_error_message ctx=null status=0x77 -> 0",
        "kra_job_infer_sync ctx=1 job=1 timeout=100 -> 0 frame=1",
        "kra_get_tensor ctx=1 job=1 kind=1 index=0 -> 0",
        "kra_config_job ctx=1 job=1 dump_opt=0x30 dump_dir=/no%20where/100%25 -> 0",
        "kra_clean_job ctx=1 job=2 -> 0",
        "kra_clean_job ctx=1 job=1 -> 0",
        "kra_unload_graph ctx=1 graph=1 -> 0",
        "kra_deinit_context ctx=1 -> 0",
        "kra_deinit_context ctx=1 -> 0x1004",
    };
    const std::string want_out =
        "build 0x2001 injected fault 0x2001 in kra_ioctl@0x100 (call 1)\n"
        "create 0xdead injected fault 0xdead in kra_create_job (call 2)\n"
        "untouched 555\n"
        "load 0x1003 injected fault 0x1003 in kra_load_tensor (call 3)\n"
        "infer 0x77 injected fault 0x77 in kra_job_infer_sync (call 2)\n";

    // Two processes append to one trace file.
    for (int run = 1; run <= 2; ++run) {
        // Call counters start over in each child, so both runs print the same stdout while the
        // trace file grows.
        const kt::ChildResult r =
            kt::run_scenario("lifecycle", {model}, {{"KRA_STANDIN_TRACE", trace}});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, want_out);
        std::vector<std::string> want;
        for (int i = 0; i < run; ++i)
            want.insert(want.end(), want_trace.begin(), want_trace.end());
        // After run N the file must hold exactly N copies of the expected lines, in order.
        EXPECT_EQ(kt::lines(kt::read_text(trace)), want);
    }
}

// args: model path
KRA_SCENARIO(env_faults) {
    // Drives init, ioctl, load and fetch calls so the KRA_STANDIN_FAULTS file can be checked.
    kra_ctx_handle_t ctx = nullptr;
    show("init", kra_init_context(&ctx, 0));
    // The fault names init call 1 only, so this second init succeeds.
    show("init", kra_init_context(&ctx, 0));
    kra_driver_version_t ver{};
    show("version", kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &ver));
    kra_build_version_t build{1, 0, 0};
    // Graph 1 is not loaded yet, so this fails with 0x1005 rather than being faulted.
    show("build", kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_BUILD_VERSION, &build));
    // This is the second 0x110 call, so it gets the injected 0x42; the build call in between used
    // a different command.
    show("version", kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &ver));
    uint64_t graph = 0, job = 0;
    show("load", kra_load_graph(ctx, args.at(0).c_str(), &graph, nullptr));
    kra_create_job(ctx, graph, &job, nullptr);
    // Two frames fetched twice each; the file's corrupt line targets frame 1 of output 0.
    for (int frame = 0; frame < 2; ++frame) {
        kra_job_infer_sync(ctx, job, -1);
        for (int fetch = 0; fetch < 2; ++fetch) {
            kt::Bytes b(4);
            show_bytes("get", kra_get_tensor(ctx, job, KRA_TENSOR_OUTPUT, 0, b.data()), b);
        }
    }
    kra_deinit_context(ctx);
}

// A fault file needs no magic line, its corrupt lines apply to every loaded graph, and corrupt
// lines naming a missing output or offset are skipped instead of failing.
TEST(FaultFile, InjectsIntoCallsBeforeAnyModelAndCorruptsEveryGraph) {
    TempDir dir;
    const std::string faults =
        dir.write("faults.txt",
                  "# no magic line in this file\n"
                  "fault kra_init_context 1 0x7777\n"
                  "fault kra_ioctl@0x110 2 0x42   # 2nd driver-version call\n"
                  "corrupt 0 1 0,2 always\n"
                  "corrupt 5 0 0 once    # no output 5 here: ignored\n"
                  "corrupt 0 0 100 once  # beyond the output: ignored\n");
    // One 4-byte output filled with 0, so the expected ff bytes in frame 1 come only from the
    // corrupt line.
    const std::string model = dir.write("model.txt", "kra-model 1\noutput 4 fill 0\n");
    const kt::ChildResult r =
        kt::run_scenario("env_faults", {model}, {{"KRA_STANDIN_FAULTS", faults}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Both frame 1 fetches read ff at offsets 0 and 2, since the corrupt line uses mode always.
    EXPECT_EQ(r.out,
              "init 0x7777 injected fault 0x7777 in kra_init_context (call 1)\n"
              "init 0x0 success\n"
              "version 0x0 success\n"
              "build 0x1005 kra_ioctl: context 1 has no graph 1\n"
              "version 0x42 injected fault 0x42 in kra_ioctl@0x110 (call 2)\n"
              "load 0x0 success\n"
              "get 0x0 00 00 00 00\n"
              "get 0x0 00 00 00 00\n"
              "get 0x0 ff 00 ff 00\n"
              "get 0x0 ff 00 ff 00\n");
}

// Prints the results of one init and one deinit, used to check a fault file that cannot be used.
KRA_SCENARIO(init_only) {
    kra_ctx_handle_t ctx = nullptr;
    show("init", kra_init_context(&ctx, 0));
    show("deinit", kra_deinit_context(ctx));
}

// A fault file that fails to parse, or does not exist, makes every call fail with 0x2003 and
// "KRA_STANDIN_FAULTS: path" plus line and reason; even a valid first line does not help when a
// later line is bad.
TEST(FaultFile, UnusableFileFailsEveryCallWithItsReason) {
    TempDir dir;
    struct Case {
        std::string content;
        bool create;
        std::string reason;
    } cases[] = {
        {"fault kra_init_context 1 5\nfault kra_nope 1 5\n", true,
         ":2: unknown function 'kra_nope'"},
        {"kra-model 1\n", true,
         ":1: only 'fault', 'corrupt', 'umd_version' and 'kmd_version' lines are allowed here, got "
         "'kra-model'"},
        {"kmd_version 6.1\numd_version 0123456789abcdef\n", true,
         ":2: umd_version text '0123456789abcdef' is longer than 15 characters"},
        {"umd_version 2.0\nkmd_version 6.1\numd_version 2.1\n", true,
         ":3: duplicate 'umd_version'"},
        {"", false, ": No such file or directory"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file name, faults0.txt, faults1.txt and so on.
        const std::string path = dir.file("faults" + std::to_string(n++) + ".txt");
        if (c.create)
            dir.write(path.substr(dir.path().size() + 1), c.content);
        const kt::ChildResult r = kt::run_scenario("init_only", {}, {{"KRA_STANDIN_FAULTS", path}});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const std::string text = "0x2003 KRA_STANDIN_FAULTS: " + path + c.reason + "\n";
        // Init and the following deinit on the null handle report the same status and text.
        EXPECT_EQ(r.out, "init " + text + "deinit " + text);
    }
}

// Prints the driver-version ioctl status with both texts; %.16s keeps printf from reading past 16
// bytes of each field.
void show_versions(const char* label, kra_ctx_handle_t ctx) {
    kra_driver_version_t v{};
    const kra_status_t st =
        kra_ioctl(ctx, KRA_IOCTL_TARGET_DEVICE, KRA_IOCTL_GET_DRIVER_VERSION, &v);
    std::printf("%s 0x%x %.16s %.16s\n", label, st, v.umd_version, v.kmd_version);
}

// args: model path
KRA_SCENARIO(driver_versions) {
    // Reads the driver versions before a load, while the graph is loaded, and after it is
    // unloaded.
    kra_ctx_handle_t ctx = nullptr;
    kra_init_context(&ctx, 0);
    show_versions("before", ctx);
    uint64_t graph = 0;
    show("load", kra_load_graph(ctx, args.at(0).c_str(), &graph, nullptr));
    show_versions("loaded", ctx);
    kra_unload_graph(ctx, graph);
    show_versions("unloaded", ctx);
    kra_deinit_context(ctx);
}

struct VersionCase {
    const char* name;
    // Lines written to a fault file and passed through KRA_STANDIN_FAULTS.
    const char* faults;  // null: no KRA_STANDIN_FAULTS
    // Lines inserted between the magic line and "input 4" in the model.
    const char* model_lines;
    // The exact stdout the driver_versions scenario must print.
    const char* want;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverVersionTest : public ::testing::TestWithParam<VersionCase> {};

// Builds the model, and a fault file when the case has one, runs driver_versions in a child and
// compares its stdout.
TEST_P(DriverVersionTest, FaultFileGivesThemBeforeLoadAndModelLinesWin) {
    const VersionCase& c = GetParam();
    TempDir dir;
    const std::string model =
        dir.write("model.txt", std::string("kra-model 1\n") + c.model_lines + "input 4\n");
    std::vector<std::pair<std::string, std::string>> env;
    // The variable is set only when the case supplies fault file text.
    if (c.faults)
        env.emplace_back("KRA_STANDIN_FAULTS", dir.write("faults.txt", c.faults));
    const kt::ChildResult r = kt::run_scenario("driver_versions", {model}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, c.want);
}

// Model version lines show only while their graph is loaded, fault file versions hold from the
// start, a model line overrides per field, umd from the model while kmd stays from the fault file,
// and a 15-character text is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverVersionTest,
    ::testing::Values(
        VersionCase{"BuiltInDefaults", nullptr, "",
                    "before 0x0 standin-umd standin-kmd\nload 0x0 success\n"
                    "loaded 0x0 standin-umd standin-kmd\nunloaded 0x0 standin-umd standin-kmd\n"},
        VersionCase{"ModelLinesShowOnlyOnceLoaded", nullptr,
                    "umd_version 1.4.2\nkmd_version 5.10.0\n",
                    "before 0x0 standin-umd standin-kmd\nload 0x0 success\n"
                    "loaded 0x0 1.4.2 5.10.0\nunloaded 0x0 standin-umd standin-kmd\n"},
        VersionCase{"FaultFileBeforeAndForModelWithoutLines",
                    "# the driver\numd_version 2.0.1\nkmd_version 6.1.0-board\n", "",
                    "before 0x0 2.0.1 6.1.0-board\nload 0x0 success\n"
                    "loaded 0x0 2.0.1 6.1.0-board\nunloaded 0x0 2.0.1 6.1.0-board\n"},
        VersionCase{"ModelLineWinsOverFaultFileOneByOne", "umd_version 2.0.1\nkmd_version 6.1.0\n",
                    "umd_version 1.4.2\n",
                    "before 0x0 2.0.1 6.1.0\nload 0x0 success\n"
                    "loaded 0x0 1.4.2 6.1.0\nunloaded 0x0 2.0.1 6.1.0\n"},
        VersionCase{
            "FifteenCharactersFromFaultFile", "kmd_version 123456789abcdef\n", "",
            "before 0x0 standin-umd 123456789abcdef\nload 0x0 success\n"
            "loaded 0x0 standin-umd 123456789abcdef\nunloaded 0x0 standin-umd 123456789abcdef\n"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

}  // namespace

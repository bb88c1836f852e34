// The kra_diff program itself: exit statuses, error lines, the report's
// text and JSON, --dir, and a pair larger than memory.
#include "diff_test_support.h"
#include "e2e_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace {

using kra_diff_test::text_of;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

// Runs the built binary with the scratch folder as working directory, so the relative file names
// in the tests resolve there.
kra_e2e::RunResult run_kra_diff(const std::vector<std::string>& args, const std::string& cwd) {
    return kra_e2e::run_program(KRA_DIFF_BIN, args, cwd);
}

// One command line and the exact result it must produce.
struct ExitCase {
    std::string label;
    std::string dump;  // file contents; "<dir>" makes a folder, "<none>" nothing
    std::string golden;
    std::vector<std::string> options;
    int status;
    // Compared whole, so each error line must match character for character, trailing newline
    // included.
    std::string err;  // the whole standard error
};

std::ostream& operator<<(std::ostream& os, const ExitCase& c) {
    return os << c.label;
}

class ExitStatus : public testing::TestWithParam<ExitCase> {};

void make(const ScratchDir& dir, const std::string& name, const std::string& contents) {
    if (contents == "<dir>") {
        ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0755), 0);
    } else if (contents != "<none>") {
        write_file(dir.file(name), contents);
    }
}

TEST_P(ExitStatus, StatusAndErrorLine) {
    const ExitCase& c = GetParam();
    ScratchDir dir;
    make(dir, "d.bin", c.dump);
    make(dir, "g.bin", c.golden);
    // Dump first, then golden, then the case's options.
    std::vector<std::string> args = {"d.bin", "g.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const kra_e2e::RunResult run = run_kra_diff(args, dir.path());
    EXPECT_EQ(run.exit_status, c.status) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    // Status 2 prints no report. For 0 and 1 the report holds a verdict line, PASS or FAIL; the
    // search includes the newline before it, so it must be a line of its own.
    if (c.status == 2) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_NE(run.out.find(c.status == 0 ? "\nverdict: PASS\n" : "\nverdict: FAIL\n"),
                  std::string::npos)
            << run.out;
    }
}

// The default type is u8. So 'd' against 'e' differs by 1, which --atol 1 accepts. Six bytes are
// not a whole number of 4-byte f32 elements. Sixteen f32 bytes hold 4 elements, against the 6 that
// shape 2,3 asks for. Two empty files pass unless a shape asks for elements.
INSTANTIATE_TEST_SUITE_P(
    Files, ExitStatus,
    testing::Values(
        ExitCase{"equal_bytes", "abcd", "abcd", {}, 0, ""},
        ExitCase{"one_byte_differs", "abcd", "abce", {}, 1, ""},
        ExitCase{"within_tolerance", "abcd", "abce", {"--atol", "1"}, 0, ""},
        ExitCase{"empty_pair", "", "", {}, 0, ""},
        ExitCase{"sizes_differ",
                 "abcd",
                 "abcde",
                 {},
                 2,
                 "kra_diff: sizes differ: d.bin is 4 bytes, g.bin is 5 bytes\n"},
        ExitCase{"empty_against_data",
                 "",
                 "a",
                 {},
                 2,
                 "kra_diff: sizes differ: d.bin is 0 bytes, g.bin is 1 bytes\n"},
        ExitCase{"missing_dump",
                 "<none>",
                 "abcd",
                 {},
                 2,
                 "kra_diff: cannot open d.bin: No such file or directory\n"},
        ExitCase{"missing_golden",
                 "abcd",
                 "<none>",
                 {},
                 2,
                 "kra_diff: cannot open g.bin: No such file or directory\n"},
        ExitCase{
            "golden_is_a_folder", "abcd", "<dir>", {}, 2, "kra_diff: g.bin: not a regular file\n"},
        ExitCase{"not_whole_elements",
                 "abcdef",
                 "abcdef",
                 {"--dtype", "f32"},
                 2,
                 "kra_diff: d.bin: 6 bytes is not a whole number of f32 elements (4 bytes each)\n"},
        ExitCase{"shape_does_not_match",
                 std::string(16, 'a'),
                 std::string(16, 'a'),
                 {"--dtype", "f32", "--shape", "2,3"},
                 2,
                 "kra_diff: d.bin: 16 bytes hold 4 f32 elements, --shape 2,3 has 6\n"},
        ExitCase{"empty_pair_with_shape",
                 "",
                 "",
                 {"--shape", "1"},
                 2,
                 "kra_diff: d.bin: 0 bytes hold 0 u8 elements, --shape 1 has 1\n"},
        ExitCase{"usage_error",
                 "abcd",
                 "abcd",
                 {"--dtype", "f8"},
                 2,
                 "kra_diff: --dtype: 'f8' is not one of u8 i8 u16 i16 u32 i32 f16 bf16 f32\n"}),
    [](const testing::TestParamInfo<ExitCase>& info) { return info.param.label; });

// The comparison is done and reported; only the JSON file is missing.
TEST(Report, UnwritableJsonIsAnError) {
    ScratchDir dir;
    write_file(dir.file("d.bin"), "abcd");
    write_file(dir.file("g.bin"), "abcd");
    const kra_e2e::RunResult run =
        run_kra_diff({"d.bin", "g.bin", "--json", "missing/r.json"}, dir.path());
    // The report was printed with PASS, yet the failed JSON write alone makes the status 2.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "kra_diff: --json: cannot write missing/r.json: No such file or directory\n");
    EXPECT_NE(run.out.find("\nverdict: PASS\n"), std::string::npos) << run.out;
}

// The text report is read by scripts: every line, exactly.
TEST(Report, TextFormat) {
    // Absolute errors are 0, 0.5, 0, 0, 0 and 4. The 0.5 sits on --atol 0.5 and counts as unequal
    // but not as a mismatch. Mean 4.5/6 = 0.75; rmse √(16.25/6) = 1.6457; relative error 4/2 = 2;
    // cosine 68/(√91·√61.25) ≈ 0.9108; snr 10·log10(61.25/16.25) ≈ 5.7625 dB. Index 5 in shape 2,3
    // is [1,2]. Only the two nonzero errors are listed although --top allows 3.
    ScratchDir dir;
    write_file(dir.file("d.bin"), text_of(std::vector<float>{1, 2, 3, 4, 5, 6}));
    write_file(dir.file("g.bin"), text_of(std::vector<float>{1, 2.5f, 3, 4, 5, 2}));
    const kra_e2e::RunResult run = run_kra_diff(
        {"d.bin", "g.bin", "--dtype", "f32", "--shape", "2,3", "--atol", "0.5", "--top", "3"},
        dir.path());
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.out,
              "dump: d.bin\n"
              "golden: g.bin\n"
              "dtype: f32\n"
              "elements: 6\n"
              "shape: 2,3\n"
              "tolerance: atol 0.5 rtol 0 nan-equal no\n"
              "mismatches: 1 of 6 (16.6667%)\n"
              "unequal: 2 of 6 (33.3333%)\n"
              "non-finite: 0\n"
              "first mismatch: index 5 [1,2] dump 6 golden 2 abs error 4\n"
              "max abs error: 4 at index 5 [1,2] dump 6 golden 2\n"
              "max rel error: 2 at index 5 [1,2] dump 6 golden 2\n"
              "mean abs error: 0.75\n"
              "rmse: 1.6457\n"
              "cosine similarity: 0.910825\n"
              "snr: 5.76253 dB\n"
              "worst: 2\n"
              "  index 5 [1,2] dump 6 golden 2 abs error 4\n"
              "  index 1 [0,1] dump 2 golden 2.5 abs error 0.5\n"
              "histogram of abs error:\n"
              "  0 4\n"
              "  (0,1e-06] 0\n"
              "  (1e-06,1e-05] 0\n"
              "  (1e-05,0.0001] 0\n"
              "  (0.0001,0.001] 0\n"
              "  (0.001,0.01] 0\n"
              "  (0.01,0.1] 0\n"
              "  (0.1,1] 1\n"
              "  (1,10] 1\n"
              "  (10,100] 0\n"
              "  (100,1000] 0\n"
              "  (1000,inf) 0\n"
              "verdict: FAIL\n");
    // A FAIL with status 1 still writes nothing to standard error.
    EXPECT_EQ(run.err, "");
}

// Dump 1, NaN, 3, 7 against golden 1, 2, 3, 4: index 1 is NaN and index 3 is off by 3, so there
// are 2 mismatches.
TEST(Report, JsonHoldsTheSameFigures) {
    ScratchDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    write_file(dir.file("d.bin"), text_of(std::vector<float>{1, nan, 3, 7}));
    write_file(dir.file("g.bin"), text_of(std::vector<float>{1, 2, 3, 4}));
    const kra_e2e::RunResult run = run_kra_diff({"d.bin", "g.bin", "--dtype", "f32", "--shape",
                                                 "1,2,1,2", "--layout", "nchw", "--json", "r.json"},
                                                dir.path());
    ASSERT_EQ(run.exit_status, 1) << run.err;
    const nlohmann::json json =
        nlohmann::json::parse(kra_test_support::read_file(dir.file("r.json")));
    // The top-level status follows the worst pair; with one pair it equals that pair's status.
    EXPECT_EQ(json["status"], 1);
    ASSERT_EQ(json["pairs"].size(), 1u);
    const nlohmann::json& pair = json["pairs"][0];
    EXPECT_EQ(pair["dump"], "d.bin");
    EXPECT_EQ(pair["status"], 1);
    EXPECT_EQ(pair["dtype"], "f32");
    EXPECT_EQ(pair["elements"], 4);
    EXPECT_EQ(pair["shape"], nlohmann::json({1, 2, 1, 2}));
    EXPECT_EQ(pair["layout"], "nchw");
    EXPECT_EQ(pair["mismatches"], 2);
    EXPECT_EQ(pair["non_finite"], 1);
    EXPECT_EQ(pair["first_mismatch"]["index"], 1);
    // In nchw with shape 1,2,1,2, index 1 is [0,0,0,1] and index 3 is [0,1,0,1].
    EXPECT_EQ(pair["first_mismatch"]["coords"], nlohmann::json({0, 0, 0, 1}));
    // JSON has no NaN literal, so NaN values appear as the string "nan".
    EXPECT_EQ(pair["first_mismatch"]["dump"], "nan");
    EXPECT_EQ(pair["first_mismatch"]["abs_error"], "nan");
    // The NaN is left out of the maximum, so it is 3, at index 3. The mean over the three finite
    // pairs is (0+0+3)/3 = 1.
    EXPECT_EQ(pair["max_abs_error"], 3.0);
    EXPECT_EQ(pair["max_abs_element"]["index"], 3);
    EXPECT_EQ(pair["max_abs_element"]["coords"], nlohmann::json({0, 1, 0, 1}));
    EXPECT_EQ(pair["mean_abs_error"], 1.0);  // over the finite pairs
    ASSERT_EQ(pair["worst"].size(), 2u);
    EXPECT_EQ(pair["worst"][0]["index"], 1);  // NaN first
    EXPECT_EQ(pair["worst"][1]["golden"], 4.0);
    // Twelve bins, the last open to "inf". The zero bin counts indexes 0 and 2.
    ASSERT_EQ(pair["histogram"].size(), 12u);
    EXPECT_EQ(pair["histogram"][11]["to"], "inf");
    EXPECT_EQ(pair["histogram"][0]["count"], 2);
    EXPECT_EQ(pair["pass"], false);
    // The text report says the same.
    EXPECT_NE(run.out.find("first mismatch: index 1 [0,0,0,1] dump nan golden 2 abs error nan\n"),
              std::string::npos)
        << run.out;
    // With --layout given, the text report adds the layout in parentheses after the shape.
    EXPECT_NE(run.out.find("shape: 1,2,1,2 (nchw)\n"), std::string::npos);
}

// With --dir, dump i is out/Output_1round_dump_<i>.bin, paired with the i-th name in the
// comma-separated --golden list.
TEST(DumpDir, EveryOutputAgainstItsGolden) {
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    write_file(dir.file("out/Output_1round_dump_0.bin"), "same");
    write_file(dir.file("out/Output_1round_dump_1.bin"), "diff");
    write_file(dir.file("gt0.bin"), "same");
    // "diff" against "Diff" differs only at byte 0, hence first_mismatch index 0.
    write_file(dir.file("gt1.bin"), "Diff");
    write_file(dir.file("gt2.bin"), "none");
    const kra_e2e::RunResult two = run_kra_diff(
        {"--dir", "out", "--golden", "gt0.bin,gt1.bin", "--json", "r.json"}, dir.path());
    EXPECT_EQ(two.exit_status, 1) << two.err;
    // rfind(prefix, 0) == 0 is a starts-with test. Each section opens with "output: <i>".
    EXPECT_EQ(two.out.rfind("output: 0\ndump: out/Output_1round_dump_0.bin\ngolden: gt0.bin\n", 0),
              0u)
        << two.out;
    // A blank line separates one pair's verdict from the next pair's header.
    EXPECT_NE(two.out.find("verdict: PASS\n\noutput: 1\ndump: out/Output_1round_dump_1.bin\n"),
              std::string::npos);
    const nlohmann::json json =
        nlohmann::json::parse(kra_test_support::read_file(dir.file("r.json")));
    EXPECT_EQ(json["status"], 1);
    ASSERT_EQ(json["pairs"].size(), 2u);
    EXPECT_EQ(json["pairs"][0]["status"], 0);
    EXPECT_EQ(json["pairs"][1]["first_mismatch"]["index"], 0);

    // There is no dump 2 for the third golden. The run ends with status 2, yet its section header
    // and an error line still go to standard output.
    const kra_e2e::RunResult three =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin,gt1.bin,gt2.bin"}, dir.path());
    EXPECT_EQ(three.exit_status, 2);
    EXPECT_EQ(three.err,
              "kra_diff: cannot open out/Output_1round_dump_2.bin: No such file or directory\n");
    EXPECT_NE(
        three.out.find(
            "output: 2\ndump: out/Output_1round_dump_2.bin\ngolden: gt2.bin\nerror: cannot open "),
        std::string::npos)
        << three.out;
}

// A folder with kept files of failed frames: the first kept frame by
// default, another with --frame, and the report says which.
TEST(DumpDir, KeptFramesBeforeTheLastFramesDumps) {
    // Kept files are named Failed_frame<N>_dump_<i>.bin.
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    write_file(dir.file("out/Output_1round_dump_0.bin"), "same");
    write_file(dir.file("out/Failed_frame12_dump_0.bin"), "bad1");
    // Frame 7 is chosen over frame 12, so frames are ordered by number; as text, "frame12" would
    // sort first.
    write_file(dir.file("out/Failed_frame7_dump_0.bin"), "bad2");
    // Neither of these two names follows the pattern. The run still picks frame 7, not the lower
    // frame 3, so they are not taken as kept frames.
    write_file(dir.file("out/Failed_frame7_dump_x.bin"), "same");
    write_file(dir.file("out/Failed_frame3.bin"), "same");
    write_file(dir.file("gt0.bin"), "same");

    const kra_e2e::RunResult first =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin", "--json", "r.json"}, dir.path());
    EXPECT_EQ(first.exit_status, 1) << first.err;
    EXPECT_EQ(
        first.out.rfind(
            "frame: 7 (the kept outputs of a failed frame)\ndump: out/Failed_frame7_dump_0.bin\n",
            0),
        0u)
        << first.out;
    EXPECT_EQ(nlohmann::json::parse(kra_test_support::read_file(dir.file("r.json")))["kept_frame"],
              7);

    const kra_e2e::RunResult chosen =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin", "--frame", "12"}, dir.path());
    EXPECT_EQ(chosen.exit_status, 1);
    EXPECT_NE(chosen.out.find("dump: out/Failed_frame12_dump_0.bin\n"), std::string::npos)
        << chosen.out;

    const kra_e2e::RunResult missing =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin", "--frame", "5"}, dir.path());
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err,
              "kra_diff: cannot open out/Failed_frame5_dump_0.bin: No such file or directory\n");

    // A frame that is not a number is a usage error.
    const kra_e2e::RunResult bad =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin", "--frame", "x1"}, dir.path());
    EXPECT_EQ(bad.exit_status, 2);
    const kra_e2e::RunResult lone = run_kra_diff({"d.bin", "g.bin", "--frame", "1"}, dir.path());
    EXPECT_EQ(lone.exit_status, 2);
    EXPECT_NE(lone.err.find("--frame goes with --dir"), std::string::npos) << lone.err;

    // Without the two kept dump_0 files, the run falls back to the Output_1round dumps and passes,
    // even though the two unmatched Failed_frame files are still there.
    ASSERT_EQ(::unlink(dir.file("out/Failed_frame12_dump_0.bin").c_str()), 0);
    ASSERT_EQ(::unlink(dir.file("out/Failed_frame7_dump_0.bin").c_str()), 0);
    const kra_e2e::RunResult last =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin"}, dir.path());
    EXPECT_EQ(last.exit_status, 0) << last.out;
    EXPECT_EQ(last.out.rfind("dump: out/Output_1round_dump_0.bin\n", 0), 0u) << last.out;
}

// Each output its own type and shape; bit-identical NaNs pass without --nan-equal.
TEST(DumpDir, TypeAndShapePerOutput) {
    // --dtype takes a comma-separated list, one per output, and --shape is repeated once per
    // output, in order.
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    write_file(dir.file("out/Output_1round_dump_0.bin"), text_of<float>({1, nan}));
    write_file(dir.file("gt0.bin"), text_of<float>({1, nan}));
    write_file(dir.file("out/Output_1round_dump_1.bin"), "abc");
    write_file(dir.file("gt1.bin"), "abd");
    const kra_e2e::RunResult r =
        run_kra_diff({"--dir", "out", "--golden", "gt0.bin,gt1.bin", "--dtype", "f32,u8", "--shape",
                      "1,2", "--shape", "3", "--json", "r.json"},
                     dir.path());
    // Pair 0 has equal bytes including the NaN and gets status 0 with non_finite 1. Pair 1, "abc"
    // against "abd", fails at index 2, so the overall status is 1.
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const nlohmann::json json =
        nlohmann::json::parse(kra_test_support::read_file(dir.file("r.json")));
    ASSERT_EQ(json["pairs"].size(), 2u);
    EXPECT_EQ(json["pairs"][0]["dtype"], "f32");
    EXPECT_EQ(json["pairs"][0]["shape"], nlohmann::json({1, 2}));
    EXPECT_EQ(json["pairs"][0]["status"], 0);
    EXPECT_EQ(json["pairs"][0]["non_finite"], 1);
    EXPECT_EQ(json["pairs"][1]["dtype"], "u8");
    EXPECT_EQ(json["pairs"][1]["shape"], nlohmann::json({3}));
    EXPECT_EQ(json["pairs"][1]["first_mismatch"]["coords"], nlohmann::json({2}));
    EXPECT_NE(r.out.find("dtype: f32\nelements: 2\nshape: 1,2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dtype: u8\nelements: 3\nshape: 3\n"), std::string::npos) << r.out;
}

// Folder for the sparse pair: tmpfs reads holes without filling the page
// cache; elsewhere the temporary folder.
std::string sparse_base() {
    // Only checks that /dev/shm is writable; otherwise the scratch base is used.
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : kra_test_support::temp_base();
}

// On Linux ru_maxrss for RUSAGE_CHILDREN is in KiB and is the largest peak of any waited-for
// child, not a sum. It rises only when a later child goes above all earlier ones.
long children_peak_rss_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// 5 GiB each side, past every 32-bit size and index; the one difference is
// the last element. The peak memory of the run stays that of a tiny one.
TEST(LargeFiles, FiveGibibyteSparsePairInBoundedMemory) {
    // A tiny run first sets the baseline peak, so the later figure can be read as growth over it.
    const std::string base = sparse_base();
    ScratchDir small_dir;
    write_file(small_dir.file("d.bin"), std::string(16, '\0'));
    write_file(small_dir.file("g.bin"), std::string(16, '\0'));
    const kra_e2e::RunResult small =
        run_kra_diff({"d.bin", "g.bin", "--dtype", "f32"}, small_dir.path());
    ASSERT_EQ(small.exit_status, 0) << small.err;
    const long small_peak = children_peak_rss_kib();

    // mkdtemp needs the trailing XXXXXX and rewrites it in place, hence the writable &dir_name[0].
    char pattern[] = "/kra_diff_sparse.XXXXXX";
    std::string dir_name = base + pattern;
    ASSERT_NE(::mkdtemp(&dir_name[0]), nullptr);
    const std::string dump = dir_name + "/d.bin", golden = dir_name + "/g.bin";
    // 5 << 30 = 5368709120 bytes, which is 1342177280 f32 elements.
    const off_t size = off_t{5} << 30;
    bool made = true;
    for (const std::string& path : {dump, golden}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // ftruncate extends the empty file with a hole that reads back as zeros, so no data blocks
        // are written.
        made = made && fd >= 0 && ::ftruncate(fd, size) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const float one = 1.0f;
    const int fd = ::open(dump.c_str(), O_WRONLY);
    // Writes 1.0f over the last 4 bytes, so only element 1342177279 differs: dump 1 against golden
    // 0.
    made = made && fd >= 0 && ::pwrite(fd, &one, sizeof one, size - 4) == 4;
    if (fd >= 0) {
        ::close(fd);
    }
    kra_e2e::RunResult large;
    // The program runs only if setup succeeded. Cleanup comes before the ASSERT, so a failed setup
    // still removes what it made.
    if (made) {
        large = run_kra_diff({dump, golden, "--dtype", "f32"}, dir_name);
    }
    ::unlink(dump.c_str());
    ::unlink(golden.c_str());
    ::rmdir(dir_name.c_str());
    ASSERT_TRUE(made) << "cannot make the sparse pair in " << base;

    EXPECT_EQ(large.exit_status, 1) << large.err;
    // No --shape was given, so the first-mismatch line has no coordinates in brackets.
    EXPECT_NE(large.out.find("elements: 1342177280\n"), std::string::npos) << large.out;
    EXPECT_NE(large.out.find("mismatches: 1 of 1342177280 ("), std::string::npos);
    EXPECT_NE(large.out.find("first mismatch: index 1342177279 dump 1 golden 0 abs error 1\n"),
              std::string::npos);
    const long growth = children_peak_rss_kib() - small_peak;
    // The allowed growth is 16·1024 KiB = 16 MiB, far below the 5 GiB of each file.
    EXPECT_LT(growth, 16 * 1024) << "peak RSS grew by " << growth << " KiB over a 16-byte run";
}

}  // namespace

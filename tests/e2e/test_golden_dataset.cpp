// kra_golden --dataset: a folder of inputs, one sub-folder per sample, made
// into golden files and a list that kra_test runs as it stands.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kra_e2e::RunResult;
using kra_test_support::read_file;
using Lines = std::vector<std::string>;

// Two inputs, two outputs: output 0 is input 0 XOR 0x20, output 1 the bytes' sum.
const char kModel[] = "kra-model 1\ninput 4\ninput 2\noutput 4 xor 0 0x20\noutput 2 sum\n";

// Every file below a folder with its bytes (a folder maps to "/"), to show
// that a run changed nothing or exactly what it should.
std::map<std::string, std::string> tree_of(const std::string& root) {
    // Paths are made relative to root, so two snapshots of the same scratch folder compare equal
    // wherever it sits, and the ordered map makes the comparison independent of the order in which
    // the directory walk returns entries.
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? "/" : read_file(entry.path().string());
    }
    return tree;
}

// Each test starts from a scratch folder holding the model m.txt, an empty out folder and ds with
// samples bird, cat and dog. golden() runs kra_golden there, and run() runs kra_test over
// ds/list.txt with dumps in out, so run() needs a list made by golden() first.
class GoldenDatasetTest : public kra_e2e::ScratchTest {
protected:
    void SetUp() override {
        // Every put and make_dir below is relative to the scratch folder, so the fixture stops if
        // none was made.
        ASSERT_FALSE(dir_.path().empty());
        put("m.txt", kModel);
        make_dir("out");
        make_dir("ds");
        // Made out of order: the list is in byte order of the names.
        for (const std::string name : {"cat", "bird", "dog"}) {
            make_dir("ds/" + name);
            // in0.bin gets the first three letters and '!', the 4 bytes input 0 asks for ("bird"
            // gives "bir!"); in1.bin gets the first letter and byte 1, the 2 bytes of input 1.
            put("ds/" + name + "/in0.bin", name.substr(0, 3) + "!");
            put("ds/" + name + "/in1.bin", std::string{name[0], '\1'});
        }
        // Neither a hidden folder nor a plain file is a sample.
        make_dir("ds/.cache");
        put("ds/README", "notes");
    }
    RunResult golden(const Lines& args) const {
        return kra_e2e::run_program(KRA_GOLDEN_BIN, args, dir_.path());
    }
    RunResult run(const Lines& extra) const {
        Lines args = {"-b", "m.txt", "--dataset", "ds/list.txt", "-d", "out"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kra_e2e::run_kra_test(args, dir_.path());
    }
};

TEST_F(GoldenDatasetTest, MakesADatasetThatKraTestRuns) {
    // For cat, golden0.bin is "cat!" with each byte XORed with 0x20: 'c' becomes 'C' and '!'
    // (0x21) becomes 0x01.
    const RunResult made = golden({"--dataset", "m.txt", "ds"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(made.out, "ds/list.txt: 3 sample(s), 2 input(s) and 2 output(s) each\n");
    EXPECT_EQ(made.err, "");
    // Names in the list are relative to ds and sorted bird, cat, dog, and each row names its
    // inputs and goldens by index.
    EXPECT_EQ(read_file(path("ds/list.txt")),
              "# NAME<TAB>INPUTS<TAB>GOLDENS, made by kra_golden\n"
              "bird\tbird/in0.bin,bird/in1.bin\tbird/golden0.bin,bird/golden1.bin\n"
              "cat\tcat/in0.bin,cat/in1.bin\tcat/golden0.bin,cat/golden1.bin\n"
              "dog\tdog/in0.bin,dog/in1.bin\tdog/golden0.bin,dog/golden1.bin\n");
    // Byte k of the sum is in0[k] + in1[k]: 'c' + 'c', 'a' + 1.
    EXPECT_EQ(read_file(path("ds/cat/golden0.bin")), "CAT\x01");
    EXPECT_EQ(read_file(path("ds/cat/golden1.bin")), "\xc6\x62");
    // umask can only be read by setting it, so it is set to 0 and put straight back; golden files
    // must get 0666 less the mask, e.g. 0644 under mask 022.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(kra_test_support::file_mode(path("ds/cat/golden0.bin")) & 0777, 0666 & ~mask);

    // -m 6 runs each of the three samples twice.
    const RunResult passed = run({"-m", "6"});
    EXPECT_EQ(passed.exit_status, 0) << passed.out;
    auto fields = kra_e2e::summary_fields(passed);
    EXPECT_EQ(fields["samples"], "3");
    EXPECT_EQ(fields["failed_samples"], "0");

    // The stand-in corrupts output 1 in frame 4 only, which runs the second sample.
    put("m.txt", std::string(kModel) + "corrupt 1 4 0 always\n");
    const RunResult failed = run({"-m", "6"});
    EXPECT_EQ(failed.exit_status, 255);
    fields = kra_e2e::summary_fields(failed);
    EXPECT_EQ(fields["failed"], "1");
    EXPECT_EQ(fields["first_failed_frame"], "4");
    EXPECT_EQ(fields["failed_samples"], "1");
    // Frames take the list's samples in turn (bird, cat, dog), so frame 4 of 6 is 4 mod 3 = 1, the
    // second sample, cat.
    EXPECT_EQ(fields["first_failed_sample"], "cat");
}

// A first run makes the files and both are then overwritten; --force must put back the same golden
// bytes and a fresh list whose header starts with "# NAME".
TEST_F(GoldenDatasetTest, ForceReplacesGoldenFilesAndTheList) {
    ASSERT_EQ(golden({"--dataset", "m.txt", "ds"}).exit_status, 0);
    const std::string made = read_file(path("ds/dog/golden0.bin"));
    put("ds/dog/golden0.bin", "old!");
    put("ds/list.txt", "old list\n");

    const RunResult replaced = golden({"--dataset", "--force", "m.txt", "ds"});
    ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
    EXPECT_EQ(read_file(path("ds/dog/golden0.bin")), made);
    EXPECT_EQ(read_file(path("ds/list.txt")).substr(0, 6), "# NAME");
    // -m 3 runs each sample once against the replaced files.
    EXPECT_EQ(run({"-m", "3"}).exit_status, 0);
}

// Status 1 goes with an exact err message; status 2 is a usage error whose err only has to start
// with "usage: kra_golden", so err stays empty in those cases.
struct RefusedCase {
    const char* name;
    std::map<std::string, std::string> files;  // put before the run; "/" makes a folder
    Lines args;
    int status;
    std::string err;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case places its files, runs kra_golden and expects a refusal that leaves the scratch tree
// byte for byte as before. Names like ds/emu are new samples, and "/" as bytes makes a folder, as
// InputIsAFolder does for an input.
const RefusedCase kRefused[] = {
    {"GoldenExists",
     {{"ds/dog/golden1.bin", "xy"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/dog/golden1.bin exists (--force replaces it)\n"},
    {"ListExists",
     {{"ds/list.txt", "mine\n"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/list.txt exists (--force replaces it)\n"},
    {"InputMissing",
     {{"ds/emu/in0.bin", "emu!"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/emu/in1.bin: No such file or directory\n"},
    {"InputTooShort",
     {{"ds/dog/in0.bin", "dog"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/dog/in0.bin is 3 bytes, input 0 has 4\n"},
    {"InputTooLong",
     {{"ds/dog/in1.bin", "dog"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/dog/in1.bin is 3 bytes, input 1 has 2\n"},
    {"InputIsAFolder",
     {{"ds/emu/in0.bin", "/"}, {"ds/emu/in1.bin", "e!"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/emu/in0.bin: not a regular file\n"},
    {"MoreInputsThanTheModel",
     {{"ds/cat/in2.bin", "zz"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/cat/in2.bin: the model has 2 input(s)\n"},
    {"CommaInName",
     {{"ds/a,b", "/"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/a,b: the sample's name holds a comma, which separates the list's file "
     "names\n"},
    {"CommentName",
     {{"ds/#1", "/"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/#1: the sample's name starts with '#', which makes its line a comment\n"},
    {"ControlInName",
     {{"ds/a\tb", "/"}},
     {"--dataset", "m.txt", "ds"},
     1,
     "kra_golden: ds/a\tb: the sample's name holds a control character\n"},
    {"NoSampleFolders",
     {},
     {"--dataset", "m.txt", "out"},
     1,
     "kra_golden: out holds no sample folders (each NAME/ with in0.bin, in1.bin, ...)\n"},
    {"NoFolder",
     {},
     {"--dataset", "m.txt", "nothing/"},
     1,
     "kra_golden: nothing: No such file or directory\n"},
    {"ModelWithoutOutputs",
     {{"none.txt", "kra-model 1\ninput 4\n"}},
     {"--dataset", "none.txt", "ds"},
     1,
     "kra_golden: the model has 1 input(s) and 0 output(s); a dataset needs at least one of "
     "each\n"},
    {"BadModel",
     {{"bad.txt", "kra-model 1\noutput 2 nope\n"}},
     {"--dataset", "bad.txt", "ds"},
     1,
     "kra_golden: bad.txt:2: unknown op 'nope'\n"},
    // The last sample's golden file cannot take its place: the first
    // samples' new files are taken back.
    {"PlacingFailsLate",
     {{"ds/dog/golden1.bin", "/"}},
     {"--dataset", "--force", "m.txt", "ds"},
     1,
     "kra_golden: cannot write ds/dog/golden1.bin: Is a directory\n"},
    {"NoFolderGiven", {}, {"--dataset", "m.txt"}, 2, ""},
    {"TwoFolders", {}, {"--dataset", "m.txt", "ds", "out"}, 2, ""},
};

class GoldenDatasetRefusedTest : public GoldenDatasetTest,
                                 public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(GoldenDatasetRefusedTest, SaysWhyAndLeavesEverythingAsItWas) {
    const RefusedCase& c = GetParam();
    for (const auto& [name, bytes] : c.files) {
        // create_directories makes the parents a new sample needs, e.g. ds/emu for ds/emu/in0.bin,
        // and does nothing when they already exist.
        fs::create_directories(fs::path(path(name)).parent_path());
        if (bytes == "/") {
            make_dir(name);
        } else {
            put(name, bytes);
        }
    }
    // The snapshot is taken after the case's files are placed, so only changes made by kra_golden
    // itself, such as goldens left from the first samples in PlacingFailsLate, make the trees
    // differ.
    const auto before = tree_of(dir_.path());
    const RunResult refused = golden(c.args);

    EXPECT_EQ(refused.exit_status, c.status);
    if (c.status == 2) {
        // rfind at position 0 can match only at the start, which makes this a starts-with test
        // that returns 0 on a match.
        EXPECT_EQ(refused.err.rfind("usage: kra_golden", 0), 0U) << refused.err;
    } else {
        EXPECT_EQ(refused.err, c.err);
    }
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(tree_of(dir_.path()), before);
}

// Each test takes its case's name field as its own name.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenDatasetRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

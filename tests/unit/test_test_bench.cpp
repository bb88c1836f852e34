// Preparation of the test bench (lists, loaded files, the semaphore) and
// its release.
#include <gtest/gtest.h>

#include <getopt.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

using kra_test_support::ScratchDir;
using kra_test_support::SemaphoreGuard;
using kra_test_support::write_file;
using kra_unit_support::expect_only_error;
using kra_unit_support::run_init;
using kra_unit_support::semaphore_value;
using kra_unit_support::SemArg;

using Names = std::vector<std::string>;

// The key that semget finds the machine-wide semaphore by. PreparationFreesSemaphore checks that
// semOp_sp->semid equals the id this key gives.
constexpr key_t kSemKey = 1234;

// Bytes that a text copy would cut short: a zero inside, high values.
const std::string kX("x\0\xff\x01x", 5);
// Longer than kX, so the two input sizes differ and a swapped load order would show in input_sizes
// as well as in the contents.
const std::string kY("second input, longer than the first");
// Starts with two zero bytes, so a load that stopped at the first zero would give an empty golden
// instead of the 8 bytes checked.
const std::string kGt0("\0\0golden", 8);
// Two bytes long, which makes the expected gt_sizes {8, 2}.
const std::string kGt1("g1");

// Writes four known files into a fresh scratch folder and holds the shared semaphore for each
// test. It drives init_test_bench through run_init, and TearDown releases opt_.
class TestBenchTest : public testing::Test {
protected:
    void SetUp() override {
        // Stops before writing if the scratch folder has no path, so no file lands outside it.
        ASSERT_FALSE(scratch_.path().empty());
        write_file(file("x.bin"), kX);
        write_file(file("y.bin"), kY);
        write_file(file("gt0.bin"), kGt0);
        write_file(file("gt1.bin"), kGt1);
    }
    // Whatever a test left loaded is released, so ASan sees only real leaks.
    void TearDown() override { deinit_test_bench(&opt_); }

    std::string file(const std::string& name) const { return scratch_.file(name); }

    // "@name" words become paths in the scratch folder, also inside lists.
    std::string expand(const std::string& word) const {
        std::string result;
        size_t start = 0;
        // The `<=` also visits the part after the last comma, even when it is empty. For example,
        // "@x.bin,,@y.bin," gives x's path, "", y's path and "", joined back as "X,,Y,". The loop
        // ends when start reaches size+1.
        while (start <= word.size()) {
            size_t comma = word.find(',', start);
            if (comma == std::string::npos) {
                comma = word.size();
            }
            const std::string part = word.substr(start, comma - start);
            // The size check keeps a lone "@" as it is rather than turning it into the folder's
            // own path.
            result += part.size() > 1 && part[0] == '@' ? file(part.substr(1)) : part;
            // A comma is put back only where one was found, so empty parts and a trailing comma
            // reach init_test_bench unchanged.
            if (comma < word.size()) {
                result += ",";
            }
            start = comma + 1;
        }
        return result;
    }

    // Returns init_test_bench's result and keeps its stdout in out_ for expect_only_error. Its
    // stderr is captured by run_init and not kept.
    int run(const Names& words, cmd_opt* opt) {
        Names expanded;
        for (const std::string& word : words) {
            expanded.push_back(expand(word));
        }
        const kra_unit_support::InitRun result = run_init(expanded, opt);
        out_ = result.out;
        return result.result;
    }
    // Uses the fixture's opt_, which TearDown releases even when an assertion ends the test early.
    int run(const Names& words) { return run(words, &opt_); }

    // The state deinit_test_bench leaves: every list but bin_files empty.
    void expect_released() const {
        EXPECT_TRUE(opt_.input_files.empty());
        EXPECT_TRUE(opt_.input_sizes.empty());
        EXPECT_TRUE(opt_.inputs.empty());
        EXPECT_TRUE(opt_.output_files.empty());
        EXPECT_TRUE(opt_.gt_files.empty());
        EXPECT_TRUE(opt_.gt_sizes.empty());
        EXPECT_TRUE(opt_.gts.empty());
    }

    static std::vector<std::string> contents(const std::vector<char*>& buffers,
                                             const std::vector<uint32_t>& sizes) {
        std::vector<std::string> result;
        // Builds each string from its buffer and size rather than as C text, so embedded zeros and
        // high bytes count. It stops at the shorter list, so a count mismatch shows as a missing
        // entry.
        for (size_t i = 0; i < buffers.size() && i < sizes.size(); ++i) {
            result.emplace_back(buffers[i], sizes[i]);
        }
        return result;
    }

    // For a test that sets the semaphore taken, which would stall any other
    // test's help_create_dir. The shared hold goes first: flock would wait on it.
    void hold_semaphore_alone() {
        guard_.reset();
        guard_.emplace(SemaphoreGuard::kExclusive);
    }

    // Each successful preparation resets the shared semaphore.
    std::optional<SemaphoreGuard> guard_{std::in_place, SemaphoreGuard::kShared};
    ScratchDir scratch_;
    // The record init_test_bench fills. Tests that need a fresh one use a local cmd_opt and
    // release it themselves.
    cmd_opt opt_;
    // Stdout of the latest run.
    std::string out_;
};

TEST_F(TestBenchTest, NullRecordRefusedBeforeParsing) {
    const SemOp* before = semOp_sp.get();
    // Refused with -1 before any parsing happens.
    EXPECT_EQ(run({"-b", "m.zel", "-i", "@x.bin"}, nullptr), -1);
    expect_only_error(out_, "invalid null pointer!");
    // run_init sets optind to 0, and getopt would have moved it. An unchanged value shows that no
    // word was read.
    EXPECT_EQ(optind, 0) << "the words were parsed";
    // The semaphore record is not replaced on this refusal.
    EXPECT_EQ(semOp_sp.get(), before);
}

// The words, the single Err message expected, and the bin_files expected after the refusal.
struct RejectCase {
    const char* name;
    Names words;
    const char* message;
    Names bin_files;
};

// Lets gtest print a case by its name alone.
void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class TestBenchRejectTest : public TestBenchTest, public testing::WithParamInterface<RejectCase> {};

// The golden file is listed too, so loading anything before the checks shows.
TEST_P(TestBenchRejectTest, NothingLoaded) {
    const RejectCase& c = GetParam();
    const SemOp* before = semOp_sp.get();
    EXPECT_EQ(run(c.words), -1);
    expect_only_error(out_, c.message);
    // The model list is split before the inputs are checked. NoInputs therefore still holds both
    // model names.
    EXPECT_EQ(opt_.bin_files, c.bin_files);
    expect_released();
    // Every refusal here comes before the semaphore reset, so semOp_sp is unchanged.
    EXPECT_EQ(semOp_sp.get(), before);
}

// Empty lists and lists of commas alone are refused alike. The model check comes first, since
// NoWords reports the model and not the inputs.
INSTANTIATE_TEST_SUITE_P(
    Lists, TestBenchRejectTest,
    testing::Values(
        RejectCase{"NoWords", {}, "bin_file_name is empty!", {}},
        RejectCase{"NoModel", {"-i", "@x.bin", "-c", "@gt0.bin"}, "bin_file_name is empty!", {}},
        RejectCase{"ModelOnlyCommas",
                   {"-b", ",,,", "-i", "@x.bin", "-c", "@gt0.bin"},
                   "bin_file_name is empty!",
                   {}},
        RejectCase{"NoInputs",
                   {"-b", "a.zel,b.zel", "-c", "@gt0.bin"},
                   "inputs_file_name is empty!",
                   {"a.zel", "b.zel"}},
        RejectCase{"InputsOnlyCommas",
                   {"-b", "a.zel", "-i", ",,", "-c", "@gt0.bin"},
                   "inputs_file_name is empty!",
                   {"a.zel"}}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST_F(TestBenchTest, ModelListSplitInPlace) {
    struct Case {
        const char* list;
        Names bin_files;
        const char* left_in_text;  // the text reads as its first name afterwards
    };
    const std::vector<Case> cases = {
        {"a.zel", {"a.zel"}, "a.zel"},
        {"a.zel,b.zel", {"a.zel", "b.zel"}, "a.zel"},
        {",a.zel", {"a.zel"}, ",a.zel"},
        {",,a.zel,,b.zel,", {"a.zel", "b.zel"}, ",,a.zel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        cmd_opt opt;
        // Each case uses its own record, released at the end of the case, because TearDown
        // releases only opt_.
        ASSERT_EQ(run({"-b", c.list, "-i", "@x.bin"}, &opt), 0) << out_;
        EXPECT_EQ(opt.bin_files, c.bin_files);
        // The text ends right after the first name, and commas before it stay. For example,
        // ",,a.zel,,b.zel," reads ",,a.zel" afterwards.
        EXPECT_STREQ(opt.bin_file_name, c.left_in_text);
        deinit_test_bench(&opt);
    }
}

TEST_F(TestBenchTest, LoadsEveryListedFileInOrder) {
    // Empty parts in every list are skipped. "@x.bin,,@y.bin," yields two inputs,
    // ",@gt0.bin,@gt1.bin" yields two goldens, and "@never1.bin,,@never2.bin" yields two output
    // names.
    ASSERT_EQ(run({"-b", "m.zel", "-i", "@x.bin,,@y.bin,", "-c", ",@gt0.bin,@gt1.bin", "-f",
                   "@never1.bin,,@never2.bin"}),
              0);
    EXPECT_EQ(out_, "");

    EXPECT_EQ(opt_.input_files, (Names{file("x.bin"), file("y.bin")}));
    EXPECT_EQ(opt_.input_sizes, (std::vector<uint32_t>{5, static_cast<uint32_t>(kY.size())}));
    EXPECT_EQ(contents(opt_.inputs, opt_.input_sizes), (Names{kX, kY}));

    EXPECT_EQ(opt_.gt_files, (Names{file("gt0.bin"), file("gt1.bin")}));
    EXPECT_EQ(opt_.gt_sizes, (std::vector<uint32_t>{8, 2}));
    EXPECT_EQ(contents(opt_.gts, opt_.gt_sizes), (Names{kGt0, kGt1}));

    // Saved-output names are only kept; they need not exist.
    EXPECT_EQ(opt_.output_files, (Names{file("never1.bin"), file("never2.bin")}));
    ASSERT_EQ(opt_.inputs.size(), 2u);
    // Each input gets its own buffer, not one shared buffer.
    EXPECT_NE(opt_.inputs[0], opt_.inputs[1]);
}

// Outputs and goldens are optional: missing or holding no name, they leave
// their lists empty and the preparation still succeeds.
TEST_F(TestBenchTest, OptionalListsMayBeEmpty) {
    // No optional option at all, then -c and -f holding only commas.
    const std::vector<Names> cases = {
        {},
        {"-c", ",,", "-f", ","},
    };
    for (const Names& extra : cases) {
        SCOPED_TRACE(::testing::PrintToString(extra));
        Names words{"-b", "m.zel", "-i", "@x.bin"};
        words.insert(words.end(), extra.begin(), extra.end());
        cmd_opt opt;
        ASSERT_EQ(run(words, &opt), 0) << out_;
        EXPECT_EQ(out_, "");
        EXPECT_EQ(opt.input_files.size(), 1u);
        EXPECT_TRUE(opt.output_files.empty());
        EXPECT_TRUE(opt.gt_files.empty());
        EXPECT_TRUE(opt.gt_sizes.empty());
        EXPECT_TRUE(opt.gts.empty());
        deinit_test_bench(&opt);
    }
}

struct LoadFailureCase {
    const char* name;
    const char* inputs;
    const char* goldens;  // null: no -c
    const char* failing;  // the one name that is reported
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TestBenchLoadFailureTest : public TestBenchTest,
                                 public testing::WithParamInterface<LoadFailureCase> {};

// Whatever was loaded before the failure is released (ASan reports it
// otherwise), and no later name is tried: a second missing name would log.
TEST_P(TestBenchLoadFailureTest, ReleasesEverythingAndStops) {
    const LoadFailureCase& c = GetParam();
    // -f is given so that expect_released also proves the output list is emptied after the
    // failure.
    Names words{"-b", "a.zel,b.zel", "-i", c.inputs, "-f", "o.bin"};
    if (c.goldens != nullptr) {
        words.push_back("-c");
        words.push_back(c.goldens);
    }
    const SemOp* before = semOp_sp.get();
    EXPECT_EQ(run(words), -1);
    // errno 2 is ENOENT: the file does not exist. Only the first missing name is reported.
    expect_only_error(out_, "open file failed: " + file(c.failing) + "! (errno = 2)");
    EXPECT_EQ(opt_.bin_files, (Names{"a.zel", "b.zel"}));
    expect_released();
    EXPECT_EQ(semOp_sp.get(), before);

    // Releasing again after a failed preparation still returns 0 and leaves every list empty.
    EXPECT_EQ(deinit_test_bench(&opt_), 0);
    expect_released();
}

// gone2.bin appears only after the failing name. Its absence from the output shows that later
// inputs and goldens are never tried.
INSTANTIATE_TEST_SUITE_P(
    Files, TestBenchLoadFailureTest,
    testing::Values(
        LoadFailureCase{"SecondOfThreeInputs", "@x.bin,@gone.bin,@y.bin", nullptr, "gone.bin"},
        LoadFailureCase{"LaterInputNotTried", "@x.bin,@gone.bin,@gone2.bin", nullptr, "gone.bin"},
        LoadFailureCase{"FirstInputGoldensNotTried", "@gone.bin,@x.bin", "@gone2.bin", "gone.bin"},
        LoadFailureCase{"GoldenAfterInputs", "@x.bin,@y.bin", "@gt0.bin,@gone.bin,@gt1.bin",
                        "gone.bin"},
        LoadFailureCase{"FirstGolden", "@x.bin", "@gone.bin", "gone.bin"}),
    [](const testing::TestParamInfo<LoadFailureCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(TestBenchTest, DeinitReleasesBuffersOnly) {
    ASSERT_EQ(run({"-b", "a.zel,b.zel", "-i", "@x.bin,@y.bin", "-c", "@gt0.bin", "-f", "o.bin",
                   "-d", "./out", "-o", "7", "-m", "5", "-v", "1"}),
              0);
    const SemOp* sem = semOp_sp.get();
    // Called twice, so a release that finds nothing loaded must also return 0 and change nothing.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        EXPECT_EQ(deinit_test_bench(&opt_), 0);
        expect_released();
        EXPECT_EQ(opt_.bin_files, (Names{"a.zel", "b.zel"}));
        // Still reads the first model name, since the list was split in place.
        EXPECT_STREQ(opt_.bin_file_name, "a.zel");
        // The input list's text keeps only its first expanded path after preparation.
        EXPECT_STREQ(opt_.inputs_file_name, file("x.bin").c_str());
        EXPECT_STREQ(opt_.dump_dir, "./out");
        // -o 7, -m 5 and -v 1 are kept as dump_opt, frame_cnt and verbose.
        EXPECT_EQ(opt_.dump_opt, 7u);
        EXPECT_EQ(opt_.frame_cnt, 5u);
        EXPECT_TRUE(opt_.verbose);
        // Release leaves the semaphore record alone.
        EXPECT_EQ(semOp_sp.get(), sem);
    }
}

TEST(TestBenchReleaseTest, NullRecordIsFine) {
    // Unlike init_test_bench, the release accepts a null record and returns 0.
    EXPECT_EQ(deinit_test_bench(nullptr), 0);
}

// The semaphore is shared by every process on the machine; it is only ever
// set here to the value a preparation must undo, never removed.
TEST_F(TestBenchTest, PreparationFreesSemaphore) {
    // Setting the value to 0 below would stall any other process's preparation, so the hold is
    // exclusive.
    hold_semaphore_alone();
    // IPC_CREAT lets the test run even on a machine where the semaphore does not yet exist.
    const int semid = ::semget(kSemKey, 1, 0666 | IPC_CREAT);
    ASSERT_NE(semid, -1) << "errno " << errno;
    SemArg zero{};
    zero.val = 0;
    // Value 0 is the taken state that a preparation has to undo.
    ASSERT_EQ(::semctl(semid, 0, SETVAL, zero), 0) << "errno " << errno;
    // This copy keeps the old SemOp alive, so the new one cannot reuse its address and the
    // EXPECT_NE comparison below stays meaningful.
    const std::shared_ptr<SemOp> before = semOp_sp;

    ASSERT_EQ(run({"-b", "m.zel", "-i", "@x.bin"}), 0) << out_;
    // A successful preparation sets the value back to 1.
    EXPECT_EQ(semaphore_value(semid), 1);
    ASSERT_NE(semOp_sp, nullptr);
    EXPECT_NE(semOp_sp, before) << "semOp_sp was not replaced";
    // The new record refers to the semaphore found by kSemKey.
    EXPECT_EQ(semOp_sp->semid, ::semget(kSemKey, 1, 0));
    EXPECT_EQ(out_, "");
}

}  // namespace

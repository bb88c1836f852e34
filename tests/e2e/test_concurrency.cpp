// Several kra_test processes at once on one machine. They share only the
// semaphore that each preparation resets, and must not trip over it or
// over each other.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

using kra_test_support::messages;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;
using Lines = std::vector<std::string>;

// Eight runs of the two-by-two model, each in its own folder with its own
// dumps and trace, all started before the first is waited for.
TEST(ConcurrencyTest, EightRunsAtOnceAllPass) {
    constexpr int kRuns = 8;
    constexpr unsigned kFrames = 50;
    const kra_test_support::SemaphoreGuard guard(kra_test_support::SemaphoreGuard::kShared);

    std::vector<std::unique_ptr<ScratchDir>> dirs;
    for (int k = 0; k < kRuns; ++k) {
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& dir = *dirs.back();
        ASSERT_FALSE(dir.path().empty());
        write_file(dir.file("m.txt"),
                   "kra-model 1\ninput 8\ninput 4\noutput 8 xor 0 0x5a\noutput 6 sum\n");
        // Different inputs per run, so one run's dumps in another's folder would show.
        write_file(dir.file("in0.bin"), "ABCDEFG" + std::string(1, static_cast<char>('0' + k)));
        write_file(dir.file("in1.bin"), std::string("\x01\x02\x03", 3) + static_cast<char>(k));
        ASSERT_TRUE(kra_e2e::make_golden(dir.path(), {"m.txt", "gt", "in0.bin", "in1.bin"}));
        ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    }

    const Lines args = {"-b", "m.txt", "-i", "in0.bin,in1.bin",      "-c", "gt0.bin,gt1.bin",
                        "-d", "out",   "-m", std::to_string(kFrames)};
    std::vector<std::unique_ptr<kra_e2e::StartedProgram>> children;
    for (int k = 0; k < kRuns; ++k) {
        const std::map<std::string, std::string> env = {
            {"KRA_STANDIN_TRACE", dirs[k]->file("trace.txt")}};
        children.push_back(
            std::make_unique<kra_e2e::StartedProgram>(KRA_TEST_BIN, args, dirs[k]->path(), env));
        ASSERT_TRUE(children.back()->started());
    }

    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const kra_e2e::RunResult result = children[k]->wait();
        const ScratchDir& dir = *dirs[k];
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        const Lines logged = messages(result.records);
        for (const kra_test_support::Record& record : result.records) {
            EXPECT_TRUE(record.level == "Info" || record.level == "Crit") << record.line;
        }
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "Crit: Test Result Check PASS! (2/2)"),
                  static_cast<long>(kFrames));
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "Info: kra_deinit_ctx success");
        for (const char* j : {"0", "1"}) {
            EXPECT_EQ(read_file(dir.file(std::string("out/Output_1round_dump_") + j + ".bin")),
                      read_file(dir.file(std::string("gt") + j + ".bin")));
        }
        kra_e2e::expect_closed_last(kra_e2e::trace_lines(dir.file("trace.txt")));
    }

    // Every run reset the shared lock to free, and none took it.
    const int semid = ::semget(1234, 1, 0);
    ASSERT_NE(semid, -1);
    EXPECT_EQ(::semctl(semid, 0, GETVAL), 1);
}

}  // namespace

// Facts about the platform the build targets: the binaries are of its
// architecture, log records carry the process's own thread id, and the
// machine-wide semaphore is left free. They run in the host and the
// cross build alike (the latter under user-mode emulation).
#include <elf.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using kra_test_support::Record;
using kra_test_support::ScratchDir;

#if defined(__aarch64__)
constexpr Elf64_Half kBuildMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr Elf64_Half kBuildMachine = EM_X86_64;
#else
#error "no expected ELF machine for this architecture"
#endif

// A valid run on the bundled samples, dumping into a fresh folder of scratch.
std::vector<std::string> sample_args(const ScratchDir& scratch) {
    ::mkdir(scratch.file("out").c_str(), 0755);
    const std::string samples = KRA_SAMPLES_DIR;
    return {"-b", samples + "/demo_model.txt",
            "-i", samples + "/demo_in0.bin," + samples + "/demo_in1.bin",
            "-c", samples + "/demo_gt0.bin," + samples + "/demo_gt1.bin",
            "-d", scratch.file("out"),
            "-m", "2"};
}

TEST(Platform, BinariesAreBuiltForTheTargetArchitecture) {
    // The test program itself is built for the target, so its own
    // architecture is what every shipped binary must match.
    const std::vector<std::string> binaries = {
        KRA_TEST_BIN, std::string(KRA_STANDIN_LIB_DIR) + "/libkra.so", KRA_GOLDEN_BIN};
    for (const std::string& path : binaries) {
        SCOPED_TRACE(path);
        const std::string bytes = kra_test_support::read_file(path);
        ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
        Elf64_Ehdr header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        EXPECT_EQ(0, std::memcmp(header.e_ident, ELFMAG, SELFMAG));
        EXPECT_EQ(ELFCLASS64, header.e_ident[EI_CLASS]);
        EXPECT_EQ(ELFDATA2LSB, header.e_ident[EI_DATA]);
        EXPECT_EQ(kBuildMachine, header.e_machine);
    }
}

TEST(Platform, EveryRecordCarriesTheProcessId) {
    ScratchDir scratch;
    const kra_e2e::RunResult run = kra_e2e::run_kra_test(sample_args(scratch), scratch.path());
    ASSERT_GT(run.pid, 0);
    ASSERT_EQ(0, run.exit_status);
    ASSERT_FALSE(run.records.empty());
    for (const Record& record : run.records) {
        SCOPED_TRACE(record.line);
        ASSERT_FALSE(record.level.empty()) << "not a record";
        EXPECT_EQ(static_cast<long>(run.pid), record.tid);
    }
}

TEST(Platform, SemaphoreIsLeftFreeAfterARun) {
    // Exclusive, so no other run holds the semaphore when it is read; hence
    // run_program, since run_kra_test takes the lock shared.
    const kra_test_support::SemaphoreGuard guard(kra_test_support::SemaphoreGuard::kExclusive);
    ScratchDir scratch;
    const kra_e2e::RunResult result =
        kra_e2e::run_program(KRA_TEST_BIN, sample_args(scratch), scratch.path());
    ASSERT_EQ(0, result.exit_status) << result.out << result.err;

    const int semid = ::semget(1234, 1, 0);
    ASSERT_NE(-1, semid) << std::strerror(errno);
    EXPECT_EQ(1, ::semctl(semid, 0, GETVAL));
}

}  // namespace

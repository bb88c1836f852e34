// help_create_dir from eight processes at the same moment, under the real
// machine-wide semaphore. Without the lock one of them would find a
// directory missing, lose the mkdir race to another and exit 255.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "helper.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kra_test_support::read_file;
using kra_test_support::ScratchDir;

constexpr int kProcesses = 8;

struct TreeCase {
    const char* name;
    // The path child k creates, relative to the scratch folder.
    std::string (*path_of)(int k);
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// Deep, so that without the lock the processes would overlap in mkdir.
std::string deep_prefix() {
    std::string path = ".";
    for (int level = 0; level < 120; ++level) {
        path += "/l" + std::to_string(level);
    }
    return path;
}

std::string same_tree(int) { return deep_prefix(); }
std::string own_leaf(int k) { return deep_prefix() + "/leaf" + std::to_string(k); }

class CreateDirConcurrencyTest : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        old_cwd_ = fs::current_path();
        fs::current_path(scratch_.path());
        old_umask_ = ::umask(022);
        previous_ = semOp_sp;
        // The real key-1234 set, reset to free.
        semOp_sp = std::make_shared<SemOp>();
    }
    void TearDown() override {
        semOp_sp = previous_;
        ::umask(old_umask_);
        fs::current_path(old_cwd_);
    }

    // Nobody else may take or reset the semaphore meanwhile.
    kra_test_support::SemaphoreGuard guard_{kra_test_support::SemaphoreGuard::kExclusive};
    ScratchDir scratch_;
    fs::path old_cwd_;
    mode_t old_umask_ = 0;
    std::shared_ptr<SemOp> previous_;
};

TEST_P(CreateDirConcurrencyTest, EightProcessesEachReturnZero) {
    const TreeCase& c = GetParam();
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<pid_t> children;
    for (int k = 0; k < kProcesses; ++k) {
        const std::string path = c.path_of(k);
        const std::string out = scratch_.file("out" + std::to_string(k));
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Whatever it prints (a failed mkdir, a failed semop) is kept.
            if (std::freopen(out.c_str(), "w", stdout) == nullptr ||
                std::freopen(out.c_str(), "a", stderr) == nullptr) {
                ::_exit(126);
            }
            ::close(barrier[1]);
            char byte;
            while (::read(barrier[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const int result = help_create_dir(path.c_str());
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(result);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // every child wakes at once

    for (int k = 0; k < kProcesses; ++k) {
        SCOPED_TRACE("process " + std::to_string(k));
        int status = 0;
        ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file(scratch_.file("out" + std::to_string(k))), "");
        fs::remove(scratch_.file("out" + std::to_string(k)));
    }

    // Exactly the directories asked for, each a directory of mode 0750.
    std::set<std::string> expected;
    for (int k = 0; k < kProcesses; ++k) {
        fs::path built;
        for (const fs::path& part : fs::path(c.path_of(k))) {
            if (part != ".") {
                built /= part;
                expected.insert(built.string());
            }
        }
    }
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch_.path())) {
        const std::string name = fs::relative(entry.path(), scratch_.path()).string();
        found.insert(name);
        EXPECT_TRUE(entry.is_directory()) << name;
        EXPECT_EQ(kra_test_support::file_mode(entry.path().string()), 0750u) << name;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(::semctl(semOp_sp->semid, 0, GETVAL), 1) << "lock not given back";
}

INSTANTIATE_TEST_SUITE_P(Trees, CreateDirConcurrencyTest,
                         ::testing::Values(TreeCase{"AllTheSamePath", same_tree},
                                           TreeCase{"SharedPrefixOwnLeaf", own_leaf}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

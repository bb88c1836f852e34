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
#include "create_dir_support.h"
#include "helper.h"
#include "test_support.h"
#include "unit_support.h"

namespace {

namespace fs = std::filesystem;
using kra_test_support::read_file;
using kra_unit_support::chain_path;

constexpr int kProcesses = 8;

struct TreeCase {
    const char* name;
    // The path child k creates, relative to the scratch folder.
    std::string (*path_of)(int k);
};

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string same_tree(int) {
    return chain_path(120);
}
std::string own_leaf(int k) {
    return chain_path(120) + "/leaf" + std::to_string(k);
}

// The sandbox on the real key-1234 set: nobody else may take or reset the
// semaphore meanwhile.
class CreateDirConcurrencyTest : public kra_unit_support::CreateDirSandbox,
                                 public ::testing::WithParamInterface<TreeCase> {
protected:
    CreateDirConcurrencyTest() : CreateDirSandbox(kra_test_support::SemaphoreGuard::kExclusive) {}
};

TEST_P(CreateDirConcurrencyTest, EightProcessesEachReturnZero) {
    const TreeCase& c = GetParam();
    std::vector<std::string> paths;
    std::vector<std::string> outs;
    for (int k = 0; k < kProcesses; ++k) {
        paths.push_back(c.path_of(k));
        outs.push_back(scratch_.file("out" + std::to_string(k)));
    }
    std::vector<pid_t> children;
    ASSERT_NO_FATAL_FAILURE(kra_unit_support::start_together(
        kProcesses, [&](int k) { return help_create_dir(paths[k].c_str()); }, &children,
        [&](int k) {
            // Whatever it prints (a failed mkdir, a failed semop) is kept.
            if (std::freopen(outs[k].c_str(), "w", stdout) == nullptr ||
                std::freopen(outs[k].c_str(), "a", stderr) == nullptr) {
                ::_exit(126);
            }
        }));
    for (pid_t pid : children) {
        ASSERT_GT(pid, 0);
    }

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
    const std::set<std::string> expected = kra_unit_support::directories_along(paths);
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch_.path())) {
        const std::string name = fs::relative(entry.path(), scratch_.path()).string();
        found.insert(name);
        EXPECT_TRUE(entry.is_directory()) << name;
        EXPECT_EQ(kra_test_support::file_mode(entry.path().string()), 0750u) << name;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(kra_unit_support::semaphore_value(semOp_sp->semid), 1) << "lock not given back";
}

INSTANTIATE_TEST_SUITE_P(Trees, CreateDirConcurrencyTest,
                         ::testing::Values(TreeCase{"AllTheSamePath", same_tree},
                                           TreeCase{"SharedPrefixOwnLeaf", own_leaf}),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// Shared by the help_create_dir tests: the sandbox each test runs in, deep
// paths and the directories they name, and children started at one moment.
#ifndef KRA_CREATE_DIR_SUPPORT_H
#define KRA_CREATE_DIR_SUPPORT_H

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd_line_parsing.h"
#include "test_support.h"
#include "unit_support.h"

namespace kra_unit_support {

// A scratch folder as the working directory, umask 022, and semOp_sp holding
// a fresh SemOp, which resets the key-1234 set to free; all put back after.
class CreateDirSandbox : public testing::Test {
protected:
    explicit CreateDirSandbox(kra_test_support::SemaphoreGuard::Mode mode) : guard_(mode) {}

    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.path());
        previous_ = semOp_sp;
        semOp_sp = std::make_shared<SemOp>();
    }
    void TearDown() override {
        semOp_sp = previous_;
        std::filesystem::current_path(old_cwd_);
    }

    // First, so that it is held before the SemOp is made and given up last.
    kra_test_support::SemaphoreGuard guard_;
    kra_test_support::ScratchDir scratch_;
    ScopedUmask umask_{022};
    std::filesystem::path old_cwd_;
    std::shared_ptr<SemOp> previous_;
};

// "./l0/l1/.../l<levels-1>": deep, so that without the lock processes
// making it at once would trip over each other's mkdir.
inline std::string chain_path(int levels) {
    std::string path = ".";
    for (int level = 0; level < levels; ++level) {
        path += "/l" + std::to_string(level);
    }
    return path;
}

// Every directory the paths name, relative and without "." steps.
inline std::set<std::string> directories_along(const std::vector<std::string>& paths) {
    std::set<std::string> directories;
    for (const std::string& path : paths) {
        std::filesystem::path built;
        for (const std::filesystem::path& part : std::filesystem::path(path)) {
            if (part != ".") {
                built /= part;
                directories.insert(built.string());
            }
        }
    }
    return directories;
}

// Forks n children that wait at one barrier and run body(k) together, then
// exit with its result; before_wait(k) runs in child k ahead of the barrier.
// *children gets every fork's result, -1 where it failed.
inline void start_together(int n, const std::function<int(int)>& body, std::vector<pid_t>* children,
                           const std::function<void(int)>& before_wait = nullptr) {
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < n; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (before_wait) {
                before_wait(k);
            }
            ::close(barrier[1]);
            char byte;
            while (::read(barrier[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const int result = body(k);
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(result);
        }
        children->push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // every child wakes at once
}

}  // namespace kra_unit_support

#endif  // KRA_CREATE_DIR_SUPPORT_H

/*
 * Runs one named child scenario when called as --scenario NAME ARGS, and otherwise runs every
 * Google Test case.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--scenario") == 0) {
        return kt::run_scenario_main(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// kra_report: kra_test's log records turned into verdicts, latency figures
// and CI results.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return kra_report::cli_main(argc, argv, std::cout, std::cerr);
}

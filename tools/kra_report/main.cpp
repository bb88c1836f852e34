// kra_report: kra_test's log records turned into verdicts, latency figures
// and CI results.
#include <exception>
#include <iostream>

#include "kra_report/cli.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    try {
        return kra_report::cli_main(argc, argv, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // Out of memory and the like: one line and the status of a failed read.
        std::cout.flush();
        std::cerr << "kra_report: " << e.what() << "\n";
        return 2;
    }
}

// kra_report: kra_test's log records turned into verdicts, latency figures
// and CI results.
#include <csignal>
#include <exception>
#include <iostream>

#include "kra_report/cli.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // A reader that goes away (| head -1) is a failed write of standard
    // output, reported and exit status 2, and the files are still written.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    try {
        return kra_report::cli_main(argc, argv, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // Out of memory and the like: one line and the status of a failed read.
        std::cout.flush();
        std::cerr << "kra_report: " << e.what() << "\n";
        return 2;
    }
}

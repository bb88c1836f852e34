// kra_diff: where an output dump differs from its golden file, and by how much.
#include "kra_diff/options.h"
#include "kra_diff/run.h"
#include "kra_output/output_file.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    try {
        kra_diff::Options options;
        const int status = kra_diff::parse_command_line(argc, argv, options, std::cout, std::cerr);
        if (status >= 0) {
            std::string reason;
            if (!kra_output::flush_checked(std::cout, reason)) {
                std::cerr << "kra_diff: cannot write standard output: " << reason << "\n";
                return kra_diff::kExitError;
            }
            return status;
        }
        return kra_diff::run_diff(options, std::cout, std::cerr);
    } catch (const std::exception& error) {
        // Out of memory, mostly: still one line and the error status.
        std::cerr << "kra_diff: " << error.what() << "\n";
        return kra_diff::kExitError;
    }
}

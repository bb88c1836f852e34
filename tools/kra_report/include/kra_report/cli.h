// kra_report's command line: options, inputs, outputs and exit status.
#ifndef KRA_REPORT_CLI_H
#define KRA_REPORT_CLI_H

#include <ostream>

namespace kra_report {

// 0 every run passed, 1 a run failed or is incomplete (or --compare found a
// regression), 2 bad options, unreadable input, no run, or an output not written.
int cli_main(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace kra_report

#endif  // KRA_REPORT_CLI_H

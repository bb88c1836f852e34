// Reads logs in large blocks and hands them to the assembler line by line,
// so memory stays the same whatever the length of the log.
#ifndef KRA_REPORT_READER_H
#define KRA_REPORT_READER_H

#include <string>
#include <vector>

#include "kra_report/assemble.h"

namespace kra_report {

// Longer lines are skipped and counted as foreign.
constexpr size_t kMaxLineBytes = size_t{64} * 1024;

// Feeds every line of the open descriptor fd; false with a message on a read error.
bool read_log_fd(int fd, const std::string& name, RunAssembler& assembler, std::string* error);

// "-" is standard input. false with a one-line message when a file cannot be read.
bool read_log_file(const std::string& path, RunAssembler& assembler, std::string* error);

struct LogInput {
    std::vector<Run> runs;
    InputTotals totals;
};

// Reads every path in order into one set of runs.
bool read_logs(const std::vector<std::string>& paths, bool keep_frames, LogInput& input,
               std::string* error);

}  // namespace kra_report

#endif  // KRA_REPORT_READER_H

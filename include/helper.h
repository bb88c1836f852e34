// Test helpers: whole-file load and dump, output checks against golden
// data, directory creation under the cross-process lock, and time stamps.
#ifndef KRA_TEST_HELPER_H
#define KRA_TEST_HELPER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kra.h"
#include "kra_records/latency_histogram.h"

int load_file_helper(const char* path, char** buffer, unsigned int* size);
int unload_file_helper(char* buffer);
int dump_file_helper(const char* path, void* data, unsigned int length);

// Where a failed check failed first, for the run's summary. kNone in
// failed_byte: the check failed without comparing bytes.
struct check_detail {
    static constexpr uint32_t kNone = 0xffffffffU;
    uint32_t failed_output = kNone;
    uint32_t failed_byte = kNone;
};

// One golden buffer per output. Without log_passes, only failures are
// logged (a silent run's passing outputs cost no record).
int check_results_helper(const std::vector<char*>& outputs,
                         const std::vector<tensor_desc_t>& descriptors, std::vector<char*> gts,
                         std::vector<uint32_t> gt_sizes, bool verbose,
                         check_detail* detail = nullptr, bool log_passes = true);
// One golden buffer holding every output's bytes back to back.
int check_result(std::vector<std::shared_ptr<char[]>> outputs,
                 const std::vector<tensor_desc_t>& descriptors, char* gt, uint32_t gt_size,
                 bool verbose);

int help_create_dir(const char* path);

// Local wall-clock time as "%F %T" plus the fields that form selects.
std::string timestamp_helper(int form);
// The same text for a given clock reading (nanoseconds since the epoch).
std::string format_timestamp(int64_t epoch_ns, int form);

#endif  // KRA_TEST_HELPER_H

// Test helpers: whole-file load and dump, output checks against golden
// data, directory creation under the cross-process lock, and time stamps.
#ifndef KRA_TEST_HELPER_H
#define KRA_TEST_HELPER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kra.h"

int load_file_helper(const char* path, char** buffer, unsigned int* size);
int unload_file_helper(char* buffer);
int dump_file_helper(const char* path, void* data, unsigned int length);

// One golden buffer per output.
int check_results_helper(const std::vector<char*>& outputs,
                         const std::vector<tensor_desc_t>& descriptors, std::vector<char*> gts,
                         std::vector<uint32_t> gt_sizes, bool verbose);
// One golden buffer holding every output's bytes back to back.
int check_result(std::vector<std::shared_ptr<char[]>> outputs,
                 const std::vector<tensor_desc_t>& descriptors, char* gt, uint32_t gt_size,
                 bool verbose);

int help_create_dir(const char* path);

// Local wall-clock time as "%F %T" plus the fields that form selects.
std::string timestamp_helper(int form);
// The same text for a given clock reading (nanoseconds since the epoch).
std::string format_timestamp(int64_t epoch_ns, int form);

// The calling thread's kernel thread id, from the gettid system call.
long kernel_thread_id();

#endif  // KRA_TEST_HELPER_H

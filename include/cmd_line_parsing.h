// The options record of one run, its parser and the test-bench preparation.
#ifndef KRA_TEST_CMD_LINE_PARSING_H
#define KRA_TEST_CMD_LINE_PARSING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Which frames write their outputs to the dump files.
enum class dump_mode_t { every, failed, none };

struct cmd_opt {
    char bin_file_name[4096] = {};
    std::vector<std::string> bin_files;
    char inputs_file_name[1024] = {};
    char outputs_file_name[1024] = {};
    char gts_file_name[4096] = {};
    char input_shape[1024] = {};
    char dump_dir[512] = {};
    std::vector<std::string> input_files;
    std::vector<uint32_t> input_sizes;
    std::vector<char*> inputs;  // owned until deinit_test_bench
    std::vector<std::string> output_files;
    std::vector<std::string> gt_files;
    std::vector<uint32_t> gt_sizes;
    std::vector<char*> gts;  // owned until deinit_test_bench
    uint32_t dump_opt = 0x30;
    uint32_t frame_cnt = 1000;
    int32_t core_num = 3;
    bool verbose = false;
    bool is_async = false;
    // Long options only; their defaults leave a run as it always was.
    bool frame_cnt_given = false;
    dump_mode_t dumps = dump_mode_t::every;
    uint32_t keep_failed = 1;  // failed frames (without -v) whose outputs are kept
    uint32_t warmup = 0;
    double duration_s = 0;  // 0: no time limit
    bool quiet = false;     // no records for a frame that passes
    double progress_s = 0;  // 0: none; set by default with quiet
    uint32_t longest = 5;   // slowest frames named after a run without frame records
};

// The name of a dump mode as the command line and the summary give it.
const char* dump_mode_name(dump_mode_t mode);

// Holds the machine-wide semaphore that serialises directory creation.
// Making one obtains the set and resets it to free; the set outlives us.
class SemOp {
public:
    SemOp();
    int semid;
};

extern std::shared_ptr<SemOp> semOp_sp;

int init_test_bench(int argc, char** argv, cmd_opt* opt);
int deinit_test_bench(cmd_opt* opt);
[[noreturn]] void help();

#endif  // KRA_TEST_CMD_LINE_PARSING_H

// The options record of one run, its parser and the test-bench preparation.
#ifndef KRA_TEST_CMD_LINE_PARSING_H
#define KRA_TEST_CMD_LINE_PARSING_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kra_tolerance/tolerance.h"

// Which frames write their outputs to the dump files.
enum class dump_mode_t { every, failed, none };

// One line of a dataset list: a sample's inputs and golden outputs, loaded
// before the first frame and owned until deinit_test_bench.
struct sample_t {
    std::string name;
    uint32_t line = 0;
    std::vector<std::string> input_files;
    std::vector<uint32_t> input_sizes;
    std::vector<char*> inputs;
    std::vector<std::string> gt_files;
    std::vector<uint32_t> gt_sizes;
    std::vector<char*> gts;
};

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
    double duration_s = 0;      // 0: no time limit
    bool quiet = false;         // no records for a frame that passes
    double progress_s = 0;      // 0: none; set by default with quiet
    double call_timeout_s = 0;  // 0: runtime calls are not timed
    // One per output in output order, or one for all; empty: byte for byte.
    std::vector<kra_tolerance::Match> matches;
    std::string dataset_file;  // empty: the samples of -i and -c
    uint32_t dataset_budget_mib = 1024;
    std::vector<sample_t> samples;
    bool random_order = false;
    uint64_t random_seed = 0;
    uint32_t max_errors = 0;  // runtime errors in frames that the run rides through
    uint32_t longest = 5;     // slowest frames named after a run without frame records
};

// The name of a dump mode as the command line and the summary give it.
const char* dump_mode_name(dump_mode_t mode);

// Which dump names, if any, one frame writes at each point of its rounds:
// the dump mode, -v and --keep-failed decide it all.
struct frame_dumps_t {
    bool first_read = false;   // the first round's names, as the outputs are read
    bool keep = false;         // the frame's Failed_frame names, once its check failed
    bool failed = false;       // the first round's names, once the check failed
    bool second_read = false;  // the second round's names, as -v reads the outputs again
    bool operator==(const frame_dumps_t& other) const {
        return first_read == other.first_read && keep == other.keep && failed == other.failed &&
               second_read == other.second_read;
    }
};

// failed_before: the earlier failures of the output that failed least
// often among those failing in this frame (each output keeps its own first).
frame_dumps_t frame_dumps(const cmd_opt& opt, uint32_t failed_before);

// Holds the machine-wide semaphore that serialises directory creation.
// Making one obtains the set and resets it to free; the set outlives us.
class SemOp {
public:
    SemOp();
    int semid;
};

extern std::shared_ptr<SemOp> semOp_sp;

struct option;
// The getopt_long table, ended by an all-zero entry; -h lists every entry.
const struct option* long_option_table();

int init_test_bench(int argc, char** argv, cmd_opt* opt);
int deinit_test_bench(cmd_opt* opt);
[[noreturn]] void help();

#endif  // KRA_TEST_CMD_LINE_PARSING_H

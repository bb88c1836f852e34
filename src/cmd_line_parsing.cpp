#include "cmd_line_parsing.h"

#include <getopt.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dbg_logger.h"
#include "kra_records/catalogue.h"
#include "helper.h"

std::shared_ptr<SemOp> semOp_sp;

namespace {

constexpr key_t kSemKey = 1234;

// Codes of the long-only options, above every letter.
enum : int {
    kOptDumps = 0x100,
    kOptKeepFailed,
    kOptWarmup,
    kOptDuration,
    kOptQuiet,
    kOptProgress,
    kOptLongest,
};

// Progress records of a --quiet run, unless --progress says otherwise.
constexpr double kQuietProgress_s = 10.0;

const char kShortOptions[] = "hs:C:b:i:c:d:m:n:o:f:v:t:r:";

const struct option opts[] = {
    {"bin", required_argument, nullptr, 'b'},
    {"idata", required_argument, nullptr, 'i'},
    {"check", required_argument, nullptr, 'c'},
    {"dump_dir", required_argument, nullptr, 'd'},
    {"frame", required_argument, nullptr, 'm'},
    {"core_num", required_argument, nullptr, 'n'},
    {"dump_opt", optional_argument, nullptr, 'o'},
    {"odata", required_argument, nullptr, 'f'},
    {"verbose", optional_argument, nullptr, 'v'},
    {"time", required_argument, nullptr, 't'},
    {"shape", required_argument, nullptr, 'r'},
    // No prefix that is unique among the names above may come to mean
    // another option: "d" to "dump" are ambiguous already.
    {"dumps", required_argument, nullptr, kOptDumps},
    {"keep-failed", required_argument, nullptr, kOptKeepFailed},
    {"warmup", required_argument, nullptr, kOptWarmup},
    {"duration", required_argument, nullptr, kOptDuration},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"progress", required_argument, nullptr, kOptProgress},
    {"longest", required_argument, nullptr, kOptLongest},
    {nullptr, 0, nullptr, 0},
};

const char kUsage[] =
    "usage: ./test -b model.zel -i input0.bin,input1.bin -c output.bin -d ./output [-l 0-3] [-v]\n"
    "   -b: model.zel\n"
    "   -i: input bins\n"
    "   -c: golden output bins\n"
    "   -d: dumpoutput data path\n"
    "   -m: benchmark frame count (only for kra_benchmark_test)\n"
    "   -n: core number (only for kra_dynamic_core_test)\n"
    "   -o: dump options for text/weight/in/out on board(hex form: ff)\n"
    "   -f: saved output bins\n"
    "   -v: verbose(0, 1)\n"
    "   -t: test job infer async or sync time(async | sync), only for basic_time_test\n"
    "   -r: dynamic real input shape(eg: 1,480,640,3;if multi tensors, use'/' for "
    "isolation: 1,480,640,3/1,480,640,3)\n";

// Copies an option value into its fixed field. A value cut to fit could
// name another file, so one that does not fit is refused.
template <size_t N>
int store_text(char (&field)[N], const char* value, char letter) {
    const size_t length = std::strlen(value);
    if (length > N - 1) {
        DbgLogger{kErr}(kra_records::kOptionTooLong.format, letter,
                     static_cast<unsigned int>(N - 1));
        return -1;
    }
    std::memcpy(field, value, length + 1);
    return 0;
}

// The conversion of std::stoi (leading blanks, sign, decimal digits, rest
// ignored), reporting its errors instead of throwing them.
int parse_frame_count(const char* value, uint32_t* frame_cnt) {
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (end == value) {
        DbgLogger{kErr}(kra_records::kModeNotNumber.format, value);
        return -1;
    }
    if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        DbgLogger{kErr}(kra_records::kModeOutOfRange.format, value);
        return -1;
    }
    *frame_cnt = static_cast<uint32_t>(static_cast<int32_t>(number));
    return 0;
}

int parse_dump_mode(const char* value, dump_mode_t* mode) {
    for (const dump_mode_t candidate :
         {dump_mode_t::every, dump_mode_t::failed, dump_mode_t::none}) {
        if (std::strcmp(value, dump_mode_name(candidate)) == 0) {
            *mode = candidate;
            return 0;
        }
    }
    DbgLogger{kErr}(kra_records::kDumpsInvalid.format, value);
    return -1;
}

// Decimal digits only: a sign, a blank or a suffix is a mistake, not a count.
int parse_count(const char* name, const char* value, uint32_t* count) {
    const size_t length = std::strlen(value);
    uint64_t number = 0;
    bool valid = length > 0 && length <= 10;
    for (size_t i = 0; valid && i < length; ++i) {
        valid = value[i] >= '0' && value[i] <= '9';
        number = number * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (!valid || number > UINT32_MAX) {
        DbgLogger{kErr}(kra_records::kCountInvalid.format,
                     name, value);
        return -1;
    }
    *count = static_cast<uint32_t>(number);
    return 0;
}

// Digits with at most one decimal point, above 0: no sign, exponent, hex,
// infinity or NaN, which strtod alone would take.
int parse_seconds(const char* name, const char* value, double* seconds) {
    size_t digits = 0;
    size_t points = 0;
    bool valid = true;
    for (const char* c = value; valid && *c != '\0'; ++c) {
        if (*c >= '0' && *c <= '9') {
            ++digits;
        } else if (*c == '.') {
            valid = ++points == 1;
        } else {
            valid = false;
        }
    }
    const double number = valid && digits > 0 ? std::strtod(value, nullptr) : 0.0;
    if (!(number > 0.0) || !std::isfinite(number)) {
        DbgLogger{kErr}(kra_records::kSecondsInvalid.format, name,
                     value);
        return -1;
    }
    *seconds = number;
    return 0;
}

// Hexadecimal values accumulate in one stream per call; once a read has
// failed or reached the end, every later -o of the call is ignored.
void parse_dump_opt(std::stringstream& dump_opt_stream, const char* value, uint32_t* dump_opt) {
    if (dump_opt_stream.fail() || dump_opt_stream.eof()) {
        return;
    }
    if (value == nullptr) {
        dump_opt_stream.setstate(std::ios::failbit);
        return;
    }
    dump_opt_stream << value;
    dump_opt_stream >> *dump_opt;
}

int read_options(int argc, char** argv, cmd_opt* opt) {
    std::stringstream dump_opt_stream;
    dump_opt_stream >> std::hex;
    int option_index = 0;
    int letter;
    bool progress_given = false;
    while ((letter = getopt_long(argc, argv, kShortOptions, opts, &option_index)) != -1) {
        int result = 0;
        switch (letter) {
            case 'h':
                help();
            case 'b':
                result = store_text(opt->bin_file_name, optarg, 'b');
                break;
            case 'i':
                result = store_text(opt->inputs_file_name, optarg, 'i');
                break;
            case 'c':
                result = store_text(opt->gts_file_name, optarg, 'c');
                break;
            case 'f':
                result = store_text(opt->outputs_file_name, optarg, 'f');
                break;
            case 'r':
                result = store_text(opt->input_shape, optarg, 'r');
                break;
            case 'd':
                if (*optarg == '\0') {
                    // An empty folder would put the dumps at the root.
                    DbgLogger{kErr}(kra_records::kDumpDirEmpty.format);
                    result = -1;
                } else {
                    result = store_text(opt->dump_dir, optarg, 'd');
                }
                break;
            case 'm':
                result = parse_frame_count(optarg, &opt->frame_cnt);
                opt->frame_cnt_given = true;
                break;
            case kOptDumps:
                result = parse_dump_mode(optarg, &opt->dumps);
                break;
            case kOptKeepFailed:
                result = parse_count("keep-failed", optarg, &opt->keep_failed);
                break;
            case kOptWarmup:
                result = parse_count("warmup", optarg, &opt->warmup);
                break;
            case kOptDuration:
                result = parse_seconds("duration", optarg, &opt->duration_s);
                break;
            case kOptQuiet:
                opt->quiet = true;
                break;
            case kOptProgress:
                result = parse_seconds("progress", optarg, &opt->progress_s);
                progress_given = true;
                break;
            case kOptLongest:
                result = parse_count("longest", optarg, &opt->longest);
                break;
            case 'n':
                opt->core_num =
                    static_cast<int32_t>(static_cast<uint32_t>(std::strtol(optarg, nullptr, 10)));
                break;
            case 'o':
                parse_dump_opt(dump_opt_stream, optarg, &opt->dump_opt);
                break;
            case 't':
                opt->is_async = std::strncmp(optarg, "async", 5) == 0;
                break;
            case 'v':
                opt->verbose = true;
                break;
            default:
                // s, C and whatever getopt_long has already diagnosed.
                break;
        }
        if (result != 0) {
            return result;
        }
    }
    if (opt->quiet && !progress_given) {
        opt->progress_s = kQuietProgress_s;
    }
    return 0;
}

// Splits a comma-separated list in place, as strtok does.
void split_list(char* text, std::vector<std::string>& names) {
    for (char* name = std::strtok(text, ","); name != nullptr; name = std::strtok(nullptr, ",")) {
        names.emplace_back(name);
    }
}

int load_files(const std::vector<std::string>& names, std::vector<char*>& buffers,
               std::vector<uint32_t>& sizes) {
    for (const std::string& name : names) {
        char* buffer = nullptr;
        unsigned int size = 0;
        const int result = load_file_helper(name.c_str(), &buffer, &size);
        if (result != 0) {
            return result;
        }
        buffers.push_back(buffer);
        sizes.push_back(size);
    }
    return 0;
}

int prepare_test_bench(cmd_opt* opt) {
    split_list(opt->bin_file_name, opt->bin_files);
    if (opt->bin_files.empty()) {
        DbgLogger{kErr}(kra_records::kModelEmpty.format);
        return -1;
    }
    split_list(opt->inputs_file_name, opt->input_files);
    if (opt->input_files.empty()) {
        DbgLogger{kErr}(kra_records::kInputsEmpty.format);
        return -1;
    }
    int result = load_files(opt->input_files, opt->inputs, opt->input_sizes);
    if (result != 0) {
        deinit_test_bench(opt);
        return result;
    }
    split_list(opt->outputs_file_name, opt->output_files);
    split_list(opt->gts_file_name, opt->gt_files);
    result = load_files(opt->gt_files, opt->gts, opt->gt_sizes);
    if (result != 0) {
        deinit_test_bench(opt);
        return result;
    }
    semOp_sp = std::make_shared<SemOp>();
    return 0;
}

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

void release_buffers(std::vector<char*>& buffers) {
    for (char* buffer : buffers) {
        unload_file_helper(buffer);
    }
}

}  // namespace

SemOp::SemOp() : semid(semget(kSemKey, 1, IPC_CREAT | 0666)) {
    semun value{};
    value.val = 1;
    if (semctl(semid, 0, SETVAL, value) == -1) {
        static const char message[] = "Failed to initialize semaphore\n";
        std::fputs(message, stderr);
        std::exit(1);
    }
}

int init_test_bench(int argc, char** argv, cmd_opt* opt) {
    if (opt == nullptr) {
        DbgLogger{kErr}(kra_records::kNullPointer.format);
        return -1;
    }
    std::strcpy(opt->dump_dir, "./");
    const int result = read_options(argc, argv, opt);
    if (result != 0) {
        return result;
    }
    return prepare_test_bench(opt);
}

int deinit_test_bench(cmd_opt* opt) {
    if (opt == nullptr) {
        return 0;
    }
    release_buffers(opt->inputs);
    opt->input_files.clear();
    opt->input_sizes.clear();
    opt->inputs.clear();
    opt->output_files.clear();
    release_buffers(opt->gts);
    opt->gt_files.clear();
    opt->gt_sizes.clear();
    opt->gts.clear();
    return 0;
}

const char* dump_mode_name(dump_mode_t mode) {
    switch (mode) {
        case dump_mode_t::failed: return "failed";
        case dump_mode_t::none: return "none";
        case dump_mode_t::every: break;
    }
    return "every";
}

void help() {
    std::fputs(kUsage, stdout);
    std::exit(0);
}

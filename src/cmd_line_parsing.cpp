/*
 * Turns the test program's command line into a cmd_opt and loads the files it names.
 * init_test_bench sets the default dump folder, then read_options runs getopt_long over every
 * option, fills fixed text fields and typed values, and checks option combinations after the loop.
 * prepare_test_bench splits the comma lists and loads inputs and goldens. With --dataset it
 * instead reads a sample list, checks every sample against the first and against a size budget,
 * and then loads them all. Only a fully prepared run creates the SemOp in semOp_sp, and
 * deinit_test_bench releases every loaded buffer, even after a partial load.
 */
#include "cmd_line_parsing.h"

#include <getopt.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "dbg_logger.h"
#include "helper.h"
#include "kra_records/catalogue.h"

// Set only at the end of a successful prepare_test_bench.
std::shared_ptr<SemOp> semOp_sp;

namespace {

// A fixed key, so every process using it shares one semaphore.
constexpr key_t kSemKey = 1234;

// Codes of the long-only options, above every letter.
enum : int {
    kOptDumps = 0x100,
    kOptKeepFailed,
    kOptWarmup,
    kOptDuration,
    kOptQuiet,
    kOptProgress,
    kOptCallTimeout,
    kOptMatch,
    kOptDataset,
    kOptDatasetBudget,
    kOptRandomOrder,
    kOptMaxErrors,
    kOptLongest,
};

// Progress records of a --quiet run, unless --progress says otherwise.
constexpr double kQuietProgress_s = 10.0;

// s and C take a value that the switch then ignores. h is the only letter without a value.
const char kShortOptions[] = "hs:C:b:i:c:d:m:n:o:f:v:t:r:";

// Each entry maps a long name to its short letter, or to a long-only code, and getopt_long returns
// that value. A unique prefix of a name is accepted.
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
    {"call-timeout", required_argument, nullptr, kOptCallTimeout},
    // "m", "ra" and "da" began no name before these; "t" stays "time" and
    // "sh" stays "shape".
    {"match", required_argument, nullptr, kOptMatch},
    {"dataset", required_argument, nullptr, kOptDataset},
    {"dataset-budget", required_argument, nullptr, kOptDatasetBudget},
    {"random-order", required_argument, nullptr, kOptRandomOrder},
    {"max-errors", required_argument, nullptr, kOptMaxErrors},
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

// What -h says about each long option, in the order of opts (a test holds
// the two together): its name, its value (nullptr: takes none) and one line
// of meaning with the default.
struct long_option_help {
    const char* name;
    const char* value;
    const char* meaning;
};

const long_option_help kLongOptionHelp[] = {
    {"bin", "FILE", "-b: the compiled model"},
    {"idata", "A,B,...", "-i: raw input tensors, in the model's input order"},
    {"check", "A,B,...", "-c: golden outputs, in the model's output order"},
    {"dump_dir", "DIR", "-d: folder of the dump files (default ./)"},
    {"frame", "N", "-m: frame count (default 1000)"},
    {"core_num", "N", "-n: accepted and not used (default 3)"},
    {"dump_opt", "HEX", "-o: dump bits for the runtime's kra_config_job (default 30)"},
    {"odata", "A,B,...", "-f: accepted and not used"},
    {"verbose", "VALUE", "-v: a failed check is fetched and compared again (default off)"},
    {"time", "async|sync", "-t: accepted and not used"},
    {"shape", "SHAPE", "-r: accepted and not used"},
    {"dumps", "every|failed|none", "which frames write their dump files (default every)"},
    {"keep-failed", "N", "failed frames (without -v) whose outputs are kept (default 1)"},
    {"warmup", "N", "unchecked, uncounted frames before frame 0 (default 0)"},
    {"duration", "SECONDS", "no frame starts after SECONDS (default no limit)"},
    {"quiet", nullptr, "no record for a frame that passes (default off)"},
    {"progress", "SECONDS", "a Progress record every SECONDS (default 10 with --quiet, else off)"},
    {"call-timeout", "SECONDS",
     "a runtime call still running after SECONDS ends the run (default off)"},
    {"match", "RULE", "exact, or DTYPE:atol=X,rtol=Y[,nan-equal]; once per output or for all"},
    {"dataset", "FILE", "samples instead of -i and -c: NAME<TAB>INPUTS<TAB>GOLDENS per line"},
    {"dataset-budget", "MiB", "refuse a dataset whose files add up to more (default 1024)"},
    {"random-order", "SEED", "take the dataset's samples in an order SEED decides"},
    {"max-errors", "N", "runtime errors in frames the run rides through (default 0)"},
    {"longest", "N", "slowest frames a run without per-frame records names (default 5)"},
};

const char kHelpClosing[] =
    "\n"
    "exit status: 0 every planned frame passed (also after -h); 255 any failure;\n"
    "   1 the semaphore cannot be set up; stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE:\n"
    "   killed by that signal after the summary (the shell shows 128 + its number)\n"
    "more: man kra_test\n";

// Copies an option value into its fixed field. A value cut to fit could
// name another file, so one that does not fit is refused.
template <size_t N>
int store_text(char (&field)[N], const char* value, char letter) {
    const size_t length = std::strlen(value);
    // N - 1 leaves room for the terminator, which memcpy copies along with the text.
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
    // As with stoi, "12abc" gives 12 and " 7" gives 7. Only a value with no leading number, or one
    // outside int, is refused.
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
    // The accepted words come from dump_mode_name, so what is parsed and what is printed stay the
    // same.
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
    // At most ten digits keeps the running sum within uint64, so the UINT32_MAX check can wait
    // until after the loop. "4294967296" is refused and "007" gives 7.
    bool valid = length > 0 && length <= 10;
    for (size_t i = 0; valid && i < length; ++i) {
        valid = value[i] >= '0' && value[i] <= '9';
        number = number * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (!valid || number > UINT32_MAX) {
        DbgLogger{kErr}(kra_records::kCountInvalid.format, name, value);
        return -1;
    }
    *count = static_cast<uint32_t>(number);
    return 0;
}

int parse_seed(const char* value, uint64_t* seed) {
    const size_t length = std::strlen(value);
    bool valid = length > 0 && length <= 20;
    uint64_t number = 0;
    for (size_t i = 0; valid && i < length; ++i) {
        const uint64_t digit = static_cast<uint64_t>(value[i] - '0');
        // Each step checks that number * 10 + digit cannot pass UINT64_MAX, so 20-digit seeds up
        // to 18446744073709551615 are accepted and one more is refused.
        valid = value[i] >= '0' && value[i] <= '9' && number <= (UINT64_MAX - digit) / 10;
        number = number * 10 + digit;
    }
    if (!valid) {
        DbgLogger{kErr}(kra_records::kRandomOrderInvalid.format, value);
        return -1;
    }
    *seed = number;
    return 0;
}

int parse_match_option(const char* value, std::vector<kra_tolerance::Match>& matches) {
    kra_tolerance::Match match;
    std::string error;
    // The parser's own error text goes into the record.
    if (!kra_tolerance::parse_match(value, match, error)) {
        DbgLogger{kErr}(kra_records::kMatchInvalid.format, error.c_str());
        return -1;
    }
    matches.push_back(match);
    return 0;
}

// Digits with at most one decimal point, above 0: no sign, exponent, hex,
// infinity or NaN, which strtod alone would take.
int parse_seconds(const char* name, const char* value, double* seconds) {
    size_t digits = 0;
    size_t points = 0;
    bool valid = true;
    // ".5" and "5." pass. "." alone has no digit, and "1e3", "+1", "0x1" and "inf" stop at their
    // first other character.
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
    // "0" and "0.0" are refused as not above 0. A digit string too long for a double becomes
    // infinity and is refused too.
    if (!(number > 0.0) || !std::isfinite(number)) {
        DbgLogger{kErr}(kra_records::kSecondsInvalid.format, name, value);
        return -1;
    }
    *seconds = number;
    return 0;
}

// Hexadecimal values accumulate in one stream per call; once a read has
// failed or reached the end, every later -o of the call is ignored.
void parse_dump_opt(std::stringstream& dump_opt_stream, const char* value, uint32_t* dump_opt) {
    // The stream reads hex. "-o ff" stores 255 and consumes all the text, which sets eof, so a
    // later -o is ignored. A value that does not start a hex number sets failbit and has the same
    // effect.
    if (dump_opt_stream.fail() || dump_opt_stream.eof()) {
        return;
    }
    // A bare -o or --dump_opt with no "=value" has a null optarg. It stops all later -o, and
    // dump_opt keeps its earlier value.
    if (value == nullptr) {
        dump_opt_stream.setstate(std::ios::failbit);
        return;
    }
    dump_opt_stream << value;
    dump_opt_stream >> *dump_opt;
}

int read_options(int argc, char** argv, cmd_opt* opt) {
    // One stream per call accumulates every -o. std::hex makes >> read base 16.
    std::stringstream dump_opt_stream;
    dump_opt_stream >> std::hex;
    int option_index = 0;
    int letter;
    bool progress_given = false;
    while ((letter = getopt_long(argc, argv, kShortOptions, opts, &option_index)) != -1) {
        int result = 0;
        switch (letter) {
            case 'h':
                // help prints and exits the process, so control never reaches the 'b' case.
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
                // This is set even when parsing fails, but the error return then ends option
                // reading.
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
            case kOptCallTimeout:
                result = parse_seconds("call-timeout", optarg, &opt->call_timeout_s);
                break;
            case kOptMatch:
                // Each --match adds one rule, and their order is kept.
                result = parse_match_option(optarg, opt->matches);
                break;
            case kOptDataset:
                if (*optarg == '\0') {
                    DbgLogger{kErr}(kra_records::kDatasetEmptyName.format);
                    result = -1;
                } else {
                    // A std::string field, so unlike the fixed text fields it has no length limit.
                    opt->dataset_file = optarg;
                }
                break;
            case kOptDatasetBudget:
                result = parse_count("dataset-budget", optarg, &opt->dataset_budget_mib);
                // A zero budget would refuse every non-empty dataset, so it is refused here.
                if (result == 0 && opt->dataset_budget_mib == 0) {
                    DbgLogger{kErr}(kra_records::kDatasetBudgetTooSmall.format);
                    result = -1;
                }
                break;
            case kOptRandomOrder:
                result = parse_seed(optarg, &opt->random_seed);
                opt->random_order = true;
                break;
            case kOptMaxErrors:
                result = parse_count("max-errors", optarg, &opt->max_errors);
                break;
            case kOptLongest:
                result = parse_count("longest", optarg, &opt->longest);
                break;
            case 'n':
                // Parsed as a long, then taken through uint32 to int32. Text with no digits gives
                // 0, and any trailing text is ignored.
                opt->core_num =
                    static_cast<int32_t>(static_cast<uint32_t>(std::strtol(optarg, nullptr, 10)));
                break;
            case 'o':
                parse_dump_opt(dump_opt_stream, optarg, &opt->dump_opt);
                break;
            case 't':
                // Only the first five characters are compared, so any word starting with "async"
                // selects async. Anything else, including "sync", does not.
                opt->is_async = std::strncmp(optarg, "async", 5) == 0;
                break;
            case 'v':
                // Any value is ignored, so --verbose=0 still sets verbose.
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
    // Checked after the loop, so an explicit --progress wins whether it comes before or after
    // --quiet.
    if (opt->quiet && !progress_given) {
        opt->progress_s = kQuietProgress_s;
    }
    // A dataset brings its own inputs and goldens, so -i and -c cannot be combined with it.
    if (!opt->dataset_file.empty() &&
        (opt->inputs_file_name[0] != '\0' || opt->gts_file_name[0] != '\0')) {
        DbgLogger{kErr}(kra_records::kDatasetWithInputs.format);
        return -1;
    }
    if (opt->random_order && opt->dataset_file.empty()) {
        DbgLogger{kErr}(kra_records::kRandomOrderWithoutDataset.format);
        return -1;
    }
    return 0;
}

// Splits a comma-separated list in place, as strtok does.
void split_list(char* text, std::vector<std::string>& names) {
    // strtok writes terminators into the field itself and skips empty fields: "a,,b" gives "a" and
    // "b", and an empty field gives no names. Afterwards the field reads only as its first name.
    for (char* name = std::strtok(text, ","); name != nullptr; name = std::strtok(nullptr, ",")) {
        names.emplace_back(name);
    }
}

int load_files(const std::vector<std::string>& names, std::vector<char*>& buffers,
               std::vector<uint32_t>& sizes) {
    for (const std::string& name : names) {
        char* buffer = nullptr;
        unsigned int size = 0;
        // Buffers loaded before a failure stay in buffers, so deinit_test_bench still releases
        // them.
        const int result = load_file_helper(name.c_str(), &buffer, &size);
        if (result != 0) {
            return result;
        }
        buffers.push_back(buffer);
        sizes.push_back(size);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Dataset lists: NAME<TAB>INPUT0,INPUT1,...<TAB>GOLDEN0,GOLDEN1,...

[[gnu::noinline, gnu::cold]] void log_dataset_fault(const cmd_opt& opt, uint32_t line,
                                                    const std::string& fault) {
    // Every dataset fault names the list file and the 1-based line it came from.
    DbgLogger{kErr}(kra_records::kDatasetLineFault.format, opt.dataset_file.c_str(), line,
                    fault.c_str());
}

// Comma-separated names, none empty, relative ones under folder.
bool split_paths(const std::string& list, const std::string& folder,
                 std::vector<std::string>& paths) {
    size_t start = 0;
    while (true) {
        const size_t comma = list.find(',', start);
        const std::string name =
            list.substr(start, comma == std::string::npos ? comma : comma - start);
        // A leading, trailing or doubled comma, or an empty list, produces an empty name and
        // fails.
        if (name.empty()) {
            return false;
        }
        // Absolute names stay as written. Relative ones get the list's folder, which ends in '/':
        // folder "data/" with "s1/in0.bin" gives "data/s1/in0.bin".
        paths.push_back(name[0] == '/' || folder.empty() ? name : folder + name);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// The sizes of a sample's files, in a sample that is already loaded or not.
int stat_files(const cmd_opt& opt, uint32_t line, const char* kind,
               const std::vector<std::string>& paths, std::vector<uint32_t>& sizes) {
    for (size_t j = 0; j < paths.size(); ++j) {
        struct stat status {};
        if (::stat(paths[j].c_str(), &status) != 0) {
            const int error = errno;
            log_dataset_fault(opt, line,
                              std::string(kind) + " " + std::to_string(j) + " " + paths[j] + ": " +
                                  std::strerror(error));
            return -1;
        }
        // Sizes are held as uint32_t, so a file of 4 GiB or more is refused.
        if (!S_ISREG(status.st_mode) ||
            static_cast<unsigned long long>(status.st_size) > 0xffffffffULL) {
            log_dataset_fault(opt, line,
                              std::string(kind) + " " + std::to_string(j) + " " + paths[j] +
                                  " is not a regular file below 4 GiB");
            return -1;
        }
        sizes.push_back(static_cast<uint32_t>(status.st_size));
    }
    return 0;
}

// One line into a sample with its file names and sizes (nothing loaded).
int parse_sample(const cmd_opt& opt, uint32_t line, const std::string& text,
                 const std::string& folder, sample_t& sample) {
    const size_t tab1 = text.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    // There must be exactly two tabs; a line with one tab or with a third tab fails.
    if (tab2 == std::string::npos || text.find('\t', tab2 + 1) != std::string::npos) {
        log_dataset_fault(opt, line, "not NAME<TAB>INPUTS<TAB>GOLDENS");
        return -1;
    }
    sample.name = text.substr(0, tab1);
    sample.line = line;
    if (sample.name.empty()) {
        log_dataset_fault(opt, line, "the sample has no name");
        return -1;
    }
    // The name goes into records, which a control character could forge.
    for (const char c : sample.name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            log_dataset_fault(opt, line, "the sample's name holds a control character");
            return -1;
        }
    }
    if (!split_paths(text.substr(tab1 + 1, tab2 - tab1 - 1), folder, sample.input_files) ||
        !split_paths(text.substr(tab2 + 1), folder, sample.gt_files)) {
        log_dataset_fault(opt, line, "an empty file name in a list");
        return -1;
    }
    // Files are only stat'ed here, so load_dataset checks the budget before any of them is loaded.
    if (stat_files(opt, line, "input", sample.input_files, sample.input_sizes) != 0 ||
        stat_files(opt, line, "golden", sample.gt_files, sample.gt_sizes) != 0) {
        return -1;
    }
    return 0;
}

// Every sample like the first: the model is only known once the runtime is open.
int compare_with_first(const cmd_opt& opt, const sample_t& first, const sample_t& sample) {
    const auto differs = [&](const char* kind, const std::vector<uint32_t>& a,
                             const std::vector<uint32_t>& b) {
        if (a.size() != b.size()) {
            log_dataset_fault(opt, sample.line,
                              std::to_string(b.size()) + " " + kind + "s, line " +
                                  std::to_string(first.line) + " has " + std::to_string(a.size()));
            return true;
        }
        for (size_t j = 0; j < a.size(); ++j) {
            if (a[j] != b[j]) {
                log_dataset_fault(opt, sample.line,
                                  std::string(kind) + " " + std::to_string(j) + " is " +
                                      std::to_string(b[j]) + " bytes, line " +
                                      std::to_string(first.line) + " has " + std::to_string(a[j]));
                return true;
            }
        }
        return false;
    };
    return differs("input", first.input_sizes, sample.input_sizes) ||
                   differs("golden", first.gt_sizes, sample.gt_sizes)
               ? -1
               : 0;
}

// Reads one byte of every page of the buffers: a page the kernel filled can
// cost a virtual machine a slow fault on its first use by the program, which
// for a dataset would fall in the first pass's frames instead of before frame 0.
void touch_pages(const std::vector<char*>& buffers, const std::vector<uint32_t>& sizes) {
    // The page size is looked up once. The loop reads at offsets 0, page, 2*page and so on below
    // each buffer's size.
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t j = 0; j < buffers.size() && j < sizes.size() && page != 0; ++j) {
        // The volatile pointer keeps each read from being dropped as unused.
        const volatile char* bytes = buffers[j];
        for (size_t k = 0; k < sizes[j]; k += page) {
            static_cast<void>(bytes[k]);
        }
    }
}

int load_sample_files(const std::vector<std::string>& names, std::vector<char*>& buffers,
                      std::vector<uint32_t>& sizes) {
    // stat_files already filled these sizes. They are cleared and refilled from the loaded files
    // so the two sets do not add up.
    sizes.clear();
    const int result = load_files(names, buffers, sizes);
    if (result == 0) {
        touch_pages(buffers, sizes);
    }
    return result;
}

int load_dataset(cmd_opt* opt) {
    char* buffer = nullptr;
    unsigned int size = 0;
    if (load_file_helper(opt->dataset_file.c_str(), &buffer, &size) != 0) {
        return -1;
    }
    const std::string text(buffer, size);
    // The text has been copied, so the file buffer can be released at once.
    unload_file_helper(buffer);
    // The folder keeps its slash: "data/list.txt" gives "data/", while a bare "list.txt" gives ""
    // and names are used as written.
    const size_t slash = opt->dataset_file.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : opt->dataset_file.substr(0, slash + 1);
    uint64_t total = 0;
    uint32_t line = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string content = text.substr(start, end - start);
        start = end + 1;
        // Blank and comment lines are counted too, so reported line numbers match the file.
        ++line;
        // A line ending in "\r\n" is treated like one ending in "\n".
        if (!content.empty() && content.back() == '\r') {
            content.pop_back();
        }
        if (content.empty() || content[0] == '#') {
            continue;
        }
        sample_t sample;
        // The first sample is the reference, and every later one must match its file counts and
        // sizes.
        if (parse_sample(*opt, line, content, folder, sample) != 0 ||
            (!opt->samples.empty() &&
             compare_with_first(*opt, opt->samples.front(), sample) != 0)) {
            return -1;
        }
        for (const uint32_t bytes : sample.input_sizes) {
            total += bytes;
        }
        for (const uint32_t bytes : sample.gt_sizes) {
            total += bytes;
        }
        opt->samples.push_back(std::move(sample));
    }
    if (opt->samples.empty()) {
        DbgLogger{kErr}(kra_records::kDatasetNoSamples.format, opt->dataset_file.c_str());
        return -1;
    }
    // MiB to bytes as a 64-bit shift: the default 1024 gives 1073741824.
    const uint64_t budget = static_cast<uint64_t>(opt->dataset_budget_mib) << 20;
    if (total > budget) {
        DbgLogger{kErr}(kra_records::kDatasetOverBudget.format, opt->dataset_file.c_str(),
                        static_cast<unsigned long long>(total), opt->dataset_budget_mib);
        return -1;
    }
    // Loading starts only after every line has been parsed, compared and budgeted.
    for (sample_t& sample : opt->samples) {
        if (load_sample_files(sample.input_files, sample.inputs, sample.input_sizes) != 0 ||
            load_sample_files(sample.gt_files, sample.gts, sample.gt_sizes) != 0) {
            return -1;
        }
    }
    return 0;
}

int prepare_test_bench(cmd_opt* opt) {
    split_list(opt->bin_file_name, opt->bin_files);
    if (opt->bin_files.empty()) {
        DbgLogger{kErr}(kra_records::kModelEmpty.format);
        return -1;
    }
    if (!opt->dataset_file.empty()) {
        if (load_dataset(opt) != 0) {
            // Releases any samples loaded before the failure.
            deinit_test_bench(opt);
            return -1;
        }
        split_list(opt->outputs_file_name, opt->output_files);
        // The semaphore is created only once every file has loaded.
        semOp_sp = std::make_shared<SemOp>();
        return 0;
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

// semctl's fourth argument; on Linux the calling program must define this union itself.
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

// If semget fails, semid is -1 and semctl fails on it, so both cases end in the exit with status 1
// that the help text lists.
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
    // Set before reading options, so a -d value replaces it.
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
    // Each buffer is released and then its vector cleared, so a second call finds nothing left to
    // release.
    release_buffers(opt->inputs);
    opt->input_files.clear();
    opt->input_sizes.clear();
    opt->inputs.clear();
    opt->output_files.clear();
    release_buffers(opt->gts);
    opt->gt_files.clear();
    opt->gt_sizes.clear();
    opt->gts.clear();
    for (sample_t& sample : opt->samples) {
        release_buffers(sample.inputs);
        release_buffers(sample.gts);
    }
    opt->samples.clear();
    return 0;
}

// every, and any value outside the enumerators, prints as "every".
const char* dump_mode_name(dump_mode_t mode) {
    switch (mode) {
        case dump_mode_t::failed:
            return "failed";
        case dump_mode_t::none:
            return "none";
        case dump_mode_t::every:
            break;
    }
    return "every";
}

frame_dumps_t frame_dumps(const cmd_opt& opt, uint32_t failed_before) {
    frame_dumps_t dumps;
    dumps.first_read = opt.dumps == dump_mode_t::every;
    dumps.failed = opt.dumps == dump_mode_t::failed;
    // -v checks a failed frame twice instead of keeping its outputs.
    dumps.keep = !opt.verbose && failed_before < opt.keep_failed;
    // first_read is set only for dumps every; second_read only with -v when dumps is not none.
    dumps.second_read = opt.verbose && opt.dumps != dump_mode_t::none;
    return dumps;
}

// Returns the table itself, so a test can hold kLongOptionHelp and opts together.
const struct option* long_option_table() {
    return opts;
}

void help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\nlong options (a unique prefix is enough; --dump_opt and --verbose take a value\n"
        "only after =):\n",
        stdout);
    for (const long_option_help& entry : kLongOptionHelp) {
        const struct option* table = opts;
        while (table->name != nullptr && std::strcmp(table->name, entry.name) != 0) {
            ++table;
        }
        std::string word = std::string("--") + entry.name;
        if (entry.value != nullptr) {
            // Optional values print as --dump_opt[=HEX], because getopt_long takes them only after
            // '='.
            word += table->has_arg == optional_argument ? "[=" : "=";
            word += entry.value;
            word += table->has_arg == optional_argument ? "]" : "";
        }
        // %-28s pads the option word so the meanings line up in one column.
        std::printf("   %-28s %s\n", word.c_str(), entry.meaning);
    }
    std::fputs(kHelpClosing, stdout);
    // Exits with 0, as the help's own exit-status line states.
    std::exit(0);
}

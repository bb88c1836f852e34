// Writes a kra_test log of FRAMES frames (one input, OUTPUTS outputs, every
// check passing) for kra_report's throughput benchmark. The clock advances
// 7 us per record, so time stamps cross seconds and days as a long run's do.
//
// kra_report_loggen FRAMES OUTPUTS FILE
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Starts one minute before midnight. At 7 us per record, plus the per-frame spread, the day
// changes after at most about 8.6 million records.
long long now_us = (23LL * 3600 + 59 * 60) * 1000000LL;  // 23:59 of day 0

// Splits now_us into a day and a time of day. For example, one day plus 3 us prints "00:00:00:3"
// on the next day. The microseconds have no leading zeros, and %26s right-aligns the stamp in 26
// columns.
void record(std::FILE* out, const char* level, const std::string& message) {
    const long long day = now_us / 86400000000LL;
    const long long in_day = now_us % 86400000000LL;
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "2026-03-%02lld %02lld:%02lld:%02lld:%lld", 5 + day,
                  in_day / 3600000000LL, in_day / 60000000LL % 60, in_day / 1000000LL % 60,
                  in_day % 1000000LL);
    std::fprintf(out, "%26s [%s] <4242>  %s\n", stamp, level, message.c_str());
    now_us += 7;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kra_report_loggen FRAMES OUTPUTS FILE\n");
        return 2;
    }
    const unsigned long frames = std::strtoul(argv[1], nullptr, 10);
    const unsigned outputs = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    std::FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr) {
        std::perror(argv[3]);
        return 2;
    }
    // n is shared by every "(k/n)" count in a frame.
    const std::string n = std::to_string(outputs);
    record(out, "Info", "kra_init_context success");
    record(out, "Info", "Driver UMD: 1.4.2, KMD: 5.10.0");
    record(out, "Info", "kra_load_graph_helper success: model.zel");
    record(out, "Info", "KRA BIN buildversion: 2a5f01");
    record(out, "Info", "kra_create_job success");
    record(out, "Info", "frame count is : " + std::to_string(frames));
    // Each frame logs Frame, load and finish, then a get line and a save line per output, and
    // finally every output's check after all the saves.
    for (unsigned long i = 0; i < frames; ++i) {
        record(out, "Info", "Frame #" + std::to_string(i));
        record(out, "Info", "load input tensor 0 from in0.bin (1/1)");
        now_us += static_cast<long long>(i % 97);  // some spread in the inference times
        record(out, "Info", "kra_finish_job success");
        for (unsigned k = 0; k < outputs; ++k) {
            const std::string j = std::to_string(k);
            record(out, "Info",
                   "get output tensor " + j + " success (" + std::to_string(k + 1) + "/" + n + ")");
            record(out, "Info",
                   "Saved output tensor " + j + " to .//Output_1round_dump_" + j + ".bin");
        }
        for (unsigned k = 0; k < outputs; ++k) {
            record(out, "Crit",
                   "Test Result Check PASS! (" + std::to_string(k + 1) + "/" + n + ")");
        }
    }
    record(out, "Info", "kra_clean_job success");
    record(out, "Info", "kra_unload_graph success");
    record(out, "Info", "kra_deinit_ctx success");
    // The summary reports every frame as passed and none failed.
    record(out, "Crit",
           "Summary: result=PASS frames=" + std::to_string(frames) +
               " planned=" + std::to_string(frames) + " passed=" + std::to_string(frames) +
               " failed=0 second_round_passed=0 first_failed_frame=none "
               "first_failed_output=none first_failed_byte=none stopped_by=none");
    // fclose flushes the buffered records, so a failed close exits with 2.
    return std::fclose(out) == 0 ? 0 : 2;
}

// The cost of one log record in instructions, for callgrind (steady on a
// shared machine, unlike a clock): writes N groups of the six records of
// one frame to standard output, as DbgLogger records or, with --floor, as
// the same lines by plain printf. (Ir(2N) - Ir(N)) / 6N is one record.
//
// kra_record_cost [--floor] N
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbg_logger.h"
#include "plain_header.h"

namespace {

const char kInput[] = "in.bin";
const char kDump[] = "dump/Output_1round_dump_0.bin";

void logger_frame(uint32_t frame) {
    DbgLogger(2)("Frame #%u\n", frame);
    DbgLogger(2)("load input tensor %d from %s (%u/%u)\n", 0, kInput, 1U, 1U);
    DbgLogger(2)("kra_finish_job success\n");
    DbgLogger(2)("get output tensor %u success (%u/%u)\n", 0U, 1U, 1U);
    DbgLogger(2)("Saved output tensor %u to %s\n", 0U, kDump);
    DbgLogger(1)("Test Result Check PASS! (%u/%lu)\n", 1U, 1UL);
}

void floor_frame(plain_header::Clock& clock, uint32_t frame) {
    plain_header::Fields h = clock.now();
    std::printf(PLAIN_HEADER "Frame #%u\n", PLAIN_HEADER_ARGS(h, "Info"), frame);
    h = clock.now();
    std::printf(PLAIN_HEADER "load input tensor %d from %s (%u/%u)\n", PLAIN_HEADER_ARGS(h, "Info"),
                0, kInput, 1U, 1U);
    h = clock.now();
    std::printf(PLAIN_HEADER "kra_finish_job success\n", PLAIN_HEADER_ARGS(h, "Info"));
    h = clock.now();
    std::printf(PLAIN_HEADER "get output tensor %u success (%u/%u)\n", PLAIN_HEADER_ARGS(h, "Info"),
                0U, 1U, 1U);
    h = clock.now();
    std::printf(PLAIN_HEADER "Saved output tensor %u to %s\n", PLAIN_HEADER_ARGS(h, "Info"), 0U,
                kDump);
    h = clock.now();
    std::printf(PLAIN_HEADER "Test Result Check PASS! (%u/%lu)\n", PLAIN_HEADER_ARGS(h, "Crit"), 1U,
                1UL);
}

}  // namespace

int main(int argc, char** argv) {
    const bool floor = argc == 3 && std::strcmp(argv[1], "--floor") == 0;
    if (argc != 2 && !floor) {
        std::fprintf(stderr, "usage: kra_record_cost [--floor] N\n");
        return 2;
    }
    const auto groups = static_cast<uint32_t>(std::strtoul(argv[argc - 1], nullptr, 10));
    plain_header::Clock clock;
    for (uint32_t frame = 0; frame < groups; ++frame) {
        if (floor) {
            floor_frame(clock, frame);
        } else {
            logger_frame(frame);
        }
    }
    std::fflush(stdout);
    return 0;
}

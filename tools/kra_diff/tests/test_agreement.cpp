// kra_test --match and kra_diff judge every element alike: the same pairs
// run through both programs must give the same count of elements outside.
#include "diff_test_support.h"
#include "e2e_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using kra_diff_test::text_of;
using kra_test_support::ScratchDir;
using kra_test_support::write_file;

// Reinterprets a 32-bit pattern as a float through memcpy, so a case can give a value by its exact
// bits.
float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// One input pair and its tolerance, written as the text both programs take on their command lines.
struct AgreementCase {
    const char* name;
    const char* dtype;
    std::string dump;
    std::string golden;
    std::string atol;
    std::string rtol;
    bool nan_equal;
    unsigned outside;  // what both must find
};

void PrintTo(const AgreementCase& c, std::ostream* os) {
    *os << c.name;
}

const AgreementCase kCases[] = {
    {"F32Edge", "f32", text_of<float>({1.0f, 2.0f, -3.0f, 0.0f}),
     text_of<float>({1.5f, 2.25f, -3.5f, -0.0f}), "0.5", "0", false, 0},
    {"F32JustOutside", "f32", text_of<float>({1.0f, 1.0f}), text_of<float>({1.5f, 1.5000001f}),
     "0.5", "0", false, 1},
    {"F32Relative", "f32", text_of<float>({0.1f, 0.2f, 10.0f, 1e-30f}),
     text_of<float>({0.12f, 0.2f, 10.1f, 0.0f}), "0", "0.0999", false, 2},
    {"F32NonFinite", "f32", text_of<float>({kNan, kNan, kInf, kInf, -kInf, 1.0f}),
     text_of<float>({kNan, from_bits(0x7fc00001), kInf, -kInf, 1.0f, kNan}), "1e30", "1", false, 4},
    {"F32NanEqual", "f32", text_of<float>({kNan, kNan, kInf, kInf, -kInf, 1.0f}),
     text_of<float>({kNan, from_bits(0x7fc00001), kInf, -kInf, 1.0f, kNan}), "1e30", "1", true, 3},
    {"F16Subnormals", "f16", text_of<uint16_t>({0x0001, 0x0002, 0x8001, 0x7c00, 0x7e00}),
     text_of<uint16_t>({0x0002, 0x0004, 0x0001, 0x7c00, 0x7e01}), "6e-8", "0", false, 3},
    {"Bf16", "bf16", text_of<uint16_t>({0x3f80, 0x4000, 0x4040}),
     text_of<uint16_t>({0x3f81, 0x4010, 0x4040}), "0.01", "0", false, 1},
    {"I8", "i8", text_of<int8_t>({-128, 127, 0, 5}), text_of<int8_t>({127, -128, 1, 3}), "1", "0",
     false, 3},
    {"U32Large", "u32", text_of<uint32_t>({4294967295u, 0, 1000}),
     text_of<uint32_t>({0, 4294967295u, 1001}), "1", "0", false, 2},
    {"I16RelativeOfNegative", "i16", text_of<int16_t>({-100, -100, 100}),
     text_of<int16_t>({-110, -111, 90}), "0", "0.1", false, 1},
};

class Agreement : public testing::TestWithParam<AgreementCase> {};

TEST_P(Agreement, KraTestAndKraDiffCountTheSameElementsOutside) {
    const AgreementCase& c = GetParam();
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    const std::string size = std::to_string(c.dump.size());
    // The model's input and output sizes both equal the dump's byte count, matching d.bin and
    // g.bin.
    write_file(dir.file("m.txt"), "kra-model 1\ninput " + size + "\noutput " + size + " copy 0\n");
    write_file(dir.file("d.bin"), c.dump);
    write_file(dir.file("g.bin"), c.golden);
    // Gives the same dtype and tolerances in kra_test's --match syntax, e.g. "f32:atol=0.5,rtol=0"
    // with ",nan-equal" appended when asked.
    const std::string match = std::string(c.dtype) + ":atol=" + c.atol + ",rtol=" + c.rtol +
                              (c.nan_equal ? ",nan-equal" : "");
    const kra_e2e::RunResult bench = kra_e2e::run_kra_test(
        {"-b", "m.txt", "-i", "d.bin", "-c", "g.bin", "-d", "out", "-m", "1", "--match", match},
        dir.path());
    // kra_diff gets the same files and tolerances as options and writes its JSON report to r.json.
    std::vector<std::string> diff_args = {"d.bin", "g.bin",  "--dtype", c.dtype,  "--atol",
                                          c.atol,  "--rtol", c.rtol,    "--json", "r.json"};
    if (c.nan_equal) {
        diff_args.push_back("--nan-equal");
    }
    const kra_e2e::RunResult diff = kra_e2e::run_program(KRA_DIFF_BIN, diff_args, dir.path());

    // Each program signals failure its own way: kra_test exits 255 and kra_diff exits 1. Both exit
    // 0 when no element is outside.
    EXPECT_EQ(bench.exit_status, c.outside == 0 ? 0 : 255) << bench.out;
    EXPECT_EQ(diff.exit_status, c.outside == 0 ? 0 : 1) << diff.out << diff.err;
    const nlohmann::json json =
        nlohmann::json::parse(kra_test_support::read_file(dir.file("r.json")));
    // kra_diff's count is the first pair's mismatches in the JSON report.
    EXPECT_EQ(json["pairs"][0]["mismatches"], c.outside);
    std::string bench_outside = "0";
    for (const kra_test_support::Record& record : bench.records) {
        // kra_test's count is the word after "output 0: " in its records, and it stays "0" when no
        // such record exists.
        if (record.message.rfind("output 0: ", 0) == 0) {
            bench_outside = record.message.substr(10, record.message.find(' ', 10) - 10);
        }
    }
    EXPECT_EQ(bench_outside, std::to_string(c.outside)) << bench.out;
}

// Each case becomes its own test, named by its name field.
INSTANTIATE_TEST_SUITE_P(Cases, Agreement, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

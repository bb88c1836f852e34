// Fuzzes kra_diff's comparison of two short buffers and both reports of it,
// holding the counts against a plain element-by-element recount.
//
// Input: byte 0 the element type (mod 9) and, in bit 7, --nan-equal; byte 1
// the tolerance (atol from its low, rtol from its high nibble); byte 2 the
// length of the worst list (mod 17); the rest split in half into dump and
// golden, cut to whole elements.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kra_diff/compare.h"
#include "kra_diff/report.h"

namespace {

// Aborts, naming the broken expectation, so a crash file says what broke.
void require_at(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}
#define require(condition) require_at((condition), #condition)

const double kTolerances[16] = {0,   1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 0.1,
                                0.5, 1,    2,    10,   255,  1e5,  1e30, 1e300};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const kra_diff::DType type = static_cast<kra_diff::DType>((data[0] & 0x7f) % 9);
    kra_diff::Tolerance tolerance;
    tolerance.nan_equal = (data[0] & 0x80) != 0;
    tolerance.atol = kTolerances[data[1] & 0x0f];
    tolerance.rtol = kTolerances[data[1] >> 4];
    const std::size_t top = data[2] % 17;
    const std::size_t element_size = kra_diff::dtype_size(type);
    const std::size_t half = (size - 3) / 2;
    const std::size_t count = half / element_size;
    const uint8_t* dump = data + 3;
    const uint8_t* golden = data + 3 + half;

    kra_diff::Comparer comparer(type, tolerance, top);
    comparer.add(dump, golden, count);
    const kra_diff::Summary s = comparer.summary();

    std::uint64_t mismatches = 0, non_finite = 0, finite = 0;
    bool first_seen = false;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < count; ++i) {
        double d = 0, g = 0;
        kra_diff::decode_elements(type, dump + i * element_size, 1, &d);
        kra_diff::decode_elements(type, golden + i * element_size, 1, &g);
        const bool identical =
            std::memcmp(dump + i * element_size, golden + i * element_size, element_size) == 0;
        if (!identical && !kra_diff::element_passes(d, g, tolerance)) {
            ++mismatches;
            if (!first_seen) {
                first_seen = true;
                first = i;
            }
        }
        if (std::isfinite(d) && std::isfinite(g)) {
            ++finite;
        } else {
            ++non_finite;
        }
    }
    require(s.elements == count);
    require(s.mismatches == mismatches);
    require(s.non_finite == non_finite);
    require(s.has_first_mismatch == first_seen && (!first_seen || s.first_mismatch.index == first));
    require(s.unequal <= count && s.mismatches <= s.unequal);
    std::uint64_t binned = 0;
    for (const std::uint64_t n : s.histogram) {
        binned += n;
    }
    require(binned == finite);
    require(s.worst.size() == std::min<std::uint64_t>(top, s.unequal));
    // NaN differences first, then larger errors, ties by index.
    for (std::size_t i = 0; i + 1 < s.worst.size(); ++i) {
        const double a = s.worst[i].abs_error, b = s.worst[i + 1].abs_error;
        const bool ordered =
            std::isnan(a)
                ? !std::isnan(b) || s.worst[i].index < s.worst[i + 1].index
                : !std::isnan(b) && (a > b || (a == b && s.worst[i].index < s.worst[i + 1].index));
        require(ordered);
    }
    require(s.cosine >= -1 && s.cosine <= 1);
    require(s.max_abs.abs_error >= 0 && s.max_rel_error >= 0);

    kra_diff::Options options;
    options.dtype = type;
    options.tolerance = tolerance;
    options.top = top;
    if (count > 0 && count % 2 == 0) {
        options.shape = {2, count / 2};
    }
    kra_diff::PairResult result;
    result.pair = {"dump.bin", "golden.bin"};
    result.status = s.within_tolerance() ? kra_diff::kExitPass : kra_diff::kExitFail;
    result.summary = s;
    std::ostringstream text;
    kra_diff::write_text_report(text, options, result);
    require(text.str().find(s.within_tolerance() ? "verdict: PASS\n" : "verdict: FAIL\n") !=
            std::string::npos);
    const std::string json = kra_diff::json_report(options, {result}, result.status);
    // Valid JSON (no bare NaN or infinity), with the counts of the summary.
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    require(!parsed.is_discarded());
    require(parsed["pairs"][0]["mismatches"] == s.mismatches);
    return 0;
}

/*
 * Decides whether a dumped tensor matches a golden one element by element, and parses and prints
 * the match specifications that set the rule. A table of element types gives each type's name,
 * byte width and float flag, and parse_dtype, the dtype_ helpers and parse_match look types up in
 * it. check_tensor first compares the raw bytes as a whole. For a differing pair it runs a
 * type-specific loop in which a cheap quick_pass screens blocks of elements. Elements that fail
 * the screen go to Outside::offer, which applies element_passes and records in the TensorCheck the
 * failure count, the first failing index and the worst element by absolute error. decode_elements
 * separately widens raw elements of any type to doubles, decoding f16 and bf16 from their bits.
 */
#include "kra_tolerance/tolerance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kra_tolerance {

namespace {

// One row of kTypes: the enumerator, the text accepted by parse_dtype and printed by dtype_name,
// the element width in bytes, and whether the type is a floating one.
struct DTypeInfo {
    DType type;
    const char* name;
    std::size_t size;
    bool is_float;
};

// Row order has no meaning except that the first row, u8, is what info falls back to.
constexpr DTypeInfo kTypes[] = {
    {DType::u8, "u8", 1, false},   {DType::i8, "i8", 1, false},    {DType::u16, "u16", 2, false},
    {DType::i16, "i16", 2, false}, {DType::u32, "u32", 4, false},  {DType::i32, "i32", 4, false},
    {DType::f16, "f16", 2, true},  {DType::bf16, "bf16", 2, true}, {DType::f32, "f32", 4, true},
};

// Linear search over the nine rows; the table is small enough that no index is kept.
const DTypeInfo& info(DType type) {
    for (const DTypeInfo& entry : kTypes) {
        if (entry.type == type) {
            return entry;
        }
    }
    // A value matching no row gets the u8 row, so dtype_size returns 1 for it rather than zero.
    return kTypes[0];
}

// Copying the bits through memcpy reinterprets them as a float without the aliasing trouble a
// pointer cast would bring.
float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads count packed elements of T with memcpy, so the input needs no alignment, and converts each
// to double; every T used here converts exactly.
template <typename T>
void widen(const unsigned char* bytes, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
        out[i] = static_cast<double>(value);
    }
}

// Two at a time, so the conversion is one vector instruction.
void widen_f32(const unsigned char* bytes, std::size_t count, double* out) {
    using V2f = float __attribute__((vector_size(8)));
    using V2d = double __attribute__((vector_size(16)));
    // Pairs are loaded, converted and stored as two-lane vectors; for count 5 the loop covers
    // elements 0 to 3 and stops with i at 4.
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        V2f pair;
        std::memcpy(&pair, bytes + i * 4, sizeof pair);
        const V2d wide = __builtin_convertvector(pair, V2d);
        std::memcpy(out + i, &wide, sizeof wide);
    }
    // The leftover element when count is odd, or nothing when it is even, goes through the scalar
    // path.
    widen<float>(bytes + i * 4, count - i, out + i);
}

// Same packed, unaligned reading as widen, but each 16-bit pattern is decoded by Convert instead
// of a cast.
template <double (*Convert)(std::uint16_t)>
void widen_half(const unsigned char* bytes, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, bytes + i * 2, 2);
        out[i] = Convert(bits);
    }
}

}  // namespace

// Exact, case-sensitive match against the table names; type is written only on success.
bool parse_dtype(const std::string& name, DType& type) {
    for (const DTypeInfo& entry : kTypes) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

const char* dtype_name(DType type) {
    return info(type).name;
}
std::size_t dtype_size(DType type) {
    return info(type).size;
}
bool dtype_is_float(DType type) {
    return info(type).is_float;
}

// Rebuilds an IEEE binary16 value as the binary32 with the same value, then widens it.
double f16_to_double(std::uint16_t bits) {
    // The sign moves from bit 15 to bit 31 of the float pattern.
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = bits & 0x3ffu;
    // A zero exponent means zero or subnormal, which rebiasing cannot express; 0x0001 gives 2^-24,
    // and the sign is applied afterwards so that 0x8000 gives negative zero.
    if (exponent == 0) {
        // Subnormal: mantissa * 2^-24, exact in a float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return sign != 0 ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    }
    // Infinity or NaN: the float exponent becomes all ones and the 10 mantissa bits move to the
    // top of the 23, so a NaN's mantissa stays non-zero and the value stays NaN.
    if (exponent == 0x1f) {
        return float_from_bits(sign | 0x7f800000u | (mantissa << 13));
    }
    // Normal values: the exponent bias changes from 15 to 127, hence plus 112; 0x3c00 has exponent
    // 15 and mantissa 0, giving float exponent 127 and the value 1.0.
    return float_from_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// bf16 is the upper half of a binary32, so shifting it left 16 bits restores the float exactly,
// NaN and infinity included.
double bf16_to_double(std::uint16_t bits) {
    return float_from_bits(static_cast<std::uint32_t>(bits) << 16);
}

// Fills out[0..count) from count packed elements of type; the caller provides out with room for
// count doubles.
void decode_elements(DType type, const unsigned char* bytes, std::size_t count, double* out) {
    switch (type) {
        case DType::u8:
            widen<std::uint8_t>(bytes, count, out);
            break;
        case DType::i8:
            widen<std::int8_t>(bytes, count, out);
            break;
        case DType::u16:
            widen<std::uint16_t>(bytes, count, out);
            break;
        case DType::i16:
            widen<std::int16_t>(bytes, count, out);
            break;
        case DType::u32:
            widen<std::uint32_t>(bytes, count, out);
            break;
        case DType::i32:
            widen<std::int32_t>(bytes, count, out);
            break;
        case DType::f16:
            widen_half<f16_to_double>(bytes, count, out);
            break;
        case DType::bf16:
            widen_half<bf16_to_double>(bytes, count, out);
            break;
        case DType::f32:
            widen_f32(bytes, count, out);
            break;
    }
}

// Rules: NaN matches only NaN and only with nan_equal set, and an infinity matches only the same
// infinity. Finite values pass when |dump - golden| <= atol + rtol * |golden|, so the bound scales
// with golden alone and swapping the two sides can change the verdict. With atol 0.01 and rtol
// 0.001, golden 100 and dump 100.1 differ by about 0.1 against a bound of 0.11, and they pass.
bool element_passes(double dump, double golden, const Tolerance& tolerance) {
    if (std::isnan(dump) || std::isnan(golden)) {
        return std::isnan(dump) && std::isnan(golden) && tolerance.nan_equal;
    }
    if (std::isinf(dump) || std::isinf(golden)) {
        // Reached with at least one infinity and no NaN; a finite value never equals an infinity,
        // so this passes only for the same infinity on both sides.
        return dump == golden;
    }
    return std::fabs(dump - golden) <= tolerance.atol + tolerance.rtol * std::fabs(golden);
}

namespace {

// A NaN error ranks above every number.
bool worse_error(double error, double than) {
    // Once the recorded worst is NaN nothing replaces it, so the first NaN error found is kept.
    if (std::isnan(than)) {
        return false;
    }
    return std::isnan(error) || error > than;
}

// Records failing elements straight into the referenced TensorCheck; worst_error holds the
// absolute error of the current worst element for later comparisons.
struct Outside {
    TensorCheck& check;
    double worst_error = 0;

    // Out of line: only elements that fail the quick test come here.
    [[gnu::noinline]] void offer(const unsigned char* dump, const unsigned char* golden,
                                 std::size_t size, std::uint64_t index, double d, double g,
                                 const Tolerance& tolerance) {
        // Bit-identical elements never count as failures, even two NaNs with the same bits while
        // nan_equal is off; everything else the quick test rejected is settled by the full rules.
        if (std::memcmp(dump, golden, size) == 0 || element_passes(d, g, tolerance)) {
            return;
        }
        const double error = std::fabs(d - g);
        // The post-increment counts this failure and tells whether it is the first; the first one
        // sets first_outside and seeds the worst whatever its error.
        if (check.outside++ == 0) {
            check.first_outside = index;
            worst_error = error;
            check.worst_index = index;
            check.worst_dump = d;
            check.worst_golden = g;
        } else if (worse_error(error, worst_error)) {
            worst_error = error;
            check.worst_index = index;
            check.worst_dump = d;
            check.worst_golden = g;
        }
    }
};

// Reads one unaligned element of T as a double for the quick and the full test.
template <typename T>
double load(const unsigned char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return static_cast<double>(value);
}

// Half-width counterpart of load, decoding the 16 bits with Convert.
template <double (*Convert)(std::uint16_t)>
double load_half(const unsigned char* bytes) {
    std::uint16_t bits;
    std::memcpy(&bits, bytes, 2);
    return Convert(bits);
}

// The quick test passes an element that element_passes passes, and no
// element it fails: a NaN on either side makes the error NaN, and an
// infinity on either side an infinite or NaN error, whose difference with
// any bound (an infinite one too) is not below zero. Every element it
// does not pass takes the full test.
template <double (*Load)(const unsigned char*), std::size_t Size>
bool quick_pass(const unsigned char* dump, const unsigned char* golden, double atol, double rtol) {
    const double d = Load(dump);
    const double g = Load(golden);
    // With atol 0.5 and rtol 0, dump 3 and golden 2 give 1 - 0.5 = 0.5, which is above zero, so
    // the element goes on to the full test.
    return std::fabs(d - g) - (atol + rtol * std::fabs(g)) <= 0.0;
}

template <double (*Load)(const unsigned char*), std::size_t Size>
void check_each(const Tolerance& tolerance, const unsigned char* dump, const unsigned char* golden,
                std::size_t start, std::size_t end, Outside& outside) {
    // Full path for indices start to end; the values are loaded again for offer because quick_pass
    // returns only its verdict.
    for (std::size_t i = start; i < end; ++i) {
        if (!quick_pass<Load, Size>(dump + i * Size, golden + i * Size, tolerance.atol,
                                    tolerance.rtol)) {
            outside.offer(dump + i * Size, golden + i * Size, Size, i, Load(dump + i * Size),
                          Load(golden + i * Size), tolerance);
        }
    }
}

// Whole blocks are tested first with neither a branch nor a call, a loop
// of a fixed count that the compiler can vectorise; only a block with an
// element that fails the quick test is gone through element by element.
template <double (*Load)(const unsigned char*), std::size_t Size>
void check_elements(const Tolerance& tolerance, const unsigned char* dump,
                    const unsigned char* golden, std::size_t count, Outside& outside) {
    // With count 600, blocks cover elements 0 to 511 and the final check_each takes the remaining
    // 88; below 256 elements no block runs and check_each takes them all.
    constexpr std::size_t kBlock = 256;
    const double atol = tolerance.atol;
    const double rtol = tolerance.rtol;
    std::size_t start = 0;
    for (; start + kBlock <= count; start += kBlock) {
        const unsigned char* d = dump + start * Size;
        const unsigned char* g = golden + start * Size;
        // Failures are counted rather than broken out of, keeping the inner loop free of branches.
        unsigned failing = 0;
        for (std::size_t k = 0; k < kBlock; ++k) {
            failing += quick_pass<Load, Size>(d + k * Size, g + k * Size, atol, rtol) ? 0U : 1U;
        }
        if (failing != 0) {
            check_each<Load, Size>(tolerance, dump, golden, start, start + kBlock, outside);
        }
    }
    check_each<Load, Size>(tolerance, dump, golden, start, count, outside);
}

// Accepts a non-negative finite number that fills the whole text. A leading space, plus or minus
// is refused up front because strtod would otherwise skip or accept it.
bool parse_number(const std::string& text, double& value) {
    if (text.empty() || text[0] == ' ' || text[0] == '+' || text[0] == '-') {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // Trailing text leaves end short of the terminator, and inf, nan and an overflow such as 1e999
    // parse but fail isfinite.
    return *end == '\0' && std::isfinite(value) && value >= 0;
}

}  // namespace

// Compares bytes / dtype_size(type) elements of dump and golden; both buffers must hold at least
// that many whole elements.
TensorCheck check_tensor(DType type, const Tolerance& tolerance, const unsigned char* dump,
                         const unsigned char* golden, std::size_t bytes) {
    TensorCheck check;
    // Bytes past the last whole element are not compared: 7 bytes of f32 give one element and
    // three ignored bytes.
    const std::size_t count = bytes / dtype_size(type);
    check.elements = count;
    // A byte-identical pair returns with identical set and no failures recorded, without decoding
    // a single element.
    if (std::memcmp(dump, golden, count * dtype_size(type)) == 0) {
        check.identical = true;
        return check;
    }
    // Every failure goes through outside into check, so check is complete once the switch ends.
    Outside outside{check};
    switch (type) {
        case DType::u8:
            check_elements<load<std::uint8_t>, 1>(tolerance, dump, golden, count, outside);
            break;
        case DType::i8:
            check_elements<load<std::int8_t>, 1>(tolerance, dump, golden, count, outside);
            break;
        case DType::u16:
            check_elements<load<std::uint16_t>, 2>(tolerance, dump, golden, count, outside);
            break;
        case DType::i16:
            check_elements<load<std::int16_t>, 2>(tolerance, dump, golden, count, outside);
            break;
        case DType::u32:
            check_elements<load<std::uint32_t>, 4>(tolerance, dump, golden, count, outside);
            break;
        case DType::i32:
            check_elements<load<std::int32_t>, 4>(tolerance, dump, golden, count, outside);
            break;
        case DType::f16:
            check_elements<load_half<f16_to_double>, 2>(tolerance, dump, golden, count, outside);
            break;
        case DType::bf16:
            check_elements<load_half<bf16_to_double>, 2>(tolerance, dump, golden, count, outside);
            break;
        case DType::f32:
            check_elements<load<float>, 4>(tolerance, dump, golden, count, outside);
            break;
    }
    return check;
}

// Reads "exact" or "DTYPE:word,word...", where each word is atol=X, rtol=Y or nan-equal, each at
// most once and in any order. For example, "f32:rtol=0.01,nan-equal" gives type f32, rtol 0.01 and
// nan_equal set, and atol keeps its Tolerance default.
bool parse_match(const std::string& text, Match& match, std::string& error) {
    if (text == "exact") {
        match = Match{};
        return true;
    }
    // The first colon splits the type from the words; a missing colon fails here just like an
    // unknown type.
    const std::size_t colon = text.find(':');
    Match parsed;
    parsed.exact = false;
    if (colon == std::string::npos || !parse_dtype(text.substr(0, colon), parsed.type)) {
        error = "'" + text +
                "' is not exact or DTYPE:atol=X,rtol=Y[,nan-equal] (DTYPE one of u8 i8 u16 i16 u32 "
                "i32 f16 bf16 f32)";
        return false;
    }
    bool seen_atol = false, seen_rtol = false, seen_nan = false;
    std::size_t start = colon + 1;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // The last word runs to the end of the text; an empty word, from "f32:" or from a trailing
        // or doubled comma, matches no branch and fails.
        const std::string word =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bool valid = true;
        if (word == "nan-equal") {
            valid = !seen_nan;
            seen_nan = true;
            parsed.tolerance.nan_equal = true;
        } else if (word.compare(0, 5, "atol=") == 0) {
            // A repeated key fails even when its value is valid, so "f16:atol=1,atol=2" is refused
            // at the second word.
            valid = !seen_atol && parse_number(word.substr(5), parsed.tolerance.atol);
            seen_atol = true;
        } else if (word.compare(0, 5, "rtol=") == 0) {
            valid = !seen_rtol && parse_number(word.substr(5), parsed.tolerance.rtol);
            seen_rtol = true;
        } else {
            valid = false;
        }
        if (!valid) {
            error = "'";
            error.append(text).append("': '").append(word);
            error.append("' is not atol=X, rtol=Y (once each, finite, from 0) or nan-equal");
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // parsed is copied out only after every word passed, so a failed parse leaves match as it was.
    match = parsed;
    return true;
}

// %.17g prints enough digits for strtod to read back the same double, so text made from a parsed
// non-exact Match parses again to the same type and tolerances.
std::string match_text(const Match& match) {
    if (match.exact) {
        return "exact";
    }
    char text[128];
    // 128 bytes covers the longest case: a four-letter type, two %.17g numbers of at most 24
    // characters each, and the fixed words, about 74 characters in all.
    std::snprintf(text, sizeof(text), "%s:atol=%.17g,rtol=%.17g%s", dtype_name(match.type),
                  match.tolerance.atol, match.tolerance.rtol,
                  match.tolerance.nan_equal ? ",nan-equal" : "");
    return text;
}

}  // namespace kra_tolerance

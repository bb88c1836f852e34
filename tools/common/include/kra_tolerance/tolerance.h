// Element types of an output tensor and the tolerance test of its elements:
// one implementation for kra_test's checks and kra_diff's reports, so the
// two never disagree on an element.
#ifndef KRA_TOLERANCE_TOLERANCE_H
#define KRA_TOLERANCE_TOLERANCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kra_tolerance {

enum class DType { u8, i8, u16, i16, u32, i32, f16, bf16, f32 };

// "u8", "f16", ... as the command lines write them; false for anything else.
bool parse_dtype(const std::string& name, DType& type);
const char* dtype_name(DType type);
std::size_t dtype_size(DType type);
bool dtype_is_float(DType type);

// IEEE half and bfloat16 bit patterns; every value, NaN payloads aside, is exact.
double f16_to_double(std::uint16_t bits);
double bf16_to_double(std::uint16_t bits);

// Widens count elements stored at bytes (native byte order, no alignment
// needed) into out.
void decode_elements(DType type, const unsigned char* bytes, std::size_t count, double* out);

// An element passes when its bytes are the same on both sides, or when
// |dump - golden| <= atol + rtol * |golden|; NaN equals a NaN of other bits
// only with nan_equal; an infinity only equals itself.
struct Tolerance {
    double atol = 0;
    double rtol = 0;
    bool nan_equal = false;
};

// The test of two values whose bytes differ.
bool element_passes(double dump, double golden, const Tolerance& tolerance);

// A whole tensor against its golden data.
struct TensorCheck {
    std::uint64_t elements = 0;
    std::uint64_t outside = 0;  // elements outside the tolerance
    bool identical = false;     // every byte equal
    // The element outside the tolerance with the largest error (a NaN on
    // either side first), the first of equals; valid when outside > 0.
    std::uint64_t worst_index = 0;
    double worst_dump = 0;
    double worst_golden = 0;
    std::uint64_t first_outside = 0;
};

// bytes / dtype_size(type) elements; a partial last element is not compared.
TensorCheck check_tensor(DType type, const Tolerance& tolerance, const unsigned char* dump,
                         const unsigned char* golden, std::size_t bytes);

// How one output is checked: byte for byte, or element by element.
struct Match {
    bool exact = true;
    DType type = DType::u8;
    Tolerance tolerance;
};

// "exact" or "DTYPE:atol=X,rtol=Y[,nan-equal]" (atol and rtol each at most
// once, 0 when left out, finite and not negative). On failure, error says why.
bool parse_match(const std::string& text, Match& match, std::string& error);
// The canonical text of a match, which parse_match reads back.
std::string match_text(const Match& match);

}  // namespace kra_tolerance

#endif  // KRA_TOLERANCE_TOLERANCE_H

// Element types of a dump file and their exact widening to double.
#ifndef KRA_DIFF_DTYPE_H
#define KRA_DIFF_DTYPE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kra_diff {

enum class DType { u8, i8, u16, i16, u32, i32, f16, bf16, f32 };

// "u8", "f16", ... as the command line writes them; false for anything else.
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

}  // namespace kra_diff

#endif  // KRA_DIFF_DTYPE_H

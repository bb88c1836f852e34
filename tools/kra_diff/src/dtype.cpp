/*
 * Describes each element type through one table of name, byte size and float flag, and turns a
 * packed byte buffer of one type into doubles. parse_dtype and the dtype_* lookups read that
 * table. decode_elements switches on the type and hands the buffer to a loop that memcpy's each
 * element out, so the bytes need no alignment. The two 16-bit float formats are rebuilt as float
 * bit patterns before widening, and f32 goes through a two-lane vector conversion with a scalar
 * tail.
 */
#include "kra_diff/dtype.h"

#include <cstring>

namespace kra_diff {

namespace {

struct DTypeInfo {
    DType type;
    const char* name;
    std::size_t size;
    bool is_float;
};

constexpr DTypeInfo kTypes[] = {
    {DType::u8, "u8", 1, false},    {DType::i8, "i8", 1, false},     {DType::u16, "u16", 2, false},
    {DType::i16, "i16", 2, false},  {DType::u32, "u32", 4, false},   {DType::i32, "i32", 4, false},
    {DType::f16, "f16", 2, true},   {DType::bf16, "bf16", 2, true},  {DType::f32, "f32", 4, true},
};

// Linear search over the nine entries; a value not in the table falls back to the u8 entry instead
// of failing.
const DTypeInfo& info(DType type) {
    for (const DTypeInfo& entry : kTypes) {
        if (entry.type == type) {
            return entry;
        }
    }
    return kTypes[0];
}

float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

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
    std::size_t i = 0;
    // The bound i + 2 <= count keeps each pair inside the buffer; for count 5 the loop converts
    // elements 0 to 3 and leaves i at 4.
    for (; i + 2 <= count; i += 2) {
        V2f pair;
        std::memcpy(&pair, bytes + i * 4, sizeof pair);
        const V2d wide = __builtin_convertvector(pair, V2d);
        std::memcpy(out + i, &wide, sizeof wide);
    }
    // The remaining zero or one element goes through the scalar path.
    widen<float>(bytes + i * 4, count - i, out + i);
}

template <double (*Convert)(std::uint16_t)>
void widen_half(const unsigned char* bytes, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, bytes + i * 2, 2);
        out[i] = Convert(bits);
    }
}

}  // namespace

bool parse_dtype(const std::string& name, DType& type) {
    for (const DTypeInfo& entry : kTypes) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

const char* dtype_name(DType type) { return info(type).name; }
std::size_t dtype_size(DType type) { return info(type).size; }
bool dtype_is_float(DType type) { return info(type).is_float; }

double f16_to_double(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = bits & 0x3ffu;
    // Exponent zero covers both zero and subnormals, so a zero mantissa gives +0 or -0 by the
    // sign.
    if (exponent == 0) {
        // Subnormal: mantissa * 2^-24, exact in a float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return sign != 0 ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
    }
    // All-ones exponent gives infinity when the mantissa is zero, otherwise NaN with the mantissa
    // bits kept at the top of the float mantissa.
    if (exponent == 0x1f) {
        return float_from_bits(sign | 0x7f800000u | (mantissa << 13));
    }
    // Normal numbers: the exponent is rebiased from half precision's 15 to single precision's 127
    // by adding 112, and the 10 mantissa bits move to the top of the 23-bit field, which is exact.
    return float_from_bits(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

double bf16_to_double(std::uint16_t bits) {
    // bf16 is the upper half of an f32, so shifting the bits up by 16 rebuilds it exactly.
    return float_from_bits(static_cast<std::uint32_t>(bits) << 16);
}

void decode_elements(DType type, const unsigned char* bytes, std::size_t count, double* out) {
    switch (type) {
    case DType::u8: widen<std::uint8_t>(bytes, count, out); break;
    case DType::i8: widen<std::int8_t>(bytes, count, out); break;
    case DType::u16: widen<std::uint16_t>(bytes, count, out); break;
    case DType::i16: widen<std::int16_t>(bytes, count, out); break;
    case DType::u32: widen<std::uint32_t>(bytes, count, out); break;
    case DType::i32: widen<std::int32_t>(bytes, count, out); break;
    case DType::f16: widen_half<f16_to_double>(bytes, count, out); break;
    case DType::bf16: widen_half<bf16_to_double>(bytes, count, out); break;
    case DType::f32: widen_f32(bytes, count, out); break;
    }
}

}  // namespace kra_diff

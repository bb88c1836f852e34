// The summary record's text, written from kSummaryFields in their order.
#ifndef KRA_RECORDS_SUMMARY_H
#define KRA_RECORDS_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "kra_records/catalogue.h"

namespace kra_records {

// One field's value; a default one is written "none".
struct FieldValue {
    // Is decides which one of text, count and decimal summary_text reads. A default-constructed
    // value is None and prints as kNone, whatever the other members hold.
    enum class Is : uint8_t { None, Text, Count, Decimal } is = Is::None;
    const char* text = nullptr;
    uint64_t count = 0;
    double decimal = 0;

    // Only the pointer is stored, so the characters must still exist when summary_text runs. A
    // null pointer prints as kNone.
    static FieldValue of_text(const char* value) {
        FieldValue v;
        v.is = Is::Text;
        v.text = value;
        return v;
    }
    static FieldValue of_count(uint64_t value) {
        FieldValue v;
        v.is = Is::Count;
        v.count = value;
        return v;
    }
    // known false: nothing to count ("none").
    static FieldValue of_count(uint64_t value, bool known) {
        return known ? of_count(value) : FieldValue{};
    }
    static FieldValue of_decimal(double value) {
        FieldValue v;
        v.is = Is::Decimal;
        v.decimal = value;
        return v;
    }
};

using SummaryValues = FieldValue[kSummaryFieldCount];

// "result=PASS frames=3 ...": every field of kSummaryFields, in order.
inline std::string summary_text(const SummaryValues& values) {
    std::string text;
    // 32 bytes per field is a guess at the usual length that avoids regrowth. It only sets
    // capacity and caps nothing.
    text.reserve(32 * kSummaryFieldCount);
    for (size_t i = 0; i < kSummaryFieldCount; ++i) {
        const SummaryField& f = kSummaryFields[i];
        const FieldValue& v = values[i];
        // number is refilled for each field, and shown points into it only until the append below,
        // so one buffer per iteration is enough.
        char number[64];
        const char* shown = kNone;
        if (v.is == FieldValue::Is::Text && v.text != nullptr) {
            shown = v.text;
        } else if (v.is == FieldValue::Is::Count) {
            std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(v.count));
            shown = number;
        } else if (v.is == FieldValue::Is::Decimal) {
            // f.decimals sets the digits after the point: 3.14159 with decimals 2 prints "3.14".
            std::snprintf(number, sizeof(number), "%.*f", f.decimals, v.decimal);
            shown = number;
        }
        // The space goes only between fields, so the text has no leading or trailing blank.
        if (i > 0) {
            text += ' ';
        }
        text += f.name;
        text += '=';
        text += shown;
    }
    return text;
}

}  // namespace kra_records

#endif  // KRA_RECORDS_SUMMARY_H

// Shared by kra_diff's tests: typed values as the raw bytes of a dump file.
#ifndef KRA_DIFF_TEST_SUPPORT_H
#define KRA_DIFF_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kra_diff_test {

template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(T));
    if (!values.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

template <typename T>
std::string text_of(const std::vector<T>& values) {
    const std::vector<unsigned char> bytes = bytes_of(values);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kra_diff_test

#endif  // KRA_DIFF_TEST_SUPPORT_H

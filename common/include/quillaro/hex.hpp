#pragma once

// Hexadecimal digits, as JSON's "\uXXXX" escapes and URL percent escapes use them.

#include <cstddef>
#include <string_view>

namespace quillaro {

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of exactly four hexadecimal digits (a "\u" escape's code unit), or -1.
constexpr long hex4(std::string_view digits) {
    if (digits.size() < 4) return -1;
    long unit = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_digit(digits[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

}  // namespace quillaro

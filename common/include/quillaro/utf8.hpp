#pragma once

// UTF-8 checks for text from outside (engine output, page messages, URLs).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillaro {

// The UTF-8 sequence at text[pos]: its length when valid; otherwise the length
// of the longest start of a valid sequence there (at least 1), which a lossy
// conversion replaces as one unit.
struct Utf8Sequence {
    bool valid;
    std::size_t length;
};
Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Replaces every maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace quillaro

/*
 * Checks UTF-8 by byte ranges, without building code points. utf8_sequence judges one position and
 * says how far to advance, valid or not; is_valid_utf8 stops at the first bad sequence, while
 * utf8_lossy replaces it and goes on. The reported length is at least 1, so both loops always move
 * forward.
 */
#include "quillaro/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quillaro {

// pos must lie inside text, as the lead byte is read unchecked.
Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {true, 1};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1 or anything above F4 can start no sequence.
        return {false, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {false, i};
        unsigned char next = byte(pos + i);
        // Only the second byte has a range that depends on the lead. For E2 82 41 this stops at i
        // = 2, so the lossy conversion writes one U+FFFD and keeps the 41 as a letter.
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return {false, i};
    }
    return {true, length};
}

bool is_valid_utf8(std::string_view text) {
    const std::size_t size = text.size();
    for (std::size_t pos = 0; pos < size;) {
        // Plain ASCII, eight bytes at a time: the common case for protocol lines.
        if (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, sizeof word);
            // A set top bit in any byte marks non-ASCII, whatever the byte order.
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        auto sequence = utf8_sequence(text, pos);
        if (!sequence.valid) return false;
        pos += sequence.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto sequence = utf8_sequence(text, pos);
        if (sequence.valid) {
            out.append(text.substr(pos, sequence.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        pos += sequence.length;
    }
    return out;
}

}  // namespace quillaro

#pragma once

// The nesting rule of quillaro/json_nesting.hpp in its plainest form, for the
// tests and fuzz targets that hold the program's readers to it. The program
// itself counts the depth as it reads and has no use for this.

#include "quillaro/json_nesting.hpp"

#include <cstddef>
#include <string_view>

namespace quillaro::testing {

// True when no array or object in `text` lies deeper than `limit` levels.
// Brackets inside strings do not count; the text need not be valid JSON.
inline bool json_nesting_within(std::string_view text, std::size_t limit = max_json_nesting) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

}  // namespace quillaro::testing

#pragma once

// The nesting bound for JSON text from outside (engine lines, page messages):
// the JSON library copies, compares and writes values recursively, so a line of
// a few hundred kilobytes of "[[[[…" would overflow a thread's stack. The engine
// link's line scanner and the bridge's page-message reader count the depth as
// they read and refuse text nested deeper than max_json_nesting before the
// library builds a value of it. json_nesting_within states the same rule on
// its own, in the plainest form: the tests hold both readers to it.

#include <cstddef>
#include <string_view>

namespace quillaro {

// Far above what any request, reply, event or page message carries.
inline constexpr std::size_t max_json_nesting = 512;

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

}  // namespace quillaro

#pragma once

// Reading JSON text from the engine without building a tree of all of it: a
// validating scanner that accepts and refuses exactly what
// nlohmann::json::parse does, tokens that point into the checked text, and
// the value of a token built only when it is needed.

#include "quillaro/json_nesting.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace engine_link::json_text {

// Skips JSON white space.
inline const char* skip_space(const char* p, const char* end) {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// Whether the text of a JSON number without fraction or exponent fits the
// 64-bit integer types (signed when negative, else unsigned).
bool fits_integer(const char* begin, const char* end);

// A validating scanner for one line of JSON, following RFC 8259 exactly as
// nlohmann::json::parse does (a UTF-8 byte order mark may lead; numbers that
// overflow a double are refused), except that a NUL byte after the value is
// refused where the library's reader would stop at it. The text is known to be UTF-8. Values nested
// deeper than quillaro::max_json_nesting are refused, which also bounds the
// recursion.
class Scanner {
public:
    Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

    const char* position() const { return p_; }
    bool at_end() const { return p_ == end_; }
    bool peek(char c) const { return p_ != end_ && *p_ == c; }
    void advance() { ++p_; }

    void skip_bom() {
        if (end_ - p_ >= 3 && p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') p_ += 3;
    }
    void skip_space() { p_ = json_text::skip_space(p_, end_); }

    // A string token; `escaped` tells whether it holds a backslash escape.
    bool string(bool& escaped);
    // A number token; `integer` tells whether it is one without fraction or
    // exponent that fits the 64-bit integer types.
    bool number(bool& integer);
    bool value();

    // The items of an object or array after its opening bracket, separated by
    // commas, each read by `item`, up to and past `close`.
    template <typename Item>
    bool items(char close, Item&& item) {
        skip_space();
        if (!peek(close)) {
            for (;;) {
                if (!item()) return false;
                skip_space();
                if (!peek(',')) break;
                ++p_;
                skip_space();
            }
            if (!peek(close)) return false;
        }
        ++p_;
        return true;
    }

private:
    bool digits();
    bool word(std::string_view text);
    // Nested deeper than max_json_nesting: refused like text that is not JSON
    // (the JSON library copies and writes values recursively).
    bool enter() { return ++depth_ <= quillaro::max_json_nesting; }
    bool object();
    bool array();

    const char* p_;
    const char* end_;
    std::size_t depth_ = 1;  // inside the line's top-level object
};

// The text of one valid JSON token.
struct Token {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool escaped = false;  // strings: holds a backslash escape

    bool present() const { return begin != nullptr; }
    bool is_string() const { return present() && *begin == '"'; }
    std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The text a valid string token stands for.
std::string string_value(const Token& token);

// The value of a token the Scanner has checked, as nlohmann::json::parse would
// build it (non-negative integers unsigned, negative ones signed, others
// double; a key given twice keeps its last value); null for an absent token.
nlohmann::json value_of(const Token& token);

}  // namespace engine_link::json_text

#pragma once

// Reading JSON text from the engine without building a tree of all of it: a
// validating reader that accepts and refuses exactly what
// nlohmann::json::parse does, and builds, in the same pass, only the values
// it is asked for.

#include "quillaro/json_nesting.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace engine_link::json_text {

// A validating reader for one line of JSON, following RFC 8259 exactly as
// nlohmann::json::parse does (a UTF-8 byte order mark may lead; numbers that
// overflow a double are refused), except that a NUL byte after the value is
// refused where the library's reader would stop at it. The text is known to
// be UTF-8. Values nested deeper than quillaro::max_json_nesting are refused,
// which also bounds the recursion.
//
// Each value is read once: checked, and built where the caller passes
// somewhere to put it, as the library would build it (non-negative integers
// unsigned, negative ones signed, other numbers double; a key given twice
// keeps its last value). A number is read by one grammar and converted once.
class Reader {
public:
    Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool at_end() const { return p_ == end_; }
    bool peek(char c) const { return p_ != end_ && *p_ == c; }
    void advance() { ++p_; }

    void skip_bom() {
        if (end_ - p_ >= 3 && p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') p_ += 3;
    }
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // A string, its text decoded into `*out` unless `out` is null.
    bool string(std::string* out);
    // Any value, built into `*out` unless `out` is null.
    bool value(nlohmann::json* out);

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

    // "key": after an object's key, the colon and the space around it.
    bool colon() {
        skip_space();
        if (!peek(':')) return false;
        ++p_;
        skip_space();
        return true;
    }

private:
    bool number(nlohmann::json* out);
    bool escape(std::string* out);
    bool digits();
    bool word(std::string_view text);
    // Nested deeper than max_json_nesting: refused like text that is not JSON
    // (the JSON library copies and writes values recursively).
    bool enter() { return ++depth_ <= quillaro::max_json_nesting; }
    bool object(nlohmann::json* out);
    bool array(nlohmann::json* out);

    const char* p_;
    const char* end_;
    std::size_t depth_ = 1;  // inside the line's top-level object
};

}  // namespace engine_link::json_text

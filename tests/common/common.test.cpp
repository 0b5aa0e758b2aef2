// The helpers shared by the host and the engine link.

#include "json_nesting_within.hpp"
#include "quillaro/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillaro {
namespace {

TEST(Utf8, ValidationAndReplacement) {
    struct Case {
        std::string text;
        bool valid;
        std::string lossy;
    };
    std::vector<Case> cases = {
        {"ascii", true, "ascii"},
        {"Grüße €𝄞", true, "Grüße €𝄞"},
        {"bad\xff", false, "bad\xEF\xBF\xBD"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"cut\xE2\x82", false, "cut\xEF\xBF\xBD"},  // one truncated sequence, one replacement
        // Long ASCII runs are checked a word at a time; what follows them still counts.
        {"0123456789abcdef\x80", false, "0123456789abcdef\xEF\xBF\xBD"},
        {"01234567\xC3\xA9"
         "01234567\xC3\xA9",
         true,
         "01234567\xC3\xA9"
         "01234567\xC3\xA9"},
        {"0123456\xC3\xA9\xE2\x82\xAC"
         "0123456789",
         true,
         "0123456\xC3\xA9\xE2\x82\xAC"
         "0123456789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
    }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool within;
    } cases[] = {
        {"", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"{\"a\":[{\"b\":[]}]}", 4, true},
        {"{\"a\":[{\"b\":[]}]}", 3, false},
        {"[\"[[[[\"]", 1, true},
        {"[\"\\\"[[[\"]", 1, true},  // an escaped quote does not end the string
        {"]]]][", 1, true},          // stray closers never go below zero
        {nested(512), 512, true},
        {nested(513), 512, false},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::json_nesting_within(c.text, c.limit), c.within) << c.text;
}

}  // namespace
}  // namespace quillaro

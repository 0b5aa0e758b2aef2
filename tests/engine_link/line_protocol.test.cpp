/*
 * Checks the text layer between host and engine: sorting one engine line into event, reply or
 * dropped line, writing a request as a line, wording paths and system errors, and cutting a byte
 * stream into lines. classify_line is first held to fixed expectations and then compared, over
 * many damaged inputs, with testing::classify_parsed, both results being turned into text by
 * testing::describe. The tests start no engine and share no state, so they can run in any order.
 */
#include "line_protocol.hpp"
#include "messages.hpp"
#include "parsed_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace engine_link {
namespace {

using nlohmann::json;

TEST(ClassifyLine, DropsWhatIsNeitherEventNorReply) {
    // An id counts only when written as an unsigned integer that fits 64 bits. 1.0 is refused
    // although its value is whole, and 18446744073709551616 is 2^64, one above the largest
    // uint64_t. The last input lacks its closing brace, so a readable id does not rescue a line
    // that is not complete JSON.
    for (const char* line : {"plain words", "", "[1,2]", "\"text\"", "42", "{}", R"({"id":"1"})", R"({"id":-1})",
                             R"({"id":1.5})", R"({"id":1.0})", R"({"id":null,"result":1})",
                             R"({"id":18446744073709551616})", R"({"event":5})", R"({"id":1)"}) {
        EXPECT_TRUE(std::holds_alternative<DroppedLine>(classify_line(line))) << line;
    }
}

TEST(ClassifyLine, EventWinsOverId) {
    auto line = classify_line(R"({"event":"log","id":7,"payload":{"level":"INFO","message":"m"}})");
    auto* event = std::get_if<EventLine>(&line);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->name, "log");
    EXPECT_EQ(event->payload, json({{"level", "INFO"}, {"message", "m"}}));

    // A missing payload is not an error: the event arrives with a null payload.
    auto bare = classify_line(R"({"event":"ready"})");
    ASSERT_TRUE(std::holds_alternative<EventLine>(bare));
    EXPECT_TRUE(std::get<EventLine>(bare).payload.is_null());
}

// An event key makes the line an event only when its value is a string. With the number 5 there,
// the line is still a reply to call 3.
TEST(ClassifyLine, NonStringEventFallsThroughToId) {
    auto line = classify_line(R"({"event":5,"id":3,"result":true})");
    ASSERT_TRUE(std::holds_alternative<ReplyLine>(line));
    EXPECT_EQ(std::get<ReplyLine>(line).id, 3u);
}

TEST(ClassifyLine, RepliesCarryTheirErrorOrResult) {
    struct Case {
        const char* line;
        std::uint64_t id;
        // Holds a value only when the line's error is a string. A null or an object such as
        // {"code":1} leaves it empty, and the result is then kept.
        std::optional<std::string> error;
        // Null when the line has no result, and also when it has an error text: the case with id 3
        // carries "result":1, which is discarded.
        json result;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"id":0})", 0, std::nullopt, nullptr},
             {R"( {"id":4,"error":null,"result":5} )", 4, std::nullopt, 5},
             {R"({"id":-0,"result":{"b":[1,2.5,"x"],"a":null}})", 0, std::nullopt,
              json::parse(R"({"a":null,"b":[1,2.5,"x"]})")},
             {R"({"id":18446744073709551615})", 18446744073709551615u, std::nullopt, nullptr},
             {R"({"result":1,"id":3,"error":"Fehler \"x\" \u00fc"})", 3, "Fehler \"x\" \xC3\xBC", nullptr},
             {R"({"id":5,"error":{"code":1},"result":"r"})", 5, std::nullopt, "r"},
             {R"({"\u0069d":6,"result":1,"result":2})", 6, std::nullopt, 2},  // escaped key; the last of two wins
         }) {
        auto line = classify_line(c.line);
        auto* reply = std::get_if<ReplyLine>(&line);
        // Must be an ASSERT, because the next lines dereference the pointer; it is null if the
        // line was classified as anything but a reply.
        ASSERT_NE(reply, nullptr) << c.line;
        EXPECT_EQ(reply->id, c.id) << c.line;
        EXPECT_EQ(reply->error, c.error) << c.line;
        EXPECT_EQ(reply->result, c.result) << c.line;
    }
}

TEST(ClassifyLine, AgreesWithTheParsedTree) {
    const std::vector<std::string> seeds = {
        R"({"event":"log","payload":{"level":"INFO","message":"m\u00e4\n"}})",
        R"({"event":"tick","payload":{"i":42}})",
        R"({"id":7,"result":{"id":"dkb-giro","field":"label","value":"Girokonto"}})",
        R"({"id":12,"error":"Falsches Master-Passwort.","result":null})",
        R"(  {"id" : 3 , "result" : [true, false, null, -1.5e+3, 0.25E-2, "\ud83d\ude00"]}  )",
        R"({"event":"a","event":5,"id":2,"result":"\/\b\f\r\t\"\\"})",
        R"({"id":123456789012345678901234567890,"result":1})",
        R"({"id":-0,"result":1e308,"x":1e309})",
        R"({"id":1,"result":1e-400,"y":-9223372036854775809})",
        "\xEF\xBB\xBF{\"event\":\"bom\"}",
        R"({"id":2,"result":"\u0000","z":"\udc00"})",
        R"({"id":2,"result":"\ud800\u0041"})",
        R"({"":{},"id":[],"event":{"event":"inner"},"payload":[[{}]]})",
        R"({"id":9,"result":"tab	inside"})",
        R"({"id":10,"result":{"a":[1,-2,3.5,-0,0,18446744073709551616,-9223372036854775809,1E2],"a":{"b":"\u00fc\"x"}}})",
        R"({"event":"deep","payload":{"x":[{"y":[[],{}]},"z",true,false,null],"w":{ "v" : -1.25e-3 }}})",
        // Integers at the edges of both types, and a number longer than 64 characters.
        R"({"id":1,"result":[9223372036854775807,-9223372036854775808,18446744073709551615,1234567890123456789,)"
        R"(-123456789012345678,0.10000000000000000000000000000000000000000000000000000000000000000001e1]})",
        R"({"event":"s","payload":["\u00e4\u20ac\ud800\udc00\u007f\u0080\u07ff\u0800\uffff","a\"b\\c\/d"]})",
    };
    // Each seed, and each seed with one byte removed or replaced by a byte that
    // matters to JSON.
    const std::string replacements =
        "\"\\{}[]:,0-+e.Eu \r\t\x01"
        "a9";
    // The scanner must accept, refuse and read exactly what the parsed tree does.
    auto check = [&](const std::string& line) {
        // Comparing descriptions covers kind and content in one step, and the printed line is the
        // input needed to repeat a failure.
        EXPECT_EQ(testing::describe(classify_line(line)), testing::describe(testing::classify_parsed(line))) << line;
    };
    // At and beyond the deepest nesting that is read (the line's object is one level).
    for (std::size_t depth : {510, 511, 512}) {
        // With the surrounding object the totals are 511, 512 and 513 levels, so the depth
        // counting is compared on neighbouring values, for events here and for replies below.
        check(R"({"event":"n","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
        check(R"({"id":1,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    }
    // NUL bytes after the value, and inside it (found by the fuzz target).
    check(std::string(R"({"id":3,"error":"X"})") + std::string(3, '\0'));
    // The NUL is appended as a single char because a C string literal passed to std::string would
    // end at it.
    check(std::string(R"({"id":3,"error":"X)") + '\0' + "\"}");
    for (const auto& seed : seeds) {
        check(seed);
        for (std::size_t i = 0; i < seed.size(); ++i) {
            // For the last index, i + 1 equals the size; substr then returns an empty string
            // instead of throwing.
            check(seed.substr(0, i) + seed.substr(i + 1));
            for (char c : replacements) {
                // Starts again from the seed, so a line never carries more than one change. With
                // 21 replacement bytes, a seed of 100 bytes gives 1 + 100 * 22 = 2201 checks.
                std::string changed = seed;
                changed[i] = c;
                check(changed);
            }
        }
    }
}

TEST(RequestLine, CompactWithKeysAscendingAtEveryLevel) {
    // The keys are given out of order on purpose, at the top and in "nested". The line break
    // inside "value" has to come out as an escape, since a raw one would split the request into
    // two lines.
    auto params = json::parse(R"({"value":"Zeile\neins ü","id":"a","field":"label","nested":{"b":[2,1],"a":{}}})");
    EXPECT_EQ(request_line(12, "setAccountOption", params),
              "{\"id\":12,\"method\":\"setAccountOption\",\"params\":{\"field\":\"label\",\"id\":\"a\","
              "\"nested\":{\"a\":{},\"b\":[2,1]},\"value\":\"Zeile\\neins ü\"}}\n");
    // Null params are written out, not left off, so a request has the same three keys either way.
    EXPECT_EQ(request_line(1, "listAccounts", nullptr), "{\"id\":1,\"method\":\"listAccounts\",\"params\":null}\n");
    // Text that is not UTF-8 cannot be JSON; it is replaced rather than failing the call.
    EXPECT_EQ(request_line(2, "a\xff", nullptr), "{\"id\":2,\"method\":\"a\xEF\xBF\xBD\",\"params\":null}\n");
    // A method name with quotes, backslashes or controls is escaped like any string.
    EXPECT_EQ(request_line(3, "x\"\\\n{", nullptr), "{\"id\":3,\"method\":\"x\\\"\\\\\\n{\",\"params\":null}\n");
}

TEST(QuotePath, EscapesQuotesBackslashesControlsAndBadBytes) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/anna/../../src/cli.mjs", "\"/home/anna/../../src/cli.mjs\""},
        {"/a \"b\"\\c", "\"/a \\\"b\\\"\\\\c\""},
        {"/x\ny\tz\r", "\"/x\\ny\\tz\\r\""},
        {std::string("/n\0l\x01\x7f", 6), "\"/n\\0l\\u{1}\\u{7f}\""},
        {"/straße", "\"/straße\""},
        {"/bad\xff\xfe", "\"/bad\\xFF\\xFE\""},
    };
    for (const auto& [path, quoted] : cases) EXPECT_EQ(quote_path(path), quoted);
}

TEST(OsErrorText, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(LineSplitter, EndingsAndChunkBoundaries) {
    // One \r directly before \n belongs to the line ending. The \r inside "three\rx" is content,
    // and so is the one after "last", because no \n follows it.
    const std::string stream = "one\r\ntwo\n\nthree\rx\n" + std::string(20000, 'L') + "\nlast\r";
    const std::vector<std::string> expected = {"one", "two", "", "three\rx", std::string(20000, 'L'), "last\r"};
    // Whole, then byte by byte: the lines must not depend on how reads split them.
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{8192}}) {
        std::vector<std::string> lines;
        LineSplitter splitter([&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            ASSERT_TRUE(splitter.feed(std::string_view(stream).substr(pos, chunk)));
        }
        // The stream does not end in \n, so "last\r" is still held back here and finish() has to
        // deliver it.
        splitter.finish();
        EXPECT_EQ(lines, expected) << "chunk " << chunk;
    }
}

TEST(LineSplitter, StopsWhenTheCallbackRefuses) {
    std::vector<std::string> lines;
    LineSplitter splitter([&](std::string_view line) {
        lines.emplace_back(line);
        return line != "stop";
    });
    // The refusal takes effect within the chunk: feed() returns false and "b" is not handed out,
    // although its bytes were already passed in.
    EXPECT_FALSE(splitter.feed("a\nstop\nb\n"));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace engine_link

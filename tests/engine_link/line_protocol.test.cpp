#include "line_protocol.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace engine_link {
namespace {

using nlohmann::json;

TEST(ClassifyLine, DropsWhatIsNeitherEventNorReply) {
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

    auto bare = classify_line(R"({"event":"ready"})");
    ASSERT_TRUE(std::holds_alternative<EventLine>(bare));
    EXPECT_TRUE(std::get<EventLine>(bare).payload.is_null());
}

TEST(ClassifyLine, NonStringEventFallsThroughToId) {
    auto line = classify_line(R"({"event":5,"id":3,"result":true})");
    ASSERT_TRUE(std::holds_alternative<ReplyLine>(line));
    EXPECT_EQ(std::get<ReplyLine>(line).id, 3u);
}

TEST(ClassifyLine, RepliesKeepTheWholeObject) {
    struct Case {
        const char* line;
        std::uint64_t id;
    };
    for (auto [text, id] : std::vector<Case>{{R"({"id":0})", 0},
                                             {R"( {"id":4,"error":null,"result":5} )", 4},
                                             {R"({"id":18446744073709551615})", 18446744073709551615u}}) {
        auto line = classify_line(text);
        auto* reply = std::get_if<ReplyLine>(&line);
        ASSERT_NE(reply, nullptr) << text;
        EXPECT_EQ(reply->id, id);
        EXPECT_EQ(reply->reply, json::parse(text));
    }
}

TEST(RequestLine, CompactWithKeysAscendingAtEveryLevel) {
    auto params = json::parse(R"({"value":"Zeile\neins ü","id":"a","field":"label","nested":{"b":[2,1],"a":{}}})");
    EXPECT_EQ(request_line(12, "setAccountOption", params),
              "{\"id\":12,\"method\":\"setAccountOption\",\"params\":{\"field\":\"label\",\"id\":\"a\","
              "\"nested\":{\"a\":{},\"b\":[2,1]},\"value\":\"Zeile\\neins ü\"}}\n");
    EXPECT_EQ(request_line(1, "listAccounts", nullptr), "{\"id\":1,\"method\":\"listAccounts\",\"params\":null}\n");
    // Text that is not UTF-8 cannot be JSON; it is replaced rather than failing the call.
    EXPECT_EQ(request_line(2, "a\xff", nullptr), "{\"id\":2,\"method\":\"a\xEF\xBF\xBD\",\"params\":null}\n");
}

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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_lossy(c.text), c.lossy) << c.text;
    }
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
    EXPECT_FALSE(splitter.feed("a\nstop\nb\n"));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace engine_link

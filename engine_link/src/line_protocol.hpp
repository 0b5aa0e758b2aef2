#pragma once

// Pure helpers of the engine link: line classification, UTF-8 checks and the
// texts of the link's error messages. No I/O here, so tests can drive them directly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace engine_link {

struct DroppedLine {};
struct EventLine {
    std::string name;
    nlohmann::json payload;
};
struct ReplyLine {
    std::uint64_t id;
    nlohmann::json reply;  // the whole reply object as read
};
using ClassifiedLine = std::variant<DroppedLine, EventLine, ReplyLine>;

// Classifies one line of the engine's standard output (line ending already removed).
ClassifiedLine classify_line(std::string_view line);

// Builds one request line: {"id","method","params"} compactly, keys ascending, plus "\n".
std::string request_line(std::uint64_t id, const std::string& method, const nlohmann::json& params);

bool is_valid_utf8(std::string_view text);
// Replaces every byte sequence that is not UTF-8 with U+FFFD.
std::string utf8_lossy(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
std::string quote_path(std::string_view path);

// "<description> (os error <n>)".
std::string os_error_text(int error_number);

// Splits a byte stream into lines: "\n" ends a line and a "\r" right before it is
// removed; finish() hands over a last line without ending. The callback returns
// false to stop; feed() then returns false too.
class LineSplitter {
public:
    using Callback = std::function<bool(std::string_view)>;
    explicit LineSplitter(Callback on_line) : on_line_(std::move(on_line)) {}
    bool feed(std::string_view bytes);
    bool finish();

private:
    bool deliver(std::string_view line);
    Callback on_line_;
    std::string partial_;
};

}  // namespace engine_link

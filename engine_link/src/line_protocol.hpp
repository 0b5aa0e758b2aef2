#pragma once

// The line protocol with the engine: classifying its output lines, writing
// request lines, and splitting a byte stream into lines. No I/O here, so tests
// can drive them directly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace engine_link {

struct DroppedLine {};
struct EventLine {
    std::string name;
    nlohmann::json payload;
};
// What a call needs of its reply: a string "error", or else the "result" exactly
// as the engine wrote it (null when there is none). Other members are not read.
struct ReplyLine {
    std::uint64_t id;
    std::optional<std::string> error;
    nlohmann::json result;
};
using ClassifiedLine = std::variant<DroppedLine, EventLine, ReplyLine>;

// Classifies one line of the engine's standard output (line ending already
// removed). The line is checked without building a JSON tree of it: only the
// event's payload or the reply's result is built, and only when it is needed.
// Accepts and refuses exactly what nlohmann::json::parse does.
ClassifiedLine classify_line(std::string_view line);
// The same for a line already known to be UTF-8.
ClassifiedLine classify_utf8_line(std::string_view line);

// Builds one request line: {"id","method","params"} compactly, keys ascending, plus "\n".
std::string request_line(std::uint64_t id, const std::string& method, const nlohmann::json& params);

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

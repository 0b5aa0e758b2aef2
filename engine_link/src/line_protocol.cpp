#include "line_protocol.hpp"

#include "json_scanner.hpp"
#include "quillaro/utf8.hpp"

#include <charconv>

namespace engine_link {

using nlohmann::json;

ClassifiedLine classify_utf8_line(std::string_view line) {
    json_text::Reader read(line.data(), line.data() + line.size());
    read.skip_bom();
    read.skip_space();
    if (!read.peek('{')) return DroppedLine{};  // not JSON, or JSON but no object
    read.advance();

    // The members the link reads are built as they are read, the others only
    // checked. A key given twice counts with its last value, as in the parsed
    // object.
    std::string key, event;
    bool event_is_string = false, error_is_string = false;
    json payload, id, result;
    std::string error;
    const bool members = read.items('}', [&] {
        if (!read.string(&key) || !read.colon()) return false;
        if (key == "event") {
            event_is_string = read.peek('"');
            return event_is_string ? read.string(&event) : read.value(nullptr);
        }
        if (key == "error") {
            error_is_string = read.peek('"');
            return error_is_string ? read.string(&error) : read.value(nullptr);
        }
        if (key == "payload") return read.value(&payload);
        if (key == "id") return read.value(&id);
        if (key == "result") return read.value(&result);
        return read.value(nullptr);
    });
    if (!members) return DroppedLine{};
    read.skip_space();
    if (!read.at_end()) return DroppedLine{};

    if (event_is_string) return EventLine{std::move(event), std::move(payload)};

    // A reply needs an "id" that is a non-negative integer ("-0" is 0).
    if (!id.is_number_integer()) return DroppedLine{};
    if (!id.is_number_unsigned() && id.get<std::int64_t>() < 0) return DroppedLine{};
    const auto number = id.get<std::uint64_t>();
    if (error_is_string) return ReplyLine{number, std::move(error), nullptr};
    return ReplyLine{number, std::nullopt, std::move(result)};
}

ClassifiedLine classify_line(std::string_view line) {
    if (!quillaro::is_valid_utf8(line)) return DroppedLine{};
    return classify_utf8_line(line);
}

namespace {

// Method names are plain words ("listAccounts"): such a name is its own JSON
// string between quotes, with nothing to escape.
bool plain_name(std::string_view name) {
    for (const char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.' || c == ':';
        if (!word) return false;
    }
    return true;
}

}  // namespace

std::string request_line(std::uint64_t id, const std::string& method, const json& params) {
    // The object {"id","method","params"} as json::dump writes it (compact, keys
    // ascending, which these three already are), without copying the params
    // into a new object first: the library writes the params (and a method
    // name that needs escapes), the link the three keys around them. Text that
    // is not UTF-8 cannot be written as JSON; such bytes become U+FFFD instead
    // of failing the call.
    constexpr auto compact = -1;
    constexpr auto replace = json::error_handler_t::replace;
    const std::string body = params.dump(compact, ' ', false, replace);
    char digits[24];
    const auto id_end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    std::string line;
    line.reserve(32 + method.size() + body.size());
    line += "{\"id\":";
    line.append(digits, id_end);
    line += ",\"method\":";
    if (plain_name(method)) {
        line += '"';
        line += method;
        line += '"';
    } else {
        line += json(method).dump(compact, ' ', false, replace);
    }
    line += ",\"params\":";
    line += body;
    line += "}\n";
    return line;
}

bool LineSplitter::deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line_(line);
}

bool LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            partial_.append(bytes);
            return true;
        }
        bool go_on;
        if (partial_.empty()) {
            go_on = deliver(bytes.substr(0, newline));
        } else {
            partial_.append(bytes.substr(0, newline));
            go_on = deliver(partial_);
            partial_.clear();
        }
        if (!go_on) return false;
        bytes.remove_prefix(newline + 1);
    }
    return true;
}

bool LineSplitter::finish() {
    if (partial_.empty()) return true;
    // A last line without "\n" keeps a trailing "\r": only "\r\n" is a line ending.
    std::string last = std::move(partial_);
    partial_.clear();
    return on_line_(last);
}

}  // namespace engine_link

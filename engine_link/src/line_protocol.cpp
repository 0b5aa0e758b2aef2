#include "line_protocol.hpp"

#include "json_scanner.hpp"
#include "quillaro/utf8.hpp"

#include <charconv>

namespace engine_link {

using json_text::Scanner;
using json_text::string_value;
using json_text::Token;
using json_text::value_of;
using nlohmann::json;

ClassifiedLine classify_utf8_line(std::string_view line) {
    Scanner scan(line.data(), line.data() + line.size());
    scan.skip_bom();
    scan.skip_space();
    if (!scan.peek('{')) return DroppedLine{};  // not JSON, or JSON but no object
    scan.advance();

    // The members the link reads. A key given twice counts with its last value,
    // as in the parsed object.
    Token event, payload, id, error, result;
    bool id_is_integer = false;
    const bool members = scan.items('}', [&] {
        Token key;
        key.begin = scan.position();
        if (!scan.string(key.escaped)) return false;
        key.end = scan.position();
        scan.skip_space();
        if (!scan.peek(':')) return false;
        scan.advance();
        scan.skip_space();

        Token value;
        value.begin = scan.position();
        bool integer = false;
        bool valid;
        if (scan.peek('"')) {
            valid = scan.string(value.escaped);
        } else if (scan.peek('-') || (!scan.at_end() && *scan.position() >= '0' && *scan.position() <= '9')) {
            valid = scan.number(integer);
        } else {
            valid = scan.value();
        }
        if (!valid) return false;
        value.end = scan.position();

        const std::string name = key.escaped ? string_value(key) : std::string();
        const std::string_view key_text =
            key.escaped ? std::string_view(name) : key.text().substr(1, key.text().size() - 2);
        if (key_text == "event") {
            event = value;
        } else if (key_text == "payload") {
            payload = value;
        } else if (key_text == "id") {
            id = value;
            id_is_integer = integer;
        } else if (key_text == "error") {
            error = value;
        } else if (key_text == "result") {
            result = value;
        }
        return true;
    });
    if (!members) return DroppedLine{};
    scan.skip_space();
    if (!scan.at_end()) return DroppedLine{};

    if (event.is_string()) return EventLine{string_value(event), value_of(payload)};

    // A reply needs an "id" that is a non-negative integer ("-0" is 0).
    if (!id.present() || !id_is_integer) return DroppedLine{};
    std::uint64_t number = 0;
    if (*id.begin != '-') {
        std::from_chars(id.begin, id.end, number);
    } else if (id.text() != "-0") {
        return DroppedLine{};
    }
    if (error.is_string()) return ReplyLine{number, string_value(error), nullptr};
    return ReplyLine{number, std::nullopt, value_of(result)};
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

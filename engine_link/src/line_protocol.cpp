#include "line_protocol.hpp"

#include "engine_link/json_nesting.hpp"

#include <cstdio>
#include <cstring>

namespace engine_link {

using nlohmann::json;

ClassifiedLine classify_line(std::string_view line) {
    // Nested too deeply to handle safely: dropped like a line that is not JSON.
    if (!json_nesting_within(line)) return DroppedLine{};
    json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return DroppedLine{};

    if (auto event = value.find("event"); event != value.end() && event->is_string()) {
        auto payload = value.find("payload");
        return EventLine{event->get<std::string>(), payload != value.end() ? *payload : json(nullptr)};
    }

    auto id = value.find("id");
    if (id == value.end()) return DroppedLine{};
    if (id->is_number_unsigned()) return ReplyLine{id->get<std::uint64_t>(), std::move(value)};
    if (id->is_number_integer()) {
        auto signed_id = id->get<std::int64_t>();
        if (signed_id >= 0) return ReplyLine{static_cast<std::uint64_t>(signed_id), std::move(value)};
    }
    return DroppedLine{};
}

std::string request_line(std::uint64_t id, const std::string& method, const json& params) {
    json request = {{"id", id}, {"method", method}, {"params", params}};
    // Text that is not UTF-8 cannot be written as JSON; such bytes become U+FFFD
    // instead of failing the call.
    return request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// The UTF-8 sequence at text[pos]: its length when valid; otherwise the length
// of the longest start of a valid sequence there (at least 1), which is replaced
// as one unit.
struct Utf8Sequence {
    bool valid;
    std::size_t length;
};

Utf8Sequence utf8_sequence(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return {true, 1};
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {false, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {false, i};
        unsigned char next = byte(pos + i);
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return {false, i};
    }
    return {true, length};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto sequence = utf8_sequence(text, pos);
        if (!sequence.valid) return false;
        pos += sequence.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        auto sequence = utf8_sequence(text, pos);
        if (sequence.valid) {
            out.append(text.substr(pos, sequence.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        pos += sequence.length;
    }
    return out;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    char hex[16];
    for (std::size_t pos = 0; pos < path.size();) {
        auto sequence = utf8_sequence(path, pos);
        std::size_t length = sequence.length;
        unsigned char c = static_cast<unsigned char>(path[pos]);
        if (!sequence.valid) {
            for (std::size_t i = 0; i < length; ++i) {
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(path[pos + i]));
                out += hex;
            }
            pos += length;
            continue;
        }
        if (length == 1) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                        out += hex;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(path[pos + 1]) < 0xA0) {
            // C1 control characters U+0080..U+009F.
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(path[pos + 1]));
            out += hex;
        } else {
            out.append(path.substr(pos, length));
        }
        pos += length;
    }
    out += '"';
    return out;
}

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text (maybe not into buffer).
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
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

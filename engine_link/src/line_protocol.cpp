#include "line_protocol.hpp"

#include "quillaro/json_nesting.hpp"
#include "quillaro/utf8.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace engine_link {

using nlohmann::json;

namespace {

// A validating scanner for one line of JSON, following RFC 8259 exactly as
// nlohmann::json::parse does (a UTF-8 byte order mark may lead; numbers that
// overflow a double are refused). The text is known to be UTF-8. Values nested
// deeper than max_json_nesting are refused, which also bounds the recursion.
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
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // A string token; `escaped` tells whether it holds a backslash escape.
    bool string(bool& escaped) {
        escaped = false;
        if (!peek('"')) return false;
        ++p_;
        while (p_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            escaped = true;
            if (++p_ == end_) return false;
            switch (*p_) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': ++p_; break;
                case 'u': {
                    ++p_;
                    int unit = hex4();
                    if (unit < 0) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high surrogate must be followed by an escaped low one.
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                        return false;
                    }
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // A number token; `integer` tells whether it is one without fraction or
    // exponent that fits the 64-bit integer types.
    bool number(bool& integer) {
        const char* start = p_;
        bool negative = peek('-');
        if (negative) ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        bool fraction_or_exponent = false;
        if (peek('.')) {
            fraction_or_exponent = true;
            ++p_;
            if (!digits()) return false;
        }
        if (peek('e') || peek('E')) {
            fraction_or_exponent = true;
            ++p_;
            if (peek('+') || peek('-')) ++p_;
            if (!digits()) return false;
        }
        integer = !fraction_or_exponent && fits_integer(start, p_, negative);
        // Anything else is read as a double, which must not overflow.
        return integer || finite_double(start, p_);
    }

    bool value() {
        if (p_ == end_) return false;
        bool flag;
        switch (*p_) {
            case '{': return object();
            case '[': return array();
            case '"': return string(flag);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number(flag);
        }
    }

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
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return -1;
            }
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    static bool fits_integer(const char* begin, const char* end, bool negative) {
        // Up to 18 digits always fit either type.
        if (end - begin <= 18 + (negative ? 1 : 0)) return true;
        if (negative) {
            std::int64_t value;
            auto [last, error] = std::from_chars(begin, end, value);
            return error == std::errc() && last == end;
        }
        std::uint64_t value;
        auto [last, error] = std::from_chars(begin, end, value);
        return error == std::errc() && last == end;
    }

    static bool finite_double(const char* begin, const char* end) {
        // strtod_l in the C locale: the process locale may use a decimal comma.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        std::string text(begin, end);
        return std::isfinite(::strtod_l(text.c_str(), nullptr, c_locale));
    }

    bool word(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) {
            return false;
        }
        p_ += text.size();
        return true;
    }

    // Nested deeper than max_json_nesting: refused like text that is not JSON
    // (the JSON library copies and writes values recursively).
    bool enter() { return ++depth_ <= quillaro::max_json_nesting; }

    bool object() {
        if (!enter()) return false;
        ++p_;
        if (!items('}', [this] {
                bool escaped;
                if (!string(escaped)) return false;
                skip_space();
                if (!peek(':')) return false;
                ++p_;
                skip_space();
                return value();
            }))
            return false;
        --depth_;
        return true;
    }

    bool array() {
        if (!enter()) return false;
        ++p_;
        if (!items(']', [this] { return value(); })) return false;
        --depth_;
        return true;
    }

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
std::string string_value(const char* begin, const char* end, bool escaped) {
    if (!escaped) return std::string(begin + 1, end - 1);
    return json::parse(begin, end).get<std::string>();
}
std::string string_value(const Token& token) { return string_value(token.begin, token.end, token.escaped); }

// Builds the value of text already checked by the Scanner, as nlohmann::json::parse
// would: non-negative integers unsigned, negative ones signed, others double; a
// key given twice keeps its last value.
class Builder {
public:
    Builder(const char* begin, const char* end) : p_(begin), end_(end) {}

    json value() {
        switch (*p_) {
            case '{': return object();
            case '[': return array();
            case '"': return string();
            case 't': p_ += 4; return true;
            case 'f': p_ += 5; return false;
            case 'n': p_ += 4; return nullptr;
            default: return number();
        }
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    std::string string() {
        const char* begin = p_++;
        bool escaped = false;
        for (; *p_ != '"'; ++p_) {
            if (*p_ == '\\') {
                escaped = true;
                ++p_;  // the escaped character (a "\u" escape's digits follow as plain text)
            }
        }
        ++p_;
        return string_value(begin, p_, escaped);
    }

    json number() {
        const char* begin = p_;
        bool integer = true;
        while (p_ != end_) {
            const char c = *p_;
            if (c == '.' || c == 'e' || c == 'E') {
                integer = false;
            } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
                break;
            }
            ++p_;
        }
        if (integer && p_ - begin <= 18) {
            // Up to 18 digits: no overflow.
            const bool negative = *begin == '-';
            std::uint64_t magnitude = 0;
            for (const char* digit = begin + (negative ? 1 : 0); digit != p_; ++digit) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
            }
            if (negative) return -static_cast<std::int64_t>(magnitude);
            return magnitude;
        }
        if (integer) {
            if (*begin == '-') {
                std::int64_t value;
                auto [last, error] = std::from_chars(begin, p_, value);
                if (error == std::errc() && last == p_) return value;
            } else {
                std::uint64_t value;
                auto [last, error] = std::from_chars(begin, p_, value);
                if (error == std::errc() && last == p_) return value;
            }
        }
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        return ::strtod_l(std::string(begin, p_).c_str(), nullptr, c_locale);
    }

    json object() {
        json result = json::object();
        auto& members = result.get_ref<json::object_t&>();
        ++p_;
        skip_space();
        if (*p_ == '}') {
            ++p_;
            return result;
        }
        for (;;) {
            std::string key = string();
            skip_space();
            ++p_;  // ':'
            skip_space();
            members.insert_or_assign(std::move(key), value());
            skip_space();
            if (*p_++ == '}') return result;
            skip_space();
        }
    }

    json array() {
        json result = json::array();
        auto& elements = result.get_ref<json::array_t&>();
        ++p_;
        skip_space();
        if (*p_ == ']') {
            ++p_;
            return result;
        }
        for (;;) {
            elements.push_back(value());
            skip_space();
            if (*p_++ == ']') return result;
            skip_space();
        }
    }

    const char* p_;
    const char* end_;
};

json value_of(const Token& token) { return token.present() ? Builder(token.begin, token.end).value() : json(nullptr); }

}  // namespace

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

std::string request_line(std::uint64_t id, const std::string& method, const json& params) {
    // The object {"id","method","params"} as json::dump writes it (compact, keys
    // ascending, which these three already are), without copying the params
    // into a new object first. Text that is not UTF-8 cannot be written as
    // JSON; such bytes become U+FFFD instead of failing the call. One writer
    // per thread, so its buffers are set up once.
    struct LineWriter {
        std::string text;
        nlohmann::detail::serializer<json> writer{nlohmann::detail::output_adapter<char>(text), ' ',
                                                  json::error_handler_t::replace};
    };
    thread_local LineWriter line;
    line.text.clear();
    line.text += "{\"id\":";
    line.writer.dump(json(id), false, false, 0);
    line.text += ",\"method\":";
    line.writer.dump(json(method), false, false, 0);
    line.text += ",\"params\":";
    line.writer.dump(params, false, false, 0);
    line.text += "}\n";
    return line.text;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    char hex[16];
    for (std::size_t pos = 0; pos < path.size();) {
        auto sequence = quillaro::utf8_sequence(path, pos);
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

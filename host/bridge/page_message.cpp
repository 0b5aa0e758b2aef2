/*
 * Two independent helpers work on the raw text of a page message. One copies it, tracking whether
 * it is inside a string, and swaps unpaired surrogate escapes for a replacement of equal length.
 * The other feeds it to a SAX handler that counts nesting and fills the envelope as it goes, so
 * what was read before a parse error is kept.
 */
#include "bridge/page_message.hpp"

#include "quillaro/hex.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include <limits>

namespace host {

namespace {

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return quillaro::hex4(text.substr(at + 2, 4));
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

using nlohmann::json;

// Follows the parse with a depth count and keeps the top-level members it needs.
class EnvelopeReader : public nlohmann::json_sax<json> {
public:
    EnvelopeReader(CallEnvelope& out, std::size_t limit) : out_(out), limit_(limit) {}

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool value) override { return scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
    bool string(string_t& value) override {
        if (depth_ == 1) scalar(json(std::move(value)));
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) member_ = name;
        if (depth_ == 2 && in_args_) arg_ = name;
        return true;
    }
    // Returning false ends the parse and makes sax_parse report failure; the envelope keeps what
    // it has.
    bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

private:
    bool open(bool object) {
        ++depth_;
        if (depth_ == 1) out_.is_object = object;
        // Decided on entering depth 2 and kept until close() returns to depth 1. With a limit of
        // 2, {"args":{"a":[1]}} reaches depth 3 at the bracket while arg_ is "a", which becomes
        // too_deep_arg.
        if (depth_ == 2) in_args_ = member_ == "args" && object;
        // Only the first container beyond the limit is recorded; parsing goes on, so top-level
        // members after it are still read.
        if (depth_ > limit_ && !out_.too_deep) {
            out_.too_deep = true;
            if (in_args_) out_.too_deep_arg = arg_;
        }
        return true;
    }
    bool close() {
        if (depth_ > 0) --depth_;
        if (depth_ < 2) in_args_ = false;
        return true;
    }
    bool scalar(json value) {
        if (depth_ != 1 || !out_.is_object) return true;
        // Accepts 0 to 4294967295; negative numbers, fractions and larger values give nullopt
        // instead of being cut to 32 bits.
        auto id = [&]() -> std::optional<uint32_t> {
            if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
                return std::nullopt;
            }
            return value.get<uint32_t>();
        };
        // If a member is repeated, the later scalar wins, and one of the wrong type clears the
        // earlier value.
        if (member_ == "key") out_.key = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        if (member_ == "cmd") out_.cmd = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
        if (member_ == "callback") out_.callback = id();
        if (member_ == "error") out_.error = id();
        return true;
    }

    CallEnvelope& out_;
    const std::size_t limit_;
    std::size_t depth_ = 0;
    std::string member_;  // the current top-level member
    std::string arg_;     // the current member of "args"
    bool in_args_ = false;
};

}  // namespace

namespace {

// True when the text has a "\\uD800"–"\\uDFFF" escape (or something that
// looks like one); most messages have none and are taken as they are.
bool has_surrogate_escape(std::string_view text) {
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1)) {
        if (at + 3 >= text.size()) return false;
        const char lead = text[at + 2], next = text[at + 3];
        if ((lead == 'd' || lead == 'D') && std::isxdigit(static_cast<unsigned char>(next)) &&
            !(next >= '0' && next <= '7'))
            return true;
    }
    return false;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
    if (!has_surrogate_escape(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            const long unit = escaped_unit(text, i);
            if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
                out.append(text.substr(i, 12));
                i += 12;
            } else if (is_high(unit) || is_low(unit)) {
                out += "\\ufffd";
                i += 6;
            } else {
                // Taking the backslash with its next character keeps an escaped quote from ending
                // the string and the second half of an escaped backslash from starting a new
                // escape.
                out.append(text.substr(i, 2));
                i += 2;
            }
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

CallEnvelope read_call_envelope(std::string_view text, std::size_t nesting_limit) {
    CallEnvelope envelope;
    EnvelopeReader reader(envelope, nesting_limit);
    // False also when other text follows the first JSON value.
    envelope.complete = json::sax_parse(text, &reader);
    return envelope;
}

}  // namespace host

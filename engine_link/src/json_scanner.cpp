/*
 * Checks JSON text with a scanner and builds values from the checked pieces in a separate step.
 * Scanner moves one cursor forward and returns false at the first violation, which its callers
 * pass straight up. Builder walks a token's text again with hardly a check of its own, so it must
 * only get text that Scanner has accepted. Both sides pick between integer and double with
 * fits_integer() and read doubles with c_double(), so the check and the built value agree.
 */
#include "json_scanner.hpp"

#include "quillaro/hex.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace engine_link::json_text {

using nlohmann::json;

namespace {

// A number's text read as a double in the C locale: the process locale may use
// a decimal comma.
double c_double(const char* begin, const char* end) {
    // Created once, on the first call, and kept for the life of the process.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // The copy supplies the terminating NUL that strtod_l needs, since a token points into a
    // longer text. An overflowing number comes back infinite, which Scanner::number() relies on to
    // refuse it.
    return ::strtod_l(std::string(begin, end).c_str(), nullptr, c_locale);
}

// Up to 18 digits always fit either integer type, without a check.
bool short_integer(const char* begin, const char* end) { return end - begin <= 18 + (*begin == '-' ? 1 : 0); }

// The range includes both quotes. Without escapes the text between them is the value; otherwise
// the library decodes it.
std::string string_value(const char* begin, const char* end, bool escaped) {
    if (!escaped) return std::string(begin + 1, end - 1);
    return json::parse(begin, end).get<std::string>();
}

// Builds the value of text already checked by the Scanner.
class Builder {
public:
    Builder(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Expects p_ on the first character of a value and leaves it just past the last one. Objects
    // and arrays recurse through here, to a depth the Scanner has already bounded.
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
    void skip_space() { p_ = json_text::skip_space(p_, end_); }

    std::string string() {
        const char* begin = p_++;
        bool escaped = false;
        // Needs no test against end_, because checked text has a closing quote. Stepping over the
        // character after a backslash keeps an escaped quote from ending the string.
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
        // A number has no closing character and may be the whole token, so this loop must test
        // end_.
        while (p_ != end_) {
            const char c = *p_;
            if (c == '.' || c == 'e' || c == 'E') {
                integer = false;
            } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
                break;
            }
            ++p_;
        }
        if (integer && short_integer(begin, p_)) {
            const bool negative = *begin == '-';
            std::uint64_t magnitude = 0;
            for (const char* digit = begin + (negative ? 1 : 0); digit != p_; ++digit) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
            }
            // "-42" gives magnitude 42 and is stored as signed -42, while "42" is stored as
            // unsigned.
            if (negative) return -static_cast<std::int64_t>(magnitude);
            return magnitude;
        }
        // Reached with 19 or more digits: 18446744073709551615 still fits unsigned, but
        // 18446744073709551616 falls through to a double.
        if (integer && fits_integer(begin, p_)) {
            if (*begin == '-') {
                std::int64_t value = 0;
                std::from_chars(begin, p_, value);
                return value;
            }
            std::uint64_t value = 0;
            std::from_chars(begin, p_, value);
            return value;
        }
        return c_double(begin, p_);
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
            // Assigning over an existing key makes the last of several equal keys win.
            members.insert_or_assign(std::move(key), value());
            skip_space();
            // Only a comma or the closing brace can stand here in checked text, and the increment
            // consumes either.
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
    // Read only by skip_space() and number(); the other steps stop at characters that checked text
    // must contain.
    const char* end_;
};

}  // namespace

// The range must not be empty, as its first character is read. Out-of-range values make from_chars
// report an error: 9223372036854775808 fits as unsigned, but -9223372036854775809 does not fit as
// signed.
bool fits_integer(const char* begin, const char* end) {
    if (short_integer(begin, end)) return true;
    if (*begin == '-') {
        std::int64_t value;
        auto [last, error] = std::from_chars(begin, end, value);
        return error == std::errc() && last == end;
    }
    std::uint64_t value;
    auto [last, error] = std::from_chars(begin, end, value);
    return error == std::errc() && last == end;
}

bool Scanner::string(bool& escaped) {
    escaped = false;
    if (!peek('"')) return false;
    ++p_;
    while (p_ != end_) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be refused below as
        // control characters.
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
                const long unit = quillaro::hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (unit < 0) return false;
                p_ += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate must be followed by an escaped low one.
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    const long low = quillaro::hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                    // Also catches a negative result for bad hex digits. D83D followed by DE00
                    // passes; D83D followed by 0041 does not.
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    p_ += 4;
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

// After a leading zero no further digit is consumed, so "01" stops at the 1, where the caller
// finds neither a comma nor a closing bracket and refuses the text.
bool Scanner::number(bool& integer) {
    const char* start = p_;
    if (peek('-')) ++p_;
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
    // 18446744073709551616 is too large for an integer, so the flag becomes false, yet the number
    // is accepted as a finite double.
    integer = !fraction_or_exponent && fits_integer(start, p_);
    // Anything else is read as a double, which must not overflow.
    return integer || std::isfinite(c_double(start, p_));
}

// The flag is discarded, because only the caller's own tokens need it. Characters that start no
// value end up in number(), which refuses them.
bool Scanner::value() {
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

// Needs at least one digit, which refuses "1." and "1e+".
bool Scanner::digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
}

bool Scanner::word(std::string_view text) {
    // The length is compared first so that the view never reaches past end_.
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
}

bool Scanner::object() {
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
    // Undone only on success, as a failure ends the whole scan. Siblings therefore don't add up:
    // for a member [[],[]] the depth goes 1, 2, 3, 2, 3, 2, 1.
    --depth_;
    return true;
}

bool Scanner::array() {
    if (!enter()) return false;
    ++p_;
    if (!items(']', [this] { return value(); })) return false;
    --depth_;
    return true;
}

std::string string_value(const Token& token) { return string_value(token.begin, token.end, token.escaped); }

// The token only points into the scanned line, so that text must still be alive here.
json value_of(const Token& token) { return token.present() ? Builder(token.begin, token.end).value() : json(nullptr); }

}  // namespace engine_link::json_text

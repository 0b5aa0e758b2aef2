/*
 * Reads JSON by recursive descent in one pass, moving p_ towards end_; a value's first character
 * decides which method reads it. Objects and arrays call back into value() for their contents, so
 * the call stack follows the nesting and depth_ counts it. A null target runs the same grammar
 * checks without building anything. The first violation returns false up through the callers,
 * leaving p_ where reading stopped and the target possibly half filled, so the caller must discard
 * both.
 */
#include "json_scanner.hpp"

#include "quillaro/hex.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace engine_link::json_text {

using nlohmann::json;

namespace {

// A number's text read as a double in the C locale (the process locale may
// use a decimal comma), as the JSON library reads it.
double c_double(const char* begin, const char* end) {
    // Created on first use and kept for the process; initialization of a local static is
    // thread-safe.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const auto length = static_cast<std::size_t>(end - begin);
    char small[64];
    // strtod_l needs a terminating zero, which the range lacks. The strict comparison leaves room
    // for it: 63 characters still use the stack buffer, 64 go through a heap string.
    if (length < sizeof small) {
        std::memcpy(small, begin, length);
        small[length] = '\0';
        return ::strtod_l(small, nullptr, c_locale);
    }
    return ::strtod_l(std::string(begin, end).c_str(), nullptr, c_locale);
}

// Up to 18 digits always fit either integer type.
constexpr std::ptrdiff_t always_fits = 18;

// The lead byte announces the length and each further byte carries six bits: 0x20AC becomes E2 82
// AC. Surrogates must not arrive here; escape() refuses them or joins them first.
void append_utf8(std::string& out, unsigned long code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace

// Plain bytes are copied in whole runs between escapes rather than one by one. Bytes from 0x80 up
// pass through unchanged, without a UTF-8 check.
bool Reader::string(std::string* out) {
    if (!peek('"')) return false;
    ++p_;
    if (out) out->clear();
    const char* run = p_;  // plain text not yet copied
    while (p_ != end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            if (out) out->append(run, p_);
            ++p_;
            return true;
        }
        // JSON allows control characters only as escapes. The unsigned type matters: as a negative
        // char, a byte from 0x80 up would be refused here too.
        if (c < 0x20) return false;
        if (c != '\\') {
            ++p_;
            continue;
        }
        // The pending run goes out before the escape adds its character, which keeps the order;
        // the next run starts behind the escape.
        if (out) out->append(run, p_);
        if (!escape(out)) return false;
        run = p_;
    }
    return false;
}

// One backslash escape, from its backslash on.
bool Reader::escape(std::string* out) {
    if (++p_ == end_) return false;
    char plain;
    switch (*p_) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            ++p_;
            // hex4 refuses fewer than four remaining characters, so the step of 4 below cannot
            // pass end_.
            const long unit = quillaro::hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
            if (unit < 0) return false;
            p_ += 4;
            unsigned long code_point = static_cast<unsigned long>(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A high surrogate must be followed by an escaped low one.
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                const long low = quillaro::hex4(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
                if (low < 0xDC00 || low > 0xDFFF) return false;
                p_ += 4;
                // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                code_point = 0x10000 + ((code_point - 0xD800) << 10) + static_cast<unsigned long>(low - 0xDC00);
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return false;
            }
            if (out) append_utf8(*out, code_point);
            return true;
        }
        default: return false;
    }
    ++p_;
    if (out) *out += plain;
    return true;
}

// Integers stay exact where a 64-bit type holds them; everything else becomes a double. A leading
// zero ends the integer part, so "012" reads as 0 and leaves "12" unread.
bool Reader::number(json* out) {
    const char* start = p_;
    const bool negative = peek('-');
    if (negative) ++p_;
    if (p_ == end_) return false;
    const char* first_digit = p_;
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
        ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
        for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');  // wraps beyond 18 digits: unused then
        }
    } else {
        return false;
    }
    const char* integer_end = p_;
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

    if (!fraction_or_exponent) {
        // The sign is not counted. Eighteen nines are below 2^63, so the magnitude has not wrapped
        // and negating it cannot overflow.
        if (integer_end - first_digit <= always_fits) {
            if (out) *out = negative ? json(-static_cast<std::int64_t>(magnitude)) : json(magnitude);
            return true;
        }
        // Longer: an integer where it fits the type, else a double, as the library reads it.
        if (negative) {
            // Parsing starts at the minus sign, so -9223372036854775808 still fits, while one less
            // falls through to the double.
            std::int64_t value = 0;
            if (auto [last, error] = std::from_chars(start, p_, value); error == std::errc() && last == p_) {
                if (out) *out = value;
                return true;
            }
        } else {
            std::uint64_t value = 0;
            if (auto [last, error] = std::from_chars(start, p_, value); error == std::errc() && last == p_) {
                if (out) *out = value;
                return true;
            }
        }
    }
    // A double, which must not overflow.
    const double value = c_double(start, p_);
    // "1e999" reads as infinity and is refused; "1e-999" underflows to a finite value and passes.
    if (!std::isfinite(value)) return false;
    if (out) *out = value;
    return true;
}

bool Reader::value(json* out) {
    if (p_ == end_) return false;
    switch (*p_) {
        case '{': return object(out);
        case '[': return array(out);
        case '"': {
            if (!out) return string(nullptr);
            std::string text;
            if (!string(&text)) return false;
            *out = std::move(text);
            return true;
        }
        case 't':
            // The target is set before the word is checked, so it holds true even when "trux"
            // fails.
            if (out) *out = true;
            return word("true");
        case 'f':
            if (out) *out = false;
            return word("false");
        case 'n':
            if (out) *out = nullptr;
            return word("null");
        default: return number(out);
    }
}

// Requires at least one digit, which is what refuses "1." and "1e+".
bool Reader::digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
}

// The length test comes first so that the view never reaches past end_. What follows the word is
// left to the caller: "truex" succeeds with "x" unread.
bool Reader::word(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
}

bool Reader::object(json* out) {
    if (!enter()) return false;
    ++p_;
    json::object_t* members = nullptr;
    if (out) {
        *out = json::object();
        members = &out->get_ref<json::object_t&>();
    }
    // One buffer serves all keys, since string() clears it before filling it.
    std::string key;
    if (!items('}', [&] {
            if (!string(members ? &key : nullptr) || !colon()) return false;
            // A key given twice keeps its last value.
            return value(members ? &(*members)[key] : nullptr);
        }))
        return false;
    // Lowered only once the object is closed, so siblings do not add up, only open levels.
    --depth_;
    return true;
}

bool Reader::array(json* out) {
    if (!enter()) return false;
    ++p_;
    json::array_t* elements = nullptr;
    if (out) {
        *out = json::array();
        elements = &out->get_ref<json::array_t&>();
    }
    // The new element is filled in place. Its pointer stays valid meanwhile, because nested values
    // grow their own storage and this array grows again only after the element is finished.
    if (!items(']', [&] { return value(elements ? &elements->emplace_back() : nullptr); })) return false;
    --depth_;
    return true;
}

}  // namespace engine_link::json_text

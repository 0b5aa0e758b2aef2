/*
 * Turns paths and OS error numbers into text for messages, with quote_path() keeping control
 * characters and broken UTF-8 visible as escapes.
 */
#include "messages.hpp"

#include "quillaro/utf8.hpp"

#include <cstdio>
#include <cstring>

namespace engine_link {

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    char hex[16];
    for (std::size_t pos = 0; pos < path.size();) {
        // The loop relies on a length of at least 1, for invalid sequences too, or it would not
        // advance.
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
    // With glibc in the C locale, 2 gives "No such file or directory (os error 2)".
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace engine_link

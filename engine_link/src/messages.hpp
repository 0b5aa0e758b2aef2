#pragma once

// Texts of the link's error messages that name a path or an OS error.

#include <string>
#include <string_view>

namespace engine_link {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8.
std::string quote_path(std::string_view path);

// "<description> (os error <n>)".
std::string os_error_text(int error_number);

}  // namespace engine_link

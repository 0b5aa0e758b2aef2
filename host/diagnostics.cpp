#include "diagnostics.hpp"

#include "identity.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

void warn(const char* format, ...) {
    // The whole line goes out with one write: the web processes share this
    // standard error, and their lines must not cut into ours. Without memory
    // for a long line it is cut instead.
    char small[512];
    char* line = small;
    size_t capacity = sizeof small;
    const size_t prefix = std::strlen(executable_name) + 2;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int text = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    const size_t wanted = prefix + (text > 0 ? static_cast<size_t>(text) : 0) + 2;
    if (wanted > capacity) {
        if (auto* big = static_cast<char*>(std::malloc(wanted))) {
            line = big;
            capacity = wanted;
        }
    }
    std::snprintf(line, capacity, "%s: ", executable_name);
    std::vsnprintf(line + prefix, capacity - prefix - 1, format, again);
    va_end(again);
    const size_t length = std::strlen(line);
    line[length] = '\n';
    std::fwrite(line, 1, length + 1, stderr);
    if (line != small) std::free(line);
}

void fail_start(const char* problem) {
    warn("cannot start the GUI: %s", problem);
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace host

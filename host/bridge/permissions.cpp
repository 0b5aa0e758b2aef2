#include "bridge/permissions.hpp"

#include <glib.h>

#include <array>

namespace host {

namespace {

// The built-in commands the page may call, opening a document and the save
// dialog. Each is allowed for the window "main" showing a page of the UI
// origin, and for nothing else.
constexpr std::array<std::string_view, 7> permission_table{
    "plugin:event|emit",      "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:opener|open_url", "open_document",        "choose_save_file",
};

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    const char* p = name.data();
    const char* end = name.data() + name.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) return false;
        if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

bool opener_allows(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(g_ascii_tolower(c));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool permission_allows(std::string_view command, const Caller& caller) {
    if (caller.window_label != main_window_label || !caller.on_ui_origin) return false;
    for (auto entry : permission_table) {
        if (entry == command) return true;
    }
    return false;
}

}  // namespace host

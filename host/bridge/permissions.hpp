#pragma once

// Who may call what: the caller of a message, the permission table and the
// checks of event names and URLs.

#include <string>
#include <string_view>

namespace host {

// The label of the program's one window; the permission table names it.
inline constexpr std::string_view main_window_label = "main";

// Who sent a message: the label of its window and whether its page is the
// top frame of the UI origin.
struct Caller {
    std::string window_label;
    bool on_ui_origin;
};

// Event names: letters and digits of any script, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// True when the opener may open this URL (schemes mailto, tel, http, https).
bool opener_allows(std::string_view url);

// True when the permission table allows the command (a built-in one or
// open_document) for that window and origin.
bool permission_allows(std::string_view command, const Caller& caller);

}  // namespace host

#pragma once

#include <gtk/gtk.h>

namespace host {

// Ctrl+Q and Ctrl+W close the window, as in every GNOME program: the window
// action "win.close" and the application's accelerators for it. GTK handles
// the application's accelerators before the focused web view sees the keys,
// so they work wherever the page has focus.
void add_close_keys(GtkApplication* app, GtkApplicationWindow* window);

}  // namespace host

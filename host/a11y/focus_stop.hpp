#pragma once

// The web view's own accessible, as WebKitGTK makes it, is a nameless filler
// without states around the page's tree. GTK reports it as focused whenever
// the window gets the keyboard back, and a screen reader then takes it for
// the focus: it says "grayed" and echoes the keys typed next in clear, also
// into a password field, until the page reports its focus again.

#include <gtk/gtk.h>

namespace host {

// Marks `view`'s accessible as a redundant object, which GTK never reports as
// focused; the page's focused element is what a screen reader meets instead.
void hide_focus_stop(GtkWidget* view);

}  // namespace host

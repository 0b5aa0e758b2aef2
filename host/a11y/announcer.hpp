#pragma once

// Spoken announcements of the window's own: a screen reader says the text of
// a notification that appears on the window's accessible, whatever has focus.
// Used for what the page cannot make heard through focus (a run's end).

#include <gtk/gtk.h>

#include <string>

namespace host {

// Announces `text` on `window`'s accessible (GUI thread only). Empty text is ignored.
void announce(GtkWidget* window, const std::string& text);

}  // namespace host

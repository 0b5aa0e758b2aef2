#pragma once

// Spoken announcements of the window's own: a screen reader says the text of
// a notification that appears on the window's accessible, whatever has focus.
// Used for what the page cannot make heard through focus (a run's end).

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace host {

// The most an announcement says; a longer text is cut there.
inline constexpr std::size_t max_announcement_characters = 1000;

// The text of the page's "a11y:announce" {text} as it is spoken: at most
// max_announcement_characters, a longer one cut at a character boundary and
// ended with "…"; empty when the payload has no text.
std::string announcement_text(const nlohmann::json& payload);

// Announces `text` on `window`'s accessible (GUI thread only). Empty text is ignored.
void announce(GtkWidget* window, const std::string& text);

}  // namespace host

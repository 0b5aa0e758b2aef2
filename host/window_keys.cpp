#include "window_keys.hpp"

namespace host {

namespace {

void on_close(GSimpleAction*, GVariant*, gpointer window) {
    // As the title bar's close button: the window's delete-event, then its end.
    gtk_window_close(GTK_WINDOW(window));
}

}  // namespace

void add_close_keys(GtkApplication* app, GtkApplicationWindow* window) {
    const GActionEntry entries[] = {{"close", on_close, nullptr, nullptr, nullptr, {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(window), entries, G_N_ELEMENTS(entries), window);
    const char* const keys[] = {"<Control>q", "<Control>w", nullptr};
    gtk_application_set_accels_for_action(app, "win.close", keys);
}

}  // namespace host

#pragma once

// Follows the desktop's light or dark preference. The settings portal's
// "color-scheme" (namespace org.freedesktop.appearance; 1 = prefer dark) sets
// GTK's gtk-application-prefer-dark-theme, from which the web view takes the
// page's prefers-color-scheme, at start and whenever the desktop changes it.
// A dark GTK theme (e.g. GTK_THEME=Adwaita:dark) stays dark either way, and
// without a portal nothing changes. All D-Bus work is asynchronous on the GUI
// thread's main context.

#include "gobject_ptr.hpp"

#include <gio/gio.h>

#include <memory>

namespace host {

class ColorSchemeWatch : public std::enable_shared_from_this<ColorSchemeWatch> {
public:
    // GUI thread, after GTK is initialised. Starts connecting in the background.
    static std::shared_ptr<ColorSchemeWatch> create();
    ~ColorSchemeWatch();

    ColorSchemeWatch(const ColorSchemeWatch&) = delete;
    ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

private:
    ColorSchemeWatch();
    void start();
    void session_bus(GObjectPtr<GDBusConnection> bus);
    void read(const char* method);
    void apply(GVariantPtr value);

    const GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    // What GTK's settings said before the desktop was asked (a user's own
    // settings.ini may prefer dark): "no preference" restores it.
    gboolean own_preference_ = FALSE;
};

}  // namespace host

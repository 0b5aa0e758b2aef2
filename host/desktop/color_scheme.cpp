/*
 * Copies the desktop's dark preference into a GTK setting. create() starts the connection,
 * session_bus() subscribes to changes and then asks for the current value, and both the signal and
 * the reply end in apply(). GLib's callbacks hold the watch weakly, so one that fires after its
 * destruction changes nothing. unwrap() and apply() each consume the reference on the value they
 * are given.
 */
#include "desktop/color_scheme.hpp"

#include "desktop/bus.hpp"

#include <gtk/gtk.h>

#include <string_view>

namespace host {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme = "color-scheme";
constexpr int call_timeout_ms = 5000;
constexpr guint32 prefer_dark = 1;

struct Weak {
    std::weak_ptr<ColorSchemeWatch> watch;
};

// Older portals answer Read with the value wrapped in one more variant.
GVariant* unwrap(GVariant* value) {
    // The inner value is referenced before the outer one is dropped, so the caller keeps exactly
    // one reference throughout.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    return value;
}

}  // namespace

// Two steps, because shared_from_this() in start() works only once a shared_ptr owns the object,
// which is not yet so in the constructor.
std::shared_ptr<ColorSchemeWatch> ColorSchemeWatch::create() {
    std::shared_ptr<ColorSchemeWatch> watch(new ColorSchemeWatch());
    watch->start();
    return watch;
}

ColorSchemeWatch::ColorSchemeWatch() : cancellable_(g_cancellable_new()) {
    // Must be read before the first apply(), which overwrites the same setting.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-application-prefer-dark-theme", &own_preference_, nullptr);
    }
}

ColorSchemeWatch::~ColorSchemeWatch() {
    // A pending call then ends with an error; its callback still frees its data and finds the weak
    // pointer expired.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) g_object_unref(bus_);
}

void ColorSchemeWatch::start() {
    get_bus(G_BUS_TYPE_SESSION, cancellable_, shared_from_this(), &ColorSchemeWatch::session_bus);
}

void ColorSchemeWatch::session_bus(GDBusConnection* bus) {
    if (!bus) return;  // no session bus: the GTK theme alone decides
    // No g_object_ref here although the destructor unrefs: the reference passed in becomes the
    // watch's own.
    bus_ = bus;
    // Subscribed before reading, so that a change in between is not lost. The namespace is matched
    // as the signal's first argument, which leaves only the key to check in the handler.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, portal, settings_interface, "SettingChanged", portal_path, appearance, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
            auto self = static_cast<Weak*>(data)->watch.lock();
            if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
            const char* name_space = nullptr;
            const char* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
            // apply() consumes a reference, hence the extra one; the line below drops the one from
            // g_variant_get.
            if (std::string_view(key) == color_scheme) self->apply(unwrap(g_variant_ref(value)));
            g_variant_unref(value);
        },
        new Weak{weak_from_this()}, [](gpointer data) { delete static_cast<Weak*>(data); });
    read("ReadOne");
}

void ColorSchemeWatch::read(const char* method) {
    struct Call {
        std::weak_ptr<ColorSchemeWatch> watch;
        bool read_one;
    };
    g_dbus_connection_call(
        bus_, portal, portal_path, settings_interface, method, g_variant_new("(ss)", appearance, color_scheme),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            auto self = call->watch.lock();
            if (!reply) {
                // Portals before version 2 know only Read.
                const bool unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
                g_error_free(error);
                // Only a ReadOne call retries, so a portal that knows neither method is asked
                // twice and no more.
                if (self && unknown && call->read_one) self->read("Read");
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            g_variant_unref(reply);
            if (self) {
                self->apply(unwrap(value));
            } else {
                g_variant_unref(value);
            }
        },
        new Call{weak_from_this(), std::string_view(method) == "ReadOne"});
}

void ColorSchemeWatch::apply(GVariant* value) {
    if (!value) return;
    // With own_preference_ FALSE, 1 sets TRUE and 0 sets FALSE; with it TRUE, both give TRUE. A
    // value of another type counts like 0.
    const bool dark = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == prefer_dark;
    g_variant_unref(value);
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : own_preference_, nullptr);
    }
}

}  // namespace host

/*
 * Carries the settings portal's colour preference into GTK's settings. Once the bus arrives,
 * session_bus subscribes to changes and then reads the current value; both paths go through unwrap
 * and end in apply. The callbacks hold the watch weakly, so an answer that arrives after its end
 * changes nothing.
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

// Older portals answer Read with the value wrapped in one more variant.
GVariantPtr unwrap(GVariantPtr value) {
    // The loop removes any depth of wrapping: a variant holding a variant holding uint32 1 comes
    // out as uint32 1. A null value passes through.
    while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT)) {
        value.reset(g_variant_get_variant(value.get()));
    }
    return value;
}

}  // namespace

std::shared_ptr<ColorSchemeWatch> ColorSchemeWatch::create() {
    std::shared_ptr<ColorSchemeWatch> watch(new ColorSchemeWatch());
    // Not done in the constructor, because shared_from_this works only once a shared_ptr owns the
    // object.
    watch->start();
    return watch;
}

ColorSchemeWatch::ColorSchemeWatch() : cancellable_(g_cancellable_new()) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        // Read before the first apply, which writes the same property; later it could hold the
        // portal's choice instead of the user's.
        g_object_get(settings, "gtk-application-prefer-dark-theme", &own_preference_, nullptr);
    }
}

ColorSchemeWatch::~ColorSchemeWatch() {
    g_cancellable_cancel(cancellable_.get());
    // A nonzero subscription implies that bus_ is set, since session_bus stores the bus first.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void ColorSchemeWatch::start() {
    get_bus(G_BUS_TYPE_SESSION, cancellable_.get(), shared_from_this(), &ColorSchemeWatch::session_bus);
}

void ColorSchemeWatch::session_bus(GObjectPtr<GDBusConnection> bus) {
    if (!bus) return;  // no session bus: the GTK theme alone decides
    bus_ = std::move(bus);
    using Signal = WeakCallback<ColorSchemeWatch>;
    // Subscribing comes before the first read, so a change between the two is not missed. The
    // callback can run many times and only borrows its data; GLib frees it through destroy when
    // the subscription ends.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), portal, settings_interface, "SettingChanged", portal_path, appearance, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data) {
            auto self = Signal::from(data).owner.lock();
            if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
            const char* name_space = nullptr;
            const char* key = nullptr;
            GVariant* raw_value = nullptr;
            // The "&s" strings point into parameters and must not outlive this callback, while "v"
            // gives a new reference that value takes over.
            g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw_value);
            GVariantPtr value(raw_value);
            if (std::string_view(key) == color_scheme) self->apply(unwrap(std::move(value)));
        },
        Signal::make(weak_from_this()), Signal::destroy);
    read("ReadOne");
}

void ColorSchemeWatch::read(const char* method) {
    // The flag: this is ReadOne, which falls back to Read.
    using Call = WeakCallback<ColorSchemeWatch, bool>;
    // GLib turns a reply of another type than "(v)" into an error, so the unpacking below can rely
    // on its shape.
    g_dbus_connection_call(
        bus_.get(), portal, portal_path, settings_interface, method, g_variant_new("(ss)", appearance, color_scheme),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            GErrorPtr error;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(error)));
            auto self = call->owner.lock();
            if (!reply) {
                // Portals before version 2 know only Read.
                const bool unknown = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
                // The flag is true only for ReadOne, so a failing Read ends here instead of trying
                // again without end. Other errors, such as a timeout, leave GTK's setting as it
                // is.
                if (self && unknown && call->extra) self->read("Read");
                return;
            }
            GVariant* value = nullptr;
            g_variant_get(reply.get(), "(v)", &value);
            GVariantPtr owned(value);
            if (self) self->apply(unwrap(std::move(owned)));
        },
        Call::make(weak_from_this(), std::string_view(method) == "ReadOne"));
}

void ColorSchemeWatch::apply(GVariantPtr value) {
    if (!value) return;
    // A value of another type, or a number other than 1, counts as not dark. The user's own
    // preference then applies, which may itself be dark.
    const bool dark =
        g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value.get()) == prefer_dark;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : own_preference_, nullptr);
    }
}

}  // namespace host

#include "desktop/session_watch.hpp"

#include "desktop/bus.hpp"

#include <cstdlib>
#include <string_view>

namespace host {

namespace {

constexpr const char* logind = "org.freedesktop.login1";
constexpr int call_timeout_ms = 10000;

// Screensavers that announce their state with ActiveChanged(b): the common
// interface, and the ones of desktops that use their own name for it.
constexpr const char* screensavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
                                        "org.cinnamon.ScreenSaver", "org.mate.ScreenSaver"};

// What a signal's callback needs: the lock source it reports, and the handler.
struct SignalTarget {
    const char* source;
    SessionWatch::OnLock on_lock;
};
using Signal = WeakCallback<SessionWatch, SignalTarget>;

}  // namespace

std::shared_ptr<SessionWatch> SessionWatch::create(OnLock on_lock) {
    std::shared_ptr<SessionWatch> watch(new SessionWatch(std::move(on_lock)));
    watch->start();
    return watch;
}

SessionWatch::SessionWatch(OnLock on_lock) : on_lock_(std::move(on_lock)), cancellable_(g_cancellable_new()) {}

SessionWatch::~SessionWatch() {
    g_cancellable_cancel(cancellable_.get());
    for (const auto& s : subscriptions_) g_dbus_connection_signal_unsubscribe(s.bus, s.id);
}

void SessionWatch::start() {
    get_bus(G_BUS_TYPE_SYSTEM, cancellable_.get(), shared_from_this(), &SessionWatch::system_bus);
    get_bus(G_BUS_TYPE_SESSION, cancellable_.get(), shared_from_this(), &SessionWatch::session_bus);
}

guint SessionWatch::subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                              const char* path, const char* source) {
    const guint id = g_dbus_connection_signal_subscribe(
        bus, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant* parameters,
           gpointer data) {
            auto& signal = Signal::from(data);
            if (signal.owner.expired()) return;
            if (std::string_view(member) == "ActiveChanged") {
                // Only the screensaver coming on locks; going off is the user's own unlock.
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
                gboolean active = FALSE;
                g_variant_get(parameters, "(b)", &active);
                if (!active) return;
            }
            signal.extra.on_lock(signal.extra.source);
        },
        Signal::make(weak_from_this(), {source, on_lock_}), Signal::destroy);
    subscriptions_.push_back({bus, id});
    return id;
}

void SessionWatch::system_bus(GObjectPtr<GDBusConnection> bus) {
    if (!bus) return;  // no system bus: idle locking in the page still works
    system_ = std::move(bus);
    using Call = WeakCallback<SessionWatch>;
    // This process's login session: the one named by the session's own
    // variable, else the one logind picks for the caller ("auto" is also right
    // for programs started outside the login session's process group).
    const char* id = std::getenv("XDG_SESSION_ID");
    g_dbus_connection_call(
        system_.get(), logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
        g_variant_new("(s)", id && *id ? id : "auto"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        call_timeout_ms, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            if (!reply) return;  // no logind, or no session for us
            if (auto self = call->owner.lock()) {
                const char* path = nullptr;
                g_variant_get(reply.get(), "(&o)", &path);
                self->session_found(path);
            }
        },
        Call::make(weak_from_this()));
}

void SessionWatch::session_found(const char* path) {
    subscribe(system_.get(), logind, "org.freedesktop.login1.Session", "Lock", path, "logind");
}

void SessionWatch::session_bus(GObjectPtr<GDBusConnection> bus) {
    if (!bus) return;
    session_ = std::move(bus);
    for (const char* name : screensavers)
        subscribe(session_.get(), name, name, "ActiveChanged", nullptr, "screensaver");
}

}  // namespace host

/*
 * Shows, withdraws and follows notifications over one D-Bus connection. The bus state decides what
 * notify does: queue while connecting, send when ready, answer 0 when there is no bus. The change
 * of state happens once, in connected, which also empties the queue. Ids granted by the service
 * are kept in ours_, by which on_signal picks the signals that concern this program.
 */
#include "desktop/notification_channel.hpp"

#include "desktop/bus.hpp"
#include "identity.hpp"

#include <algorithm>
#include <string_view>

namespace host {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// The service may be started on demand; never wait longer than this.
constexpr int call_timeout_ms = 10000;

}  // namespace

std::shared_ptr<NotificationChannel> NotificationChannel::create() {
    std::shared_ptr<NotificationChannel> channel(new NotificationChannel());
    get_bus(G_BUS_TYPE_SESSION, channel->cancellable_.get(), channel, &NotificationChannel::connected);
    return channel;
}

NotificationChannel::NotificationChannel() : cancellable_(g_cancellable_new()) {}

NotificationChannel::~NotificationChannel() {
    g_cancellable_cancel(cancellable_.get());
    // GObject writes null into window_ when the window is destroyed. The registration must end
    // before the channel does, or that write would hit freed memory.
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void NotificationChannel::attach(GtkWindow* window) {
    // The old window must let go of the pointer first, or its destruction would clear the pointer
    // to the new one.
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = window;
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

bool NotificationChannel::window_in_background() const { return window_ && !gtk_window_is_active(window_); }

void NotificationChannel::connected(GObjectPtr<GDBusConnection> bus) {
    // The queue is moved out first, so a callback that calls notify or cancel cannot change the
    // list being walked. For the same reason state_ is set before any callback runs: a nested
    // notify then takes the new path.
    auto waiting = std::exchange(waiting_, {});
    if (!bus) {
        state_ = Bus::missing;
        for (auto& w : waiting) w.shown(0);
        return;
    }
    bus_ = std::move(bus);
    state_ = Bus::ready;
    // Clicks on and closing of notifications; on_signal keeps those of ours.
    using Signal = WeakCallback<NotificationChannel>;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), service, service, nullptr, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant* parameters,
           gpointer data) {
            if (auto self = Signal::from(data).owner.lock()) self->on_signal(member, parameters);
        },
        Signal::make(weak_from_this()), Signal::destroy);
    // Sent after subscribing, so signals about the first notifications are heard too; the order of
    // the requests is kept.
    for (auto& w : waiting) send(w.notification, std::move(w.shown));
}

uint64_t NotificationChannel::notify(Notification notification, Shown shown) {
    // Tickets start at 1, so a ticket of 0 matches nothing in the queue. In the missing case the
    // callback runs before the caller has its ticket.
    const uint64_t ticket = next_ticket_++;
    switch (state_) {
        case Bus::ready: send(notification, std::move(shown)); break;
        case Bus::connecting: waiting_.push_back({ticket, std::move(notification), std::move(shown)}); break;
        case Bus::missing: shown(0); break;
    }
    return ticket;
}

bool NotificationChannel::cancel(uint64_t ticket) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Waiting& w) { return w.ticket == ticket; });
    // This also covers a ticket that was already answered with 0 because the bus was missing.
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    return true;
}

void NotificationChannel::send(const Notification& notification, Shown shown) {
    // Actions go as a flat list of pairs, a key followed by its label: "default", "Anzeigen".
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Anzeigen");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(application_id));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notification.urgency));
    using Call = WeakCallback<NotificationChannel, Shown>;
    // Building the message consumes both builders, so neither needs clearing afterwards.
    g_dbus_connection_call(
        bus_.get(), service, object_path, service, "Notify",
        g_variant_new("(susssasa{sv}i)", product_name, notification.replaces, application_id,
                      notification.summary.c_str(), notification.body.c_str(), &actions, &hints,
                      notification.expire_timeout),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            // No service, or it failed: nothing is shown.
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            // The id stays 0 when the call fails, which tells the caller that nothing is shown.
            guint32 id = 0;
            if (reply) g_variant_get(reply.get(), "(u)", &id);
            auto self = call->owner.lock();
            // A channel that is gone ends the matter: the caller's callback is not run.
            if (!self) return;
            // Recorded before the caller hears of it, because on_signal ignores ids missing from
            // ours_. A replacement that keeps its id adds no second entry.
            if (id != 0) self->ours_.insert(id);
            call->extra(id);
        },
        Call::make(weak_from_this(), std::move(shown)));
}

void NotificationChannel::close(guint32 id) {
    if (!bus_ || id == 0) return;
    // No callback is given, so the outcome is ignored. The id leaves ours_ only when the closing
    // signal arrives.
    g_dbus_connection_call(bus_.get(), service, object_path, service, "CloseNotification", g_variant_new("(u)", id),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(), nullptr, nullptr);
}

void NotificationChannel::on_signal(const char* member, GVariant* parameters) {
    const std::string_view name(member);
    guint32 id = 0;
    const char* text = nullptr;
    // The type is checked before unpacking, as g_variant_get needs a matching format. The text
    // points into parameters, so the token is copied when stored.
    if ((name == "ActionInvoked" || name == "ActivationToken") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        g_variant_get(parameters, "(u&s)", &id, &text);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        g_variant_get(parameters, "(uu)", &id, nullptr);
    } else {
        return;
    }
    if (id == 0 || !ours_.contains(id)) return;

    if (name == "ActivationToken") {
        // Sent just before ActionInvoked.
        activation_token_ = {id, text};
    } else if (name == "ActionInvoked" && std::string_view(text) == "default") {
        if (window_) {
            // A token counts only for its own notification: one stored for id 7 is not used for a
            // click on id 8. It has to be set before the window is presented to have an effect on
            // it.
            if (activation_token_.first == id && !activation_token_.second.empty()) {
                gtk_window_set_startup_id(window_, activation_token_.second.c_str());
            }
            gtk_window_present(window_);
        }
        // Cleared even without a window, so a token serves one click at most.
        activation_token_ = {};
    } else if (name == "NotificationClosed") {
        ours_.erase(id);
        if (activation_token_.first == id) activation_token_ = {};
        // A copy: a listener may add another.
        const auto listeners = closed_;
        for (const auto& closed : listeners) closed(id);
    }
}

}  // namespace host

#include "desktop/run_notifier.hpp"

#include "desktop/bus.hpp"

#include <utility>

namespace host {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* app_id = "app.quillaro.Gui";
constexpr const char* app_name = "Quillaro";
// The service may be started on demand; never wait longer than this.
constexpr int call_timeout_ms = 10000;

}  // namespace

std::string run_notification_body(const RunSummary& summary) {
    std::string body =
        std::to_string(summary.accounts) + " Konten, " + std::to_string(summary.with_errors) + " mit Fehlern";
    if (summary.documents == 1) body += ", 1 neues Dokument";
    if (summary.documents > 1) body += ", " + std::to_string(summary.documents) + " neue Dokumente";
    return body;
}

std::shared_ptr<RunNotifier> RunNotifier::create() {
    std::shared_ptr<RunNotifier> notifier(new RunNotifier());
    notifier->connect();
    return notifier;
}

RunNotifier::RunNotifier() : cancellable_(g_cancellable_new()) {}

void RunNotifier::attach(GtkWindow* window) {
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = window;
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

RunNotifier::~RunNotifier() {
    g_cancellable_cancel(cancellable_.get());
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    if (bus_) {
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    }
}

void RunNotifier::connect() {
    get_bus(G_BUS_TYPE_SESSION, cancellable_.get(), shared_from_this(), &RunNotifier::connected);
}

void RunNotifier::connected(GObjectPtr<GDBusConnection> bus) {
    if (!bus) {
        state_ = Bus::missing;
        waiting_.reset();
        return;
    }
    bus_ = std::move(bus);
    state_ = Bus::ready;
    using Signal = WeakCallback<RunNotifier>;
    // Clicks on our notification; the id is checked in on_signal. The weak
    // holder lives as long as the subscription.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), service, service, nullptr, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant* parameters,
           gpointer data) {
            if (auto self = Signal::from(data).owner.lock()) self->on_signal(member, parameters);
        },
        Signal::make(weak_from_this()), Signal::destroy);
    if (auto summary = std::exchange(waiting_, std::nullopt)) notify(*summary);
}

void RunNotifier::post(RunSummary summary) {
    using Job = WeakCallback<RunNotifier, RunSummary>;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& job = Job::from(data);
            if (auto self = job.owner.lock()) self->run_finished(job.extra);
            return G_SOURCE_REMOVE;
        },
        Job::make(weak_from_this(), summary), Job::destroy);
}

void RunNotifier::run_finished(RunSummary summary) {
    if (!window_ || gtk_window_is_active(window_)) return;
    switch (state_) {
        case Bus::ready: return notify(summary);
        case Bus::connecting: waiting_ = summary; return;
        case Bus::missing: return;
    }
}

void RunNotifier::notify(const RunSummary& summary) {
    const std::string body = run_notification_body(summary);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Anzeigen");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    activation_token_.clear();
    using Call = WeakCallback<RunNotifier>;
    g_dbus_connection_call(
        bus_.get(), service, object_path, service, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name, last_id_, app_id, run_notification_summary, body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            // No service, or it failed: nothing is shown, nothing else happens.
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            if (!reply) return;
            guint32 id = 0;
            g_variant_get(reply.get(), "(u)", &id);
            if (auto self = call->owner.lock()) self->sent(id);
        },
        Call::make(weak_from_this()));
}

void RunNotifier::sent(guint32 id) { last_id_ = id; }

void RunNotifier::on_signal(const char* member, GVariant* parameters) {
    const std::string_view name(member);
    guint32 id = 0;
    const char* text = nullptr;
    if ((name == "ActionInvoked" || name == "ActivationToken") &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        g_variant_get(parameters, "(u&s)", &id, &text);
    } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        g_variant_get(parameters, "(uu)", &id, nullptr);
    } else {
        return;
    }
    if (id == 0 || id != last_id_) return;

    if (name == "ActivationToken") {
        // Sent just before ActionInvoked: lets the window take the focus on Wayland.
        activation_token_ = text;
    } else if (name == "ActionInvoked" && std::string_view(text) == "default") {
        if (window_) {
            if (!activation_token_.empty()) gtk_window_set_startup_id(window_, activation_token_.c_str());
            gtk_window_present(window_);
        }
        activation_token_.clear();
    } else if (name == "NotificationClosed") {
        last_id_ = 0;
        activation_token_.clear();
    }
}

}  // namespace host

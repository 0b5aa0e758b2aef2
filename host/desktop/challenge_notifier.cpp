#include "desktop/challenge_notifier.hpp"

#include "desktop/bus.hpp"

#include <algorithm>
#include <utility>

namespace host {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* app_id = "app.quillaro.Gui";
constexpr const char* app_name = "Quillaro";
// The service may be started on demand; never wait longer than this.
constexpr int call_timeout_ms = 10000;
// Labels are the user's own; a summary stays one short line.
constexpr std::size_t max_label_bytes = 200;

std::string string_field(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cuts at a character boundary and drops control characters.
std::string one_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
    if (out.size() > max_label_bytes) {
        std::size_t end = max_label_bytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
        out = out.substr(0, end) + "…";
    }
    return out;
}

}  // namespace

std::string challenge_notification_summary(const std::string& label) { return "Freigabe nötig – " + label; }

std::shared_ptr<ChallengeNotifier> ChallengeNotifier::create() {
    std::shared_ptr<ChallengeNotifier> notifier(new ChallengeNotifier());
    notifier->connect();
    return notifier;
}

ChallengeNotifier::ChallengeNotifier() : cancellable_(g_cancellable_new()) {}

void ChallengeNotifier::attach(GtkWindow* window) {
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = window;
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

ChallengeNotifier::~ChallengeNotifier() {
    g_cancellable_cancel(cancellable_.get());
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    if (bus_) {
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    }
}

void ChallengeNotifier::connect() {
    get_bus(G_BUS_TYPE_SESSION, cancellable_.get(), shared_from_this(), &ChallengeNotifier::connected);
}

void ChallengeNotifier::connected(GObjectPtr<GDBusConnection> bus) {
    if (!bus) {
        state_ = Bus::missing;
        waiting_.clear();
        return;
    }
    bus_ = std::move(bus);
    state_ = Bus::ready;
    using Signal = WeakCallback<ChallengeNotifier>;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), service, service, nullptr, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* member, GVariant* parameters,
           gpointer data) {
            if (auto self = Signal::from(data).owner.lock()) self->on_signal(member, parameters);
        },
        Signal::make(weak_from_this()), Signal::destroy);
    for (auto& question : std::exchange(waiting_, {})) notify(question);
}

void ChallengeNotifier::post(const std::string& name, const nlohmann::json& payload) {
    if (name != "rpc:challenge" && name != "rpc:challenge-done" && name != "rpc:disconnected") return;
    using Job = WeakCallback<ChallengeNotifier, std::pair<std::string, nlohmann::json>>;
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& job = Job::from(data);
            if (auto self = job.owner.lock()) self->event(job.extra.first, job.extra.second);
            return G_SOURCE_REMOVE;
        },
        Job::make(weak_from_this(), {name, payload}), Job::destroy);
}

void ChallengeNotifier::event(const std::string& name, const nlohmann::json& payload) {
    if (name == "rpc:disconnected") {
        std::vector<std::string> open;
        for (const auto& [challenge, id] : shown_) open.push_back(challenge);
        for (const auto& q : waiting_) open.push_back(q.id);
        for (const auto& challenge : open) withdraw(challenge);
        return;
    }
    if (!payload.is_object()) return;
    const std::string challenge = string_field(payload, "id");
    if (challenge.empty()) return;
    if (name == "rpc:challenge-done") return withdraw(challenge);

    std::string label = string_field(payload, "label");
    if (label.empty()) label = string_field(payload, "account");
    const bool decoupled = string_field(payload, "kind") == "decoupled";
    asked({challenge, challenge_notification_summary(one_line(label)),
           decoupled ? "Bitte in der Banking-App freigeben." : "Bitte die TAN im Fenster eingeben."});
}

void ChallengeNotifier::asked(Question question) {
    if (!window_ || gtk_window_is_active(window_)) return;
    switch (state_) {
        case Bus::ready: return notify(question);
        case Bus::connecting: waiting_.push_back(std::move(question)); return;
        case Bus::missing: return;
    }
}

void ChallengeNotifier::notify(const Question& question) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Anzeigen");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id));
    // The run waits on the user: more than a report.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    shown_[question.id] = 0;
    using Call = WeakCallback<ChallengeNotifier, std::string>;  // the challenge id
    g_dbus_connection_call(
        bus_.get(), service, object_path, service, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name, 0u, app_id, question.summary.c_str(), question.body.c_str(),
                      &actions, &hints, 0),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            guint32 id = 0;
            if (reply) g_variant_get(reply.get(), "(u)", &id);
            if (auto self = call->owner.lock()) self->sent(call->extra, id);
        },
        Call::make(weak_from_this(), question.id));
}

void ChallengeNotifier::sent(const std::string& challenge, guint32 id) {
    auto it = shown_.find(challenge);
    if (it == shown_.end()) return;
    if (id == 0) {
        // No service, or it failed: nothing is shown.
        shown_.erase(it);
        ended_.erase(challenge);
        return;
    }
    it->second = id;
    // The question ended while the service was still answering.
    if (ended_.erase(challenge) > 0) withdraw(challenge);
}

void ChallengeNotifier::withdraw(const std::string& challenge) {
    waiting_.erase(
        std::remove_if(waiting_.begin(), waiting_.end(), [&](const Question& q) { return q.id == challenge; }),
        waiting_.end());
    auto it = shown_.find(challenge);
    if (it == shown_.end()) return;
    if (it->second == 0) {
        ended_.insert(challenge);
        return;
    }
    const guint32 id = it->second;
    shown_.erase(it);
    g_dbus_connection_call(bus_.get(), service, object_path, service, "CloseNotification", g_variant_new("(u)", id),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, cancellable_.get(), nullptr, nullptr);
}

void ChallengeNotifier::on_signal(const char* member, GVariant* parameters) {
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
    if (id == 0) return;
    auto it = std::find_if(shown_.begin(), shown_.end(), [id](const auto& entry) { return entry.second == id; });
    if (it == shown_.end()) return;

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
        shown_.erase(it);
        activation_token_.clear();
    }
}

}  // namespace host

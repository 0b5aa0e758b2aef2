#pragma once

// Announces a run's question to the user (a bank's approval in its app, or a
// TAN; the engine's "challenge" event) through the desktop's notification
// service while the window is not the active one: "Freigabe nötig – {label}".
// Clicking it presents the window, as the run's announcement does; it is
// withdrawn when the question ends ("challenge-done") or the engine goes
// away. Without a session bus or a notification service nothing is shown and
// nothing fails.

#include "gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace host {

// "Freigabe nötig – {label}"
std::string challenge_notification_summary(const std::string& label);

class ChallengeNotifier : public std::enable_shared_from_this<ChallengeNotifier> {
public:
    // Connects to the session bus in the background (once the main loop runs).
    static std::shared_ptr<ChallengeNotifier> create();
    // GUI thread: the window to check and to present.
    void attach(GtkWindow* window);
    ~ChallengeNotifier();

    // Any thread: an engine event ("rpc:<name>") on its way to the page.
    void post(const std::string& name, const nlohmann::json& payload);

    ChallengeNotifier(const ChallengeNotifier&) = delete;
    ChallengeNotifier& operator=(const ChallengeNotifier&) = delete;

private:
    struct Question {
        std::string id;
        std::string summary;
        std::string body;
    };

    ChallengeNotifier();
    void connect();
    void connected(GObjectPtr<GDBusConnection> bus);
    void event(const std::string& name, const nlohmann::json& payload);
    void asked(Question question);
    void notify(const Question& question);
    void sent(const std::string& challenge, guint32 id);
    void withdraw(const std::string& challenge);
    void on_signal(const char* member, GVariant* parameters);

    GtkWindow* window_ = nullptr;  // cleared when the window is destroyed
    const GObjectPtr<GCancellable> cancellable_;
    enum class Bus { connecting, ready, missing } state_ = Bus::connecting;
    GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    std::vector<Question> waiting_;         // asked while the bus was connecting
    std::map<std::string, guint32> shown_;  // challenge id → notification id (0 until the service answers)
    std::set<std::string> ended_;           // ended before the service answered
    std::string activation_token_;
};

}  // namespace host

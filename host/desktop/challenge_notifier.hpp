#pragma once

// Announces a run's question to the user (a bank's approval in its app, or a
// TAN; the engine's "challenge" event) through the desktop's notification
// service while the window is not the active one: "Freigabe nötig – {label}".
// Clicking it presents the window, as the run's announcement does; it is
// withdrawn when the question ends ("challenge-done") or the engine goes
// away. Without a session bus or a notification service nothing is shown and
// nothing fails.

#include "desktop/notification_channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace host {

// "Freigabe nötig – {label}"
std::string challenge_notification_summary(const std::string& label);

class ChallengeNotifier : public std::enable_shared_from_this<ChallengeNotifier> {
public:
    // GUI thread.
    static std::shared_ptr<ChallengeNotifier> create(std::shared_ptr<NotificationChannel> channel);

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
    struct Shown {
        uint64_t ticket = 0;  // while it waits for the bus or the service
        guint32 id = 0;       // the service's id (0 until the service answers)
    };

    explicit ChallengeNotifier(std::shared_ptr<NotificationChannel> channel);
    void event(const std::string& name, const nlohmann::json& payload);
    void asked(const Question& question);
    void sent(const std::string& challenge, guint32 id);
    void withdraw(const std::string& challenge);
    void closed(guint32 id);

    const std::shared_ptr<NotificationChannel> channel_;
    std::map<std::string, Shown> shown_;  // by challenge id
    std::set<std::string> ended_;         // ended before the service answered
};

}  // namespace host

/*
 * Turns three engine events into desktop notifications that come and go with the question they
 * announce. Calls to post are filtered on the caller's thread and then move to the GUI thread,
 * where event asks, withdraws one question or withdraws them all. An entry in shown_ with id 0 has
 * no answer from the service yet. A question that ends in that gap is noted in ended_ and closed
 * as soon as sent learns its id.
 */
#include "desktop/challenge_notifier.hpp"

#include "gui_thread.hpp"

#include <algorithm>
#include <vector>

namespace host {

namespace {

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
        // The cast keeps UTF-8 bytes of 0x80 and above from comparing as negative numbers. Control
        // characters vanish without a space in their place: "a", newline, "b" becomes "ab".
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
    if (out.size() > max_label_bytes) {
        // If byte 200 is the second byte of a two-byte character, end steps back to 199 and the
        // whole character is left out. The ellipsis comes on top of the limit.
        std::size_t end = max_label_bytes;
        while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
        out = out.substr(0, end) + "…";
    }
    return out;
}

}  // namespace

std::string challenge_notification_summary(const std::string& label) { return "Freigabe nötig – " + label; }

std::shared_ptr<ChallengeNotifier> ChallengeNotifier::create(std::shared_ptr<NotificationChannel> channel) {
    std::shared_ptr<ChallengeNotifier> notifier(new ChallengeNotifier(std::move(channel)));
    std::weak_ptr<ChallengeNotifier> weak = notifier;
    // The notifier owns the channel and the channel keeps this listener, so a strong pointer here
    // would form a cycle and neither would be freed.
    notifier->channel_->on_closed([weak](guint32 id) {
        if (auto self = weak.lock()) self->closed(id);
    });
    return notifier;
}

ChallengeNotifier::ChallengeNotifier(std::shared_ptr<NotificationChannel> channel) : channel_(std::move(channel)) {}

void ChallengeNotifier::post(const std::string& name, const nlohmann::json& payload) {
    if (name != "rpc:challenge" && name != "rpc:challenge-done" && name != "rpc:disconnected") return;
    on_gui_thread([weak = weak_from_this(), name, payload] {
        if (auto self = weak.lock()) self->event(name, payload);
    });
}

void ChallengeNotifier::event(const std::string& name, const nlohmann::json& payload) {
    if (name == "rpc:disconnected") {
        // The ids are copied first because withdraw can erase from shown_, which would break a
        // loop running over the map itself.
        std::vector<std::string> open;
        open.reserve(shown_.size());
        for (const auto& [challenge, shown] : shown_) open.push_back(challenge);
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

void ChallengeNotifier::asked(const Question& question) {
    // No entry is made in this case, so the later end of the question finds nothing to withdraw.
    if (!channel_->window_in_background()) return;
    // The entry must exist before notify, which may call sent before it returns.
    shown_[question.id] = {};
    // The run waits on the user: more than a report, and shown until withdrawn.
    const uint64_t ticket = channel_->notify({question.summary, question.body, 0, 2, 0},
                                             [weak = weak_from_this(), challenge = question.id](guint32 id) {
                                                 if (auto self = weak.lock()) self->sent(challenge, id);
                                             });
    // Without a bus the answer came at once and the entry is gone.
    auto it = shown_.find(question.id);
    if (it != shown_.end() && it->second.id == 0) it->second.ticket = ticket;
}

void ChallengeNotifier::sent(const std::string& challenge, guint32 id) {
    auto it = shown_.find(challenge);
    if (it == shown_.end()) return;
    if (id == 0) {
        // No bus or service, or it failed: nothing is shown.
        shown_.erase(it);
        // Without this, a later question with the same id would be withdrawn as soon as it was
        // shown.
        ended_.erase(challenge);
        return;
    }
    it->second = {0, id};
    // The question ended while the service was still answering.
    if (ended_.erase(challenge) > 0) withdraw(challenge);
}

void ChallengeNotifier::withdraw(const std::string& challenge) {
    auto it = shown_.find(challenge);
    if (it == shown_.end()) return;
    if (it->second.id == 0) {
        // Still waiting for the bus: never shown. Else the service's answer is on its way.
        if (channel_->cancel(it->second.ticket)) {
            shown_.erase(it);
        } else {
            // The entry stays in shown_, because sent needs it to store the id and then close the
            // notification.
            ended_.insert(challenge);
        }
        return;
    }
    const guint32 id = it->second.id;
    // Erased before the close, so the service's closing signal finds no entry to handle.
    shown_.erase(it);
    channel_->close(id);
}

void ChallengeNotifier::closed(guint32 id) {
    // Entries still waiting with id 0 cannot match, since the channel does not report id 0 as
    // closed.
    auto it = std::find_if(shown_.begin(), shown_.end(), [id](const auto& entry) { return entry.second.id == id; });
    if (it != shown_.end()) shown_.erase(it);
}

}  // namespace host

/*
 * Announces the end of a run while the window is in the background, as one notification that later
 * runs replace. Calls to post move to the GUI thread, where run_finished decides and sends;
 * last_id_ names the notification to replace and waiting_ the latest request's ticket.
 */
#include "desktop/run_notifier.hpp"

#include "gui_thread.hpp"

#include <utility>

namespace host {

std::string run_notification_body(const RunSummary& summary) {
    const int accounts = summary.accounts();
    // With 3 accounts, error 1, halted 1, needs_approval 1 and filed 2 the text is "3 Konten, 2
    // mit Fehlern, 1 wartet auf Freigabe, 2 neue Dokumente". Accounts and errors appear even when
    // 0, the other counts only above 0.
    std::string body = std::to_string(accounts) + (accounts == 1 ? " Konto, " : " Konten, ") +
                       std::to_string(summary.error + summary.halted) + " mit Fehlern";
    if (summary.needs_approval > 0) {
        body += ", " + std::to_string(summary.needs_approval) +
                (summary.needs_approval == 1 ? " wartet auf Freigabe" : " warten auf Freigabe");
    }
    if (summary.cancelled > 0) body += ", " + std::to_string(summary.cancelled) + " abgebrochen";
    if (summary.filed == 1) body += ", 1 neues Dokument";
    if (summary.filed > 1) body += ", " + std::to_string(summary.filed) + " neue Dokumente";
    return body;
}

bool run_is_announced(const RunSummary& summary) {
    // Of 3 accounts, 2 cancelled is announced and 3 is not. The first test lets a run with no
    // accounts and nothing cancelled through, which 0 < 0 would reject.
    return summary.cancelled == 0 || summary.cancelled < summary.accounts();
}

std::shared_ptr<RunNotifier> RunNotifier::create(std::shared_ptr<NotificationChannel> channel) {
    std::shared_ptr<RunNotifier> notifier(new RunNotifier(std::move(channel)));
    std::weak_ptr<RunNotifier> weak = notifier;
    notifier->channel_->on_closed([weak](guint32 id) {
        auto self = weak.lock();
        // A closed notification can no longer be replaced, so the next run starts a new one.
        if (self && id == self->last_id_) self->last_id_ = 0;
    });
    return notifier;
}

RunNotifier::RunNotifier(std::shared_ptr<NotificationChannel> channel) : channel_(std::move(channel)) {}

void RunNotifier::post(const RunSummary& summary) {
    on_gui_thread([weak = weak_from_this(), summary] {
        if (auto self = weak.lock()) self->run_finished(summary);
    });
}

void RunNotifier::run_finished(const RunSummary& summary) {
    // Returning before the cancel leaves an earlier run's queued notification in place.
    if (!run_is_announced(summary) || !channel_->window_in_background()) return;
    // While the bus connects, only the last run's end is kept.
    channel_->cancel(waiting_);
    waiting_ = channel_->notify({run_notification_summary, run_notification_body(summary), last_id_, 1, -1},
                                [weak = weak_from_this()](guint32 id) {
                                    auto self = weak.lock();
                                    // On failure the old id is kept, as the earlier notification
                                    // may still be on screen.
                                    if (self && id != 0) self->last_id_ = id;
                                });
}

}  // namespace host

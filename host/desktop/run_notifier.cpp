#include "desktop/run_notifier.hpp"

#include <utility>

namespace host {

std::string run_notification_body(const RunSummary& summary) {
    std::string body =
        std::to_string(summary.accounts) + " Konten, " + std::to_string(summary.with_errors) + " mit Fehlern";
    if (summary.documents == 1) body += ", 1 neues Dokument";
    if (summary.documents > 1) body += ", " + std::to_string(summary.documents) + " neue Dokumente";
    return body;
}

std::shared_ptr<RunNotifier> RunNotifier::create(std::shared_ptr<NotificationChannel> channel) {
    std::shared_ptr<RunNotifier> notifier(new RunNotifier(std::move(channel)));
    std::weak_ptr<RunNotifier> weak = notifier;
    notifier->channel_->on_closed([weak](guint32 id) {
        auto self = weak.lock();
        if (self && id == self->last_id_) self->last_id_ = 0;
    });
    return notifier;
}

RunNotifier::RunNotifier(std::shared_ptr<NotificationChannel> channel) : channel_(std::move(channel)) {}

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
    if (!channel_->window_in_background()) return;
    // While the bus connects, only the last run's end is kept.
    channel_->cancel(waiting_);
    waiting_ = channel_->notify({run_notification_summary, run_notification_body(summary), last_id_, 1, -1},
                                [weak = weak_from_this()](guint32 id) {
                                    auto self = weak.lock();
                                    if (self && id != 0) self->last_id_ = id;
                                });
}

}  // namespace host

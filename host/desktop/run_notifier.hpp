#pragma once

// Announces finished runs through the desktop's notification service while
// the window is not the active one; a run's notification takes the place of
// the one before. Clicking it raises the window (NotificationChannel).

#include "desktop/notification_channel.hpp"
#include "runs/run_tracker.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace host {

inline constexpr const char* run_notification_summary = "Abruf abgeschlossen";

// "{n} Konten, {e} mit Fehlern" ("1 Konto"; errors and halted accounts
// alike), then ", {a} warten auf Freigabe" ("1 wartet"), ", {c} abgebrochen"
// and ", {d} neue Dokumente" ("1 neues Dokument") for those the run had.
std::string run_notification_body(const RunSummary& summary);

// Whether a finished run is announced: not one the user cancelled whole.
bool run_is_announced(const RunSummary& summary);

class RunNotifier : public std::enable_shared_from_this<RunNotifier> {
public:
    // GUI thread.
    static std::shared_ptr<RunNotifier> create(std::shared_ptr<NotificationChannel> channel);

    // Any thread: hands the run's end to the GUI thread.
    void post(const RunSummary& summary);
    // GUI thread: notifies unless the window is active.
    void run_finished(const RunSummary& summary);

    RunNotifier(const RunNotifier&) = delete;
    RunNotifier& operator=(const RunNotifier&) = delete;

private:
    explicit RunNotifier(std::shared_ptr<NotificationChannel> channel);

    const std::shared_ptr<NotificationChannel> channel_;
    uint64_t waiting_ = 0;  // the ticket of a run's notification still waiting for the bus
    guint32 last_id_ = 0;   // our notification on screen, replaced by the next
};

}  // namespace host

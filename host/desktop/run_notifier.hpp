#pragma once

// Announces finished runs through the desktop's notification service
// (org.freedesktop.Notifications on the session bus) while the window is not
// the active one. Clicking the notification raises the window. Without a
// session bus or a notification service nothing is shown and nothing fails.

#include "desktop/run_watch.hpp"

#include "gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace host {

inline constexpr const char* run_notification_summary = "Abruf abgeschlossen";

// "{n} Konten, {e} mit Fehlern", then ", {d} neue Dokumente" ("1 neues
// Dokument") when the run filed any.
std::string run_notification_body(const RunSummary& summary);

class RunNotifier : public std::enable_shared_from_this<RunNotifier> {
public:
    // Connects to the session bus in the background (once the main loop runs).
    static std::shared_ptr<RunNotifier> create();
    // GUI thread: the window to check and to raise.
    void attach(GtkWindow* window);
    ~RunNotifier();

    // Any thread: hands the run's end to the GUI thread.
    void post(RunSummary summary);
    // GUI thread: notifies unless the window is active.
    void run_finished(RunSummary summary);

    RunNotifier(const RunNotifier&) = delete;
    RunNotifier& operator=(const RunNotifier&) = delete;

private:
    RunNotifier();
    void connect();
    void connected(GObjectPtr<GDBusConnection> bus);
    void notify(const RunSummary& summary);
    void sent(guint32 id);
    void on_signal(const char* member, GVariant* parameters);

    GtkWindow* window_ = nullptr;  // cleared when the window is destroyed
    const GObjectPtr<GCancellable> cancellable_;
    enum class Bus { connecting, ready, missing } state_ = Bus::connecting;
    GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    std::optional<RunSummary> waiting_;  // a run that ended while the bus was connecting
    guint32 last_id_ = 0;                // our notification on screen, replaced by the next
    std::string activation_token_;
};

}  // namespace host

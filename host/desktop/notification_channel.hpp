#pragma once

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus), shared by the program's notifications: one bus connection and
// one signal subscription. Clicking one of ours presents the window. Without a
// session bus or a notification service nothing is shown and nothing fails.
// GUI thread only.

#include "gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace host {

class NotificationChannel : public std::enable_shared_from_this<NotificationChannel> {
public:
    struct Notification {
        std::string summary;
        std::string body;
        guint32 replaces = 0;        // the id of ours it takes the place of (0: none)
        guchar urgency = 1;          // 0 low, 1 normal, 2 critical
        gint32 expire_timeout = -1;  // ms; -1: as the service likes, 0: until closed
    };
    // The service's id of the notification shown, 0 when nothing is shown.
    using Shown = std::function<void(guint32 id)>;
    // One of ours was closed (by the user, the service or close()).
    using Closed = std::function<void(guint32 id)>;

    // Connects to the session bus in the background (once the main loop runs).
    static std::shared_ptr<NotificationChannel> create();
    ~NotificationChannel();
    NotificationChannel(const NotificationChannel&) = delete;
    NotificationChannel& operator=(const NotificationChannel&) = delete;

    // The window to check and to present.
    void attach(GtkWindow* window);
    // True while there is a window and it is not the active one.
    bool window_in_background() const;

    // Shows `notification`, once the bus is there; `shown` is told the
    // outcome (at once when there is no bus). Returns a ticket for cancel().
    uint64_t notify(Notification notification, Shown shown);
    // Drops a notification that still waits for the bus (its `shown` is not
    // called); false when it was sent already.
    bool cancel(uint64_t ticket);
    // Withdraws the notification `id`.
    void close(guint32 id);
    void on_closed(Closed closed) { closed_.push_back(std::move(closed)); }

private:
    struct Waiting {
        uint64_t ticket;
        Notification notification;
        Shown shown;
    };

    NotificationChannel();
    void connected(GObjectPtr<GDBusConnection> bus);
    void send(const Notification& notification, Shown shown);
    void on_signal(const char* member, GVariant* parameters);

    GtkWindow* window_ = nullptr;  // cleared when the window is destroyed
    const GObjectPtr<GCancellable> cancellable_;
    enum class Bus { connecting, ready, missing } state_ = Bus::connecting;
    GObjectPtr<GDBusConnection> bus_;
    guint subscription_ = 0;
    std::vector<Waiting> waiting_;  // asked for while the bus was connecting
    uint64_t next_ticket_ = 1;
    std::set<guint32> ours_;  // shown and not closed yet
    std::vector<Closed> closed_;
    // The activation token the service sent for a notification just before
    // its click: lets the window take the focus on Wayland.
    std::pair<guint32, std::string> activation_token_;
};

}  // namespace host

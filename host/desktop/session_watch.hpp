#pragma once

// Watches the desktop session for locking: logind's Lock signal for this
// session on the system bus, and ActiveChanged(true) of the screensaver on
// the session bus. A bus that is missing is skipped without a word. All D-Bus
// work is asynchronous on the GUI thread's main context.

#include "gobject_ptr.hpp"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

class SessionWatch : public std::enable_shared_from_this<SessionWatch> {
public:
    // `on_lock` runs on the GUI thread with "logind" or "screensaver".
    using OnLock = std::function<void(const char* source)>;

    // GUI thread. Starts connecting in the background.
    static std::shared_ptr<SessionWatch> create(OnLock on_lock);
    ~SessionWatch();

    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

private:
    explicit SessionWatch(OnLock on_lock);
    void start();
    void system_bus(GObjectPtr<GDBusConnection> bus);
    void session_found(const char* path);
    void session_bus(GObjectPtr<GDBusConnection> bus);
    guint subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                    const char* path, const char* source);

    const OnLock on_lock_;
    const GObjectPtr<GCancellable> cancellable_;
    struct Subscription {
        GDBusConnection* bus;  // held by system_ or session_
        guint id;
    };
    std::vector<Subscription> subscriptions_;
    GObjectPtr<GDBusConnection> system_;
    GObjectPtr<GDBusConnection> session_;
};

}  // namespace host

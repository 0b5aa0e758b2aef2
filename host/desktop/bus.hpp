#pragma once

// Opening a message bus for the desktop watchers. GLib keeps the callback's
// data until the answer comes, when the watcher may be gone: it is held weakly.

#include <gio/gio.h>

#include <memory>

namespace host {

// Gets the bus of `type` in the background and hands it to `use` of `owner`,
// if the owner still exists, with a reference of its own (nullptr when there
// is no such bus). A bus that goes away later must not end the program with
// it, so GLib's exit-on-close is switched off for it.
template <typename Owner>
void get_bus(GBusType type, GCancellable* cancellable, const std::shared_ptr<Owner>& owner,
             void (Owner::*use)(GDBusConnection*)) {
    struct Call {
        std::weak_ptr<Owner> owner;
        void (Owner::*use)(GDBusConnection*);
    };
    g_bus_get(
        type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
            if (auto self = call->owner.lock()) {
                (self.get()->*call->use)(bus);
            } else if (bus) {
                g_object_unref(bus);
            }
        },
        new Call{owner, use});
}

}  // namespace host

#pragma once

// Opening a message bus for the desktop watchers. GLib keeps the callback's
// data until the answer comes, when the watcher may be gone: it is held weakly.

#include "gobject_ptr.hpp"

#include <gio/gio.h>

#include <memory>

namespace host {

// Gets the bus of `type` in the background and hands it to `use` of `owner`,
// if the owner still exists (an empty owner when there is no such bus). A bus that goes away later must not end the
// program with it, so GLib's exit-on-close is switched off for it.
template <typename Owner>
void get_bus(GBusType type, GCancellable* cancellable, const std::shared_ptr<Owner>& owner,
             void (Owner::*use)(GObjectPtr<GDBusConnection>)) {
    using Call = WeakCallback<Owner, void (Owner::*)(GObjectPtr<GDBusConnection>)>;
    g_bus_get(
        type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto call = Call::take(data);
            GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
            if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
            if (auto self = call->owner.lock()) (self.get()->*call->extra)(std::move(bus));
        },
        Call::make(owner, use));
}

}  // namespace host

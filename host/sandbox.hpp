#pragma once

namespace host {

// Whether WebKit's web process sandbox can run here: it wraps the web process
// in bubblewrap (user namespaces) and proxies D-Bus through xdg-dbus-proxy.
// Where either tool or user namespaces are missing, switching the sandbox on
// would leave the window blank, so it stays off.
bool web_process_sandbox_available();

}  // namespace host

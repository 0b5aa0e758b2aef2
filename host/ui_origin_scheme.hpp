#pragma once

// The UI origin as WebKit sees it: the custom scheme registered on a web
// context, answered by resolve_ui_request over the compiled-in store.

#include <webkit2/webkit2.h>

namespace host {

// Registers the scheme on `context`, secure and CORS-enabled so that module
// scripts and fetch() work on it.
void register_ui_origin(WebKitWebContext* context);

}  // namespace host

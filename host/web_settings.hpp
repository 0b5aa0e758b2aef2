#pragma once

#include <webkit2/webkit2.h>

namespace host {

// The web context for the UI, a single local document viewer: ephemeral
// website data, the document-viewer cache model and German as the pages'
// preferred language. The caller owns the
// returned reference (the program keeps it for its whole run).
WebKitWebContext* create_web_context();

// Switches off in the view's settings what the UI never uses: the back/forward
// page cache, WebGL, Web Audio and the media elements with their sources and
// capabilities. Scripts, the user agent and zoom stay at the engine's defaults.
void configure_web_view(WebKitWebView* view);

}  // namespace host

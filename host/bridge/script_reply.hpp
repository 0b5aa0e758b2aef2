#pragma once

// WebKit's reply to one script message, as the bridge's MessageReply.

#include "bridge/page_outbox.hpp"

#include <webkit2/webkit2.h>

namespace host {

// Holds the reply and the script context of the message it answers. Sent
// from the GUI thread; when the last owner lets go on another thread, the
// release moves to the GUI thread. A reply never sent is sent as null, so the
// page's message never waits for ever, also when the bridge dropped it.
ReplyRoute make_script_reply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document);

}  // namespace host

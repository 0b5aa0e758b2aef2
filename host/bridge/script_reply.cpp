#include "bridge/script_reply.hpp"

#include <new>
#include <glib.h>

namespace host {

namespace {

class ScriptReply final : public MessageReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document)
        : MessageReply(document),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~ScriptReply() override {
        // The script context belongs to the GUI thread: released there, with
        // a null answer if nothing was sent.
        // Without memory for the hand-over both are kept, not released on
        // the wrong thread (a destructor must not throw).
        auto* held = new (std::nothrow) Held{reply_, context_, sent_};
        if (held != nullptr) g_main_context_invoke(nullptr, release, held);
    }

    void send(const std::string& batch) override {
        if (sent_) return;
        sent_ = true;
        // JSON text has no raw NUL: every one in a string is escaped.
        JSCValue* value = jsc_value_new_string(context_, batch.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        bool sent;
    };

    static gboolean release(gpointer data) {
        auto* held = static_cast<Held*>(data);
        if (!held->sent) {
            JSCValue* null = jsc_value_new_null(held->context);
            webkit_script_message_reply_return_value(held->reply, null);
            g_object_unref(null);
        }
        webkit_script_message_reply_unref(held->reply);
        g_object_unref(held->context);
        delete held;
        return G_SOURCE_REMOVE;
    }

    WebKitScriptMessageReply* const reply_;
    JSCContext* const context_;
    bool sent_ = false;
};

}  // namespace

ReplyRoute make_script_reply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document) {
    return std::make_shared<ScriptReply>(reply, context, document);
}

}  // namespace host

#include "bridge/script_reply.hpp"

#include "gobject_ptr.hpp"
#include "gui_thread.hpp"

namespace host {

namespace {

using ReplyPtr = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

class ScriptReply final : public MessageReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document)
        : MessageReply(document), reply_(webkit_script_message_reply_ref(reply)), context_(retain(context)) {}

    ~ScriptReply() override {
        // The script context belongs to the GUI thread: released there, with
        // a null answer if nothing was sent. Without memory for the hand-over
        // both are kept, not released on the wrong thread (a destructor must
        // not throw).
        Release release{std::move(reply_), std::move(context_), sent_};
        if (!try_on_gui_thread(release)) {
            (void)release.reply.release();
            (void)release.context.release();
        }
    }

    void send(const std::string& batch) override {
        if (sent_) return;
        sent_ = true;
        // JSON text has no raw NUL: every one in a string is escaped.
        GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), batch.c_str()));
        webkit_script_message_reply_return_value(reply_.get(), value.get());
    }

private:
    struct Release {
        ReplyPtr reply;
        GObjectPtr<JSCContext> context;
        bool sent;

        void operator()() {
            if (sent) return;
            GObjectPtr<JSCValue> null(jsc_value_new_null(context.get()));
            webkit_script_message_reply_return_value(reply.get(), null.get());
        }
    };

    ReplyPtr reply_;
    GObjectPtr<JSCContext> context_;
    bool sent_ = false;
};

}  // namespace

ReplyRoute make_script_reply(WebKitScriptMessageReply* reply, JSCContext* context, uint64_t document) {
    return std::make_shared<ScriptReply>(reply, context, document);
}

}  // namespace host

#pragma once

// What the bridge hands the page: answers, listener records and events, and
// the page's own reply to one of its messages.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// The page's own reply to one of its messages. The answer to a call travels
// back through it instead of a script evaluated later, which spares the page
// a script compile and the host a second message. Implementations release
// the reply on the GUI thread; a reply never sent is released as null.
class MessageReply {
public:
    // `document`: the page queue's document when the message arrived.
    explicit MessageReply(uint64_t document) : document(document) {}
    virtual ~MessageReply() = default;
    // GUI thread, at most once: hands the page `batch`, the JSON text of a
    // numbered batch of records (see batch_text).
    virtual void send(const std::string& batch) = 0;

    const uint64_t document;
};
using ReplyRoute = std::shared_ptr<MessageReply>;

// The page side of the bridge. Implementations must be callable from any
// thread and keep the order of calls.
class PageOutbox {
public:
    virtual ~PageOutbox() = default;
    // Runs callback `callback` in the page with `value`; through `via` when
    // the call's message came with a reply of its own (nullptr: none).
    virtual void answer(uint32_t callback, const nlohmann::json& value, const ReplyRoute& via) = 0;
    // Adds the page-side record of a listener.
    virtual void add_listener(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                              uint32_t handler) = 0;
    // Delivers {"event","payload"} to the listeners `ids` that still have a page-side record.
    virtual void deliver(const std::string& event, const nlohmann::json& payload, const std::vector<uint64_t>& ids) = 0;
};

}  // namespace host

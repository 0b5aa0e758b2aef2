#pragma once

// Command dispatch and host events. Everything that faces the page goes
// through PageOutbox, so the dispatch is testable without a web view.

#include "engine_link/command_result.hpp"
#include "engine_link/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Runs the program's two command bodies off the GUI thread; `done` may be
// called from any thread.
class CommandRunner {
public:
    using Done = std::function<void(engine_link::CommandResult)>;
    virtual ~CommandRunner() = default;
    virtual void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) = 0;
    virtual void rpc_call(std::string method, nlohmann::json params, Done done) = 0;
    // The page has subscribed to the host event `event`.
    virtual void page_listens(const std::string& /*event*/) {}
};

// Opens an allowed URL with the desktop's handler; returns an error text on failure.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual std::optional<std::string> open(const std::string& url) = 0;
};

// Opens documents and folders that passed the check (see documents/gate.hpp)
// with the desktop. `done` may be called from any thread, with an error text
// or nothing.
class DocumentLauncher {
public:
    using Done = std::function<void(std::optional<std::string>)>;
    virtual ~DocumentLauncher() = default;
    // `target`: a resolved folder or document file inside the documents root.
    virtual void open(const std::string& target, Done done) = 0;
    // Shows the document file `target` selected in its folder.
    virtual void reveal(const std::string& target, Done done) = 0;
};

// The label of the program's one window; the permission table names it.
inline constexpr std::string_view main_window_label = "main";

// Who sent a message: the label of its window and whether its page is the
// top frame of the UI origin.
struct Caller {
    std::string window_label;
    bool on_ui_origin;
};

// Event names: letters and digits of any script, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// True when the opener may open this URL (schemes mailto, tel, http, https).
bool opener_allows(std::string_view url);

// True when the permission table allows the command (a built-in one or
// open_document) for that window and origin.
bool permission_allows(std::string_view command, const Caller& caller);

// The per-launch key: 32 hex digits (128 bits) from the OS random source, or
// the reason it could not be drawn.
struct LaunchKey {
    std::string key;
    std::string error;  // empty on success
};
LaunchKey make_launch_key();

class Bridge : public engine_link::EventSink, public std::enable_shared_from_this<Bridge> {
public:
    // Without `documents`, open_document answers that documents cannot be opened.
    Bridge(std::string launch_key, std::shared_ptr<PageOutbox> page, std::shared_ptr<CommandRunner> runner,
           std::shared_ptr<UrlOpener> opener, std::shared_ptr<DocumentLauncher> documents = nullptr);

    // One raw message from the page (GUI thread). Messages without the launch
    // key, or not from the UI origin, are dropped and logged without content.
    // The answer goes through `via` when the message has a reply of its own.
    void receive(std::string_view message, const Caller& caller, ReplyRoute via = nullptr);

    // Host events; any thread; returns at once.
    bool emit(const std::string& name, const nlohmann::json& payload) override;

    // The page was replaced: its listeners are gone with it.
    void forget_listeners();

    // Shown each event the page itself emits (on the GUI thread, after the
    // page's listeners got it): how the page asks the host for what only the
    // window can do, such as a spoken announcement.
    using PageEventObserver = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    void observe_page_events(PageEventObserver observer);

    // Number of messages dropped (for diagnostics and tests).
    uint64_t dropped() const;

private:
    struct Listener {
        uint64_t id;
        std::string event;
        nlohmann::json target;
        uint32_t handler;
    };

    // Where one call's answer goes: its callbacks and the message's own reply.
    struct Answer {
        uint32_t callback;
        uint32_t error;
        ReplyRoute via;
    };

    void dispatch(const std::string& cmd, const nlohmann::json& args, const Answer& to, const Caller& caller);
    void plugin_command(const std::string& cmd, std::string_view group, std::string_view name,
                        const nlohmann::json& args, const Answer& to);
    // {"path", "reveal"?}: asks the engine for the documents root, checks the
    // path against it and hands it to the launcher (bridge/documents.cpp).
    void open_document(const nlohmann::json& args, const Answer& to);
    void reply(const Answer& to, const engine_link::CommandResult& result);
    void succeed(const Answer& to, const nlohmann::json& value);
    void drop(const char* why);

    const std::string launch_key_;
    const std::shared_ptr<PageOutbox> page_;
    const std::shared_ptr<CommandRunner> runner_;
    const std::shared_ptr<UrlOpener> opener_;
    const std::shared_ptr<DocumentLauncher> documents_;

    PageEventObserver page_events_;
    mutable std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    uint64_t next_event_id_ = 1;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace host

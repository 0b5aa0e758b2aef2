#pragma once

// Command dispatch and host events. Everything that faces the page goes
// through PageOutbox, so the dispatch is testable without a web view.

#include "bridge/command_runner.hpp"
#include "bridge/document_launcher.hpp"
#include "bridge/page_outbox.hpp"
#include "bridge/permissions.hpp"
#include "bridge/save_file_chooser.hpp"
#include "bridge/url_opener.hpp"
#include "engine_link/command_result.hpp"
#include "engine_link/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace host {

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
    // window can do, such as a spoken announcement. A message that emits an
    // event is at most 64 KiB; a larger one is refused.
    using PageEventObserver = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    void observe_page_events(PageEventObserver observer);

    // The save dialog behind choose_save_file; without one that command
    // answers that no dialog can be shown.
    void use_save_file_chooser(std::shared_ptr<SaveFileChooser> chooser);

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
    // {"title", "name"}: shows the save dialog and answers the path chosen,
    // or null (bridge/save_file.cpp).
    void choose_save_file(const nlohmann::json& args, const Answer& to);
    void reply(const Answer& to, const engine_link::CommandResult& result);
    void succeed(const Answer& to, const nlohmann::json& value);
    void drop(const char* why);

    const std::string launch_key_;
    const std::shared_ptr<PageOutbox> page_;
    const std::shared_ptr<CommandRunner> runner_;
    const std::shared_ptr<UrlOpener> opener_;
    const std::shared_ptr<DocumentLauncher> documents_;
    std::shared_ptr<SaveFileChooser> save_files_;

    PageEventObserver page_events_;
    // Held while the page queue is handed a listener's record or an event's
    // delivery: the one place where two of the program's locks nest
    // (docs/architecture.md, "Threads").
    mutable std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    uint64_t next_event_id_ = 1;
};

}  // namespace host

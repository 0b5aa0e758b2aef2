#pragma once

// Answers and event deliveries bound for the page. Any thread may add to the
// queue; one later turn of the GUI thread (gui_thread.hpp) drains it and hands
// whatever piled up since the last drain to the page as one script, in order. An
// answer whose call came with a reply of its own goes back through that
// reply, after a script of the records queued before it; one given on the GUI
// thread is drained at once instead of a main-loop turn later.
//
// WebKit can hand the page a reply after a script sent later, so every batch
// carries its document and sequence number and the page runs them in that
// order. A new document starts at 0; a reply to a message of an earlier
// document is not sent (that page is gone) and takes no number.

#include "bridge/page_outbox.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class PageQueue : public PageOutbox, public std::enable_shared_from_this<PageQueue> {
public:
    // Runs one script in the page (GUI thread).
    using ScriptRunner = std::function<void(const std::string& script)>;

    static std::shared_ptr<PageQueue> create();
    ~PageQueue() override;
    PageQueue(const PageQueue&) = delete;
    PageQueue& operator=(const PageQueue&) = delete;

    // GUI thread. From now on the drained batches go to `runner`.
    void attach(ScriptRunner runner);
    // GUI thread. The page is gone: what is queued is dropped, later records
    // are ignored, and the runner is never called again.
    void detach();
    // GUI thread. A new document was committed: its batches count from 0.
    void new_document();
    // GUI thread. The current document, for replies to its messages.
    uint64_t document() const { return document_; }

    void answer(uint32_t callback, const nlohmann::json& value, const ReplyRoute& via) override;
    void add_listener(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                      uint32_t handler) override;
    void deliver(const std::string& event, const nlohmann::json& payload, const std::vector<uint64_t>& ids) override;

private:
    struct Record {
        nlohmann::json record;
        ReplyRoute via;  // nullptr: goes in the batch script
    };

    PageQueue() = default;
    void push(nlohmann::json record, ReplyRoute via = nullptr);
    std::vector<Record> take_pending();
    void drain();  // the GUI thread's turn: a burst's first part, the rest in later turns
    void send(std::vector<Record> records);

    std::mutex mutex_;
    std::vector<Record> pending_;
    bool scheduled_ = false;
    bool detached_ = false;
    // GUI thread only.
    ScriptRunner runner_;
    uint64_t document_ = 0;
    uint64_t next_sequence_ = 0;
};

}  // namespace host

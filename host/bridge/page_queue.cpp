#include "bridge/page_queue.hpp"

#include "bridge/scripts.hpp"
#include "gui_thread.hpp"

namespace host {

namespace {
// Most records in one script to the page (events are ~100 bytes each), and
// in one turn of the GUI thread.
constexpr std::size_t max_batch_records = 512;
constexpr std::size_t max_drain_records = 4 * max_batch_records;
}  // namespace

std::shared_ptr<PageQueue> PageQueue::create() { return std::shared_ptr<PageQueue>(new PageQueue()); }

PageQueue::~PageQueue() = default;

void PageQueue::attach(ScriptRunner runner) { runner_ = std::move(runner); }

void PageQueue::detach() {
    runner_ = nullptr;
    std::lock_guard lock(mutex_);
    detached_ = true;
    pending_.clear();
}

void PageQueue::new_document() {
    ++document_;
    next_sequence_ = 0;
}

void PageQueue::answer(uint32_t callback, const nlohmann::json& value, const ReplyRoute& via) {
    if (!via || !on_gui_thread_now()) return push(answer_record(callback, value), via);
    // The page waits on this reply: sent at once, after what is queued before
    // it, without waiting for (or scheduling) the idle source.
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        pending_.push_back({answer_record(callback, value), via});
    }
    send(take_pending());
}

void PageQueue::add_listener(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                             uint32_t handler) {
    push(listen_record(event, event_id, target, handler));
}

void PageQueue::deliver(const std::string& event, const nlohmann::json& payload, const std::vector<uint64_t>& ids) {
    push(deliver_record(event, payload, ids));
}

void PageQueue::push(nlohmann::json record, ReplyRoute via) {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    pending_.push_back({std::move(record), std::move(via)});
    if (scheduled_) return;
    // The turn keeps the queue alive until it has run.
    on_gui_thread([self = shared_from_this()] { self->drain(); }, GuiTurn::later);
    scheduled_ = true;
}

std::vector<PageQueue::Record> PageQueue::take_pending() {
    std::vector<Record> records;
    std::lock_guard lock(mutex_);
    records.swap(pending_);
    return records;
}

void PageQueue::drain() {
    std::vector<Record> records;
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() <= max_drain_records) {
            records.swap(pending_);
            scheduled_ = false;
        } else {
            // A burst: this turn takes its first part; the GUI thread draws
            // and handles the web view's messages before the next.
            const auto cut = pending_.begin() + static_cast<std::ptrdiff_t>(max_drain_records);
            records.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(cut));
            pending_.erase(pending_.begin(), cut);
            on_gui_thread([self = shared_from_this()] { self->drain(); }, GuiTurn::when_idle);
        }
    }
    send(std::move(records));
}

void PageQueue::send(std::vector<Record> records) {
    if (!runner_ || records.empty()) return;
    // A copy: running the script may end in detach(), which clears runner_.
    const ScriptRunner run = runner_;
    nlohmann::json batch = nlohmann::json::array();
    const auto run_batch = [&] {
        if (batch.empty()) return;
        run(batch_script(document_, next_sequence_++, batch));
        batch = nlohmann::json::array();
    };
    for (Record& r : records) {
        if (!r.via) {
            batch.push_back(std::move(r.record));
            // A burst of events goes in several scripts: each is parsed and
            // run in a task of its own, so the page can draw between them.
            if (batch.size() >= max_batch_records) run_batch();
            continue;
        }
        if (r.via->document != document_) continue;  // its page is gone
        // What was queued before this answer is numbered before it.
        run_batch();
        r.via->send(batch_text(document_, next_sequence_++, nlohmann::json::array({std::move(r.record)})));
    }
    run_batch();
}

}  // namespace host

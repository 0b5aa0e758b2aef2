#include "page_queue.hpp"

#include "bridge/scripts.hpp"
#include "gobject_ptr.hpp"

namespace host {

std::shared_ptr<PageQueue> PageQueue::create(GMainContext* context) {
    return std::shared_ptr<PageQueue>(new PageQueue(context));
}

PageQueue::PageQueue(GMainContext* context) : context_(context ? g_main_context_ref(context) : nullptr) {}

PageQueue::~PageQueue() {
    if (context_) g_main_context_unref(context_);
}

void PageQueue::attach(ScriptRunner runner) { runner_ = std::move(runner); }

void PageQueue::detach() {
    runner_ = nullptr;
    std::lock_guard lock(mutex_);
    detached_ = true;
    pending_ = nlohmann::json::array();
}

void PageQueue::answer(uint32_t callback, const nlohmann::json& value) { push(answer_record(callback, value)); }

void PageQueue::add_listener(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                             uint32_t handler) {
    push(listen_record(event, event_id, target, handler));
}

void PageQueue::deliver(const std::string& event, const nlohmann::json& payload, const std::vector<uint64_t>& ids) {
    push(deliver_record(event, payload, ids));
}

void PageQueue::push(nlohmann::json record) {
    std::lock_guard lock(mutex_);
    if (detached_) return;
    pending_.push_back(std::move(record));
    if (scheduled_) return;
    scheduled_ = true;
    // The source keeps the queue alive until it has run.
    GOwned<GSource, g_source_unref> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<PageQueue>*>(data))->drain();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PageQueue>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<PageQueue>*>(data); });
    g_source_attach(source.get(), context_);
}

void PageQueue::drain() {
    nlohmann::json batch = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (!runner_ || batch.empty()) return;
    // A copy: running the script may end in detach(), which clears runner_.
    const ScriptRunner run = runner_;
    run(batch_script(batch));
}

}  // namespace host

/*
 * Matches request ids to waiting slots under one mutex, and completes slots only after unlocking,
 * since completing one may resume its call on this thread.
 */
#include "pending_table.hpp"

namespace engine_link {

void PendingTable::enter(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot) {
    {
        std::lock_guard lock(mutex);
        if (!closed) {
            slots[id] = slot;
            return;
        }
    }
    complete_without_reply(slot, ReplyOutcome::lost);
}

std::shared_ptr<ReplySlot> PendingTable::take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto found = slots.find(id);
    if (found == slots.end()) return nullptr;
    auto slot = std::move(found->second);
    slots.erase(found);
    return slot;
}

void PendingTable::close_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
    {
        std::lock_guard lock(mutex);
        closed = true;
        // Emptied under the same lock that sets closed, so no slot can slip in between and wait
        // forever.
        waiting.swap(slots);
    }
    for (auto& [id, slot] : waiting) complete_without_reply(slot, ReplyOutcome::lost);
}

}  // namespace engine_link

#pragma once

// The reply slots of an engine's calls that wait for their reply, by request id.

#include "reply_slot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace engine_link {

struct PendingTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
    // Set when the output reader has ended: no reply can arrive any more.
    bool closed = false;
    // Set when rpc_start failed after starting the engine: its end is no event.
    std::atomic<bool> abandoned{false};

    // Enters a slot, or completes it as lost at once when no reply can arrive any more.
    void enter(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot);
    // Removes and returns the slot under id (null when there is none).
    std::shared_ptr<ReplySlot> take(std::uint64_t id);
    // Marks the table closed and completes every waiting slot as lost.
    void close_all();
};

}  // namespace engine_link

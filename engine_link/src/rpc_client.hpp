#pragma once

// One started engine: the calls' pending table, the request queue towards the
// input writer and the id counter.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace engine_link {

// Single-use channel carrying the whole reply object. Closing it without a value
// makes the waiting call fail; an error code of broken_pipe tells the call that
// its line never reached the engine.
using ReplySlot = asio::experimental::concurrent_channel<void(asio::error_code, nlohmann::json)>;

struct PendingTable {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> slots;
    // Set when the output reader has ended: no reply can arrive any more.
    bool closed = false;

    // Enters a slot, or closes it at once when no reply can arrive any more.
    void enter(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot);
    // Removes and returns the slot under id (null when there is none).
    std::shared_ptr<ReplySlot> take(std::uint64_t id);
    // Marks the table closed and closes every waiting slot.
    void close_all();
};

struct Request {
    std::uint64_t id = 0;
    std::string line;
};

using RequestChannel = asio::experimental::concurrent_channel<void(asio::error_code, Request)>;

// The bounded queue of request lines (64) between the calls and the input writer.
struct RequestQueue {
    static constexpr std::size_t capacity = 64;

    explicit RequestQueue(const asio::any_io_executor& executor) : channel(executor, capacity) {}

    RequestChannel channel;
    // Set by the input writer when a write has failed: from then on no line can
    // reach the engine.
    std::atomic<bool> broken{false};
};

class RpcClient {
public:
    RpcClient(std::shared_ptr<PendingTable> pending, std::shared_ptr<RequestQueue> queue)
        : pending(std::move(pending)), queue(std::move(queue)) {}
    // The last holder is gone: the input writer ends and closes the engine's input.
    ~RpcClient() { queue->channel.close(); }

    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<RequestQueue> queue;
    std::atomic<std::uint64_t> id_counter{0};
};

}  // namespace engine_link

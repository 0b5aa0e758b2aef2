#pragma once

// One started engine: the calls' pending table, the request queue towards the
// input writer and the id counter.
//
// The link avoids handing each line from thread to thread: a call writes its
// line to the pipe itself when nothing is queued before it, and a reply resumes
// its waiting call on the reader's thread, right after the reader's read.

#include "pending_table.hpp"
#include "request_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace engine_link {

class RpcClient {
public:
    RpcClient(std::shared_ptr<PendingTable> pending, std::shared_ptr<RequestQueue> queue)
        : pending(std::move(pending)), queue(std::move(queue)) {}
    // The last holder is gone: the input writer ends and closes the engine's input.
    ~RpcClient() { queue->release(); }

    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<RequestQueue> queue;
    std::atomic<std::uint64_t> id_counter{0};
};

}  // namespace engine_link

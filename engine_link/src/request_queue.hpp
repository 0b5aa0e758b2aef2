#pragma once

// The bounded queue of request lines between an engine's calls and its input
// writer.

#include "pending_table.hpp"
#include "reply_slot.hpp"

#include <asio/async_result.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine_link {

struct Request {
    std::uint64_t id = 0;
    std::string line;
};

// The bounded queue of request lines between the calls and the input writer.
// Its first `capacity` lines are in the queue; lines behind them belong to calls
// that wait to enter it. The writer takes lines from the front, several for one
// write; until that write is done, all but the first of them still count.
class RequestQueue {
public:
    static constexpr std::size_t capacity = 64;

    // `input`: the engine's standard input, non-blocking; the input writer owns it.
    RequestQueue(int input, std::shared_ptr<PendingTable> pending) : input_(input), pending_(std::move(pending)) {}

    enum class Entry {
        accepted,  // written, or queued for the writer
        broken,    // the writer has stopped: "Send-Fehler"
        refused,   // the queue is full and no reply can come: the call is lost
    };
    // Hands one line over: written at once when nothing is before it and the
    // pipe takes it, otherwise queued for the input writer.
    Entry submit(Request request);

    // While one is alive on a thread, calls resumed there by replies queue
    // their lines; its end writes them all at once (the output reader holds one
    // while it hands out the replies of one read).
    class Burst {
    public:
        explicit Burst(RequestQueue& queue);
        ~Burst();
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

    private:
        RequestQueue& queue_;
        RequestQueue* outer_;
    };

    // The output has ended: calls waiting to enter the queue (their slots are
    // closed already) give up, and later ones do not wait for room.
    void output_ended();
    // The client is gone: the writer ends.
    void release();

    // For the input writer.
    // Completes once there is work for the writer or the client is gone.
    template <typename CompletionToken>
    auto async_wait_for_work(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (writer_has_work_ || released_) {
                    lock.unlock();
                    StoredHandler<> ready;
                    ready.set(std::move(handler));
                    post_now(ready);
                    return;
                }
                writer_wakeup_.set(std::move(handler));
            },
            token);
    }
    // Moves the next lines for one write into `batch`, a partly written line
    // first (`offset`: its bytes already written). idle: nothing to write, the
    // writer waits to be woken; stop: the client is gone or a write failed.
    enum class Batch { lines, idle, stop };
    Batch next_batch(std::vector<Request>& batch, std::size_t& offset);
    // The writer stops: no line reaches the engine any more. Every line not yet
    // written (`unwritten` first) fails its call as a send error.
    void stop_writer(std::vector<Request>& unwritten) noexcept;

private:
    void flush_burst() noexcept;
    void wake_writer_locked(std::unique_lock<std::mutex>& lock);
    template <typename Iterator>
    void fail(Iterator begin, Iterator end) noexcept;

    const int input_;
    const std::shared_ptr<PendingTable> pending_;

    std::mutex mutex_;
    std::deque<Request> lines_;
    // A line the pipe took only in part: its rest goes first.
    std::optional<Request> partial_;
    std::size_t partial_offset_ = 0;
    // Lines of the writer's current write behind its first: still in the queue.
    std::size_t held_ = 0;
    bool writing_ = false;          // a call or the writer writes to the pipe
    bool writer_has_work_ = false;  // the writer task owns the pipe
    bool burst_pending_ = false;    // a reader's burst owns the pipe
    bool broken_ = false;
    bool released_ = false;
    bool output_ended_ = false;
    StoredHandler<> writer_wakeup_;
};

}  // namespace engine_link

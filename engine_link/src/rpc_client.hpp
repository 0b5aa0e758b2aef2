#pragma once

// One started engine: the calls' pending table, the request queue towards the
// input writer and the id counter.
//
// The link avoids handing each line from thread to thread: a call writes its
// line to the pipe itself when nothing is queued before it, and a reply resumes
// its waiting call on the reader's thread, right after the reader's read.

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine_link {

// A stored completion handler of one waiting task (type-erased, move-only).
// It is kept in place, without allocating: storing it happens inside an
// asynchronous operation's initiation, which must not throw.
template <typename... Args>
class StoredHandler {
public:
    StoredHandler() = default;
    StoredHandler(StoredHandler&& other) noexcept { take_from(other); }
    StoredHandler& operator=(StoredHandler&& other) noexcept {
        if (this != &other) {
            reset();
            take_from(other);
        }
        return *this;
    }
    ~StoredHandler() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }

    template <typename Handler>
    void set(Handler&& handler) {
        using Stored = std::decay_t<Handler>;
        static_assert(sizeof(Stored) <= sizeof(storage_) && alignof(Stored) <= alignof(std::max_align_t));
        reset();
        new (storage_) Stored(std::forward<Handler>(handler));
        ops_ = &ops_for<Stored>;
    }

    // Runs the handler at once, on this thread: a call waiting for its reply goes
    // on where the reply was read, without a hand-over to another thread. (Its
    // later operations complete on its own executor as before.)
    void complete(Args... args) { run(false, std::move(args)...); }
    // Always as a posted task (for completions from inside an initiation).
    void post(Args... args) { run(true, std::move(args)...); }

private:
    struct Ops {
        void (*run)(void* stored, bool posted, Args... args);
        void (*move)(void* from, void* to);
        void (*destroy)(void* stored);
    };
    template <typename Handler>
    static constexpr Ops ops_for = {
        [](void* stored, bool posted, Args... args) {
            Handler handler = std::move(*static_cast<Handler*>(stored));
            static_cast<Handler*>(stored)->~Handler();
            if (!posted) {
                std::move(handler)(std::move(args)...);
                return;
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor,
                       [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
        },
        [](void* from, void* to) {
            new (to) Handler(std::move(*static_cast<Handler*>(from)));
            static_cast<Handler*>(from)->~Handler();
        },
        [](void* stored) { static_cast<Handler*>(stored)->~Handler(); },
    };

    void run(bool posted, Args... args) {
        const Ops* ops = std::exchange(ops_, nullptr);
        ops->run(storage_, posted, std::move(args)...);
    }
    void take_from(StoredHandler& other) {
        if (other.ops_ == nullptr) return;
        other.ops_->move(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }
    void reset() {
        if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[64];
    const Ops* ops_ = nullptr;
};

// Resumes a waiting task from inside an initiation, which must not throw.
// Without memory to post it, the task's frames are destroyed instead.
inline void post_now(StoredHandler<>& handler) {
    try {
        handler.post();
    } catch (...) {}
}

// How a call's wait for its reply ended.
enum class ReplyOutcome {
    reply,        // the engine replied
    lost,         // no reply can come any more ("Antwort verloren")
    send_failed,  // the line never reached the engine ("Send-Fehler")
};

struct Reply {
    ReplyOutcome outcome = ReplyOutcome::lost;
    std::optional<std::string> error;  // a string "error" of the reply
    nlohmann::json result;             // else its "result", or null
};

// Single-use slot for one call's reply. Whoever removes it from the pending
// table (or never entered it) completes it; the call waits on it.
class ReplySlot {
public:
    void complete(Reply reply) {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        reply_ = std::move(reply);
        if (state_.exchange(done, std::memory_order_acq_rel) == waiting) waiter_.complete();
    }

    bool ready() const { return state_.load(std::memory_order_acquire) == done; }
    // The reply, once ready().
    Reply take() { return std::move(reply_); }

    // Completes (with no arguments) once the slot holds its reply.
    template <typename CompletionToken>
    auto async_wait(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                waiter_.set(std::move(handler));
                int expected = empty;
                if (!state_.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel)) post_now(waiter_);
            },
            token);
    }

private:
    enum { empty, waiting, done };
    std::atomic<bool> claimed_{false};
    std::atomic<int> state_{empty};
    Reply reply_;
    StoredHandler<> waiter_;
};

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

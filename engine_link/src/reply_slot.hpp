#pragma once

// A call's wait for its reply: the single-use slot that the reply (or the
// link's end) completes, and the stored handler of the waiting task.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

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

// Completes a slot without a reply (lost or not sent). Only resuming the call
// on another thread can fail (no memory); there is nothing to do then.
inline void complete_without_reply(const std::shared_ptr<ReplySlot>& slot, ReplyOutcome outcome) noexcept {
    try {
        slot->complete(Reply{outcome, std::nullopt, nullptr});
    } catch (...) {}
}

}  // namespace engine_link

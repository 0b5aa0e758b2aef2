#include "request_queue.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

namespace engine_link {

namespace {
// The queue whose output reader is handing out replies on this thread.
thread_local RequestQueue* burst_queue = nullptr;
}  // namespace

RequestQueue::Burst::Burst(RequestQueue& queue) : queue_(queue), outer_(burst_queue) { burst_queue = &queue; }

RequestQueue::Burst::~Burst() {
    burst_queue = outer_;
    queue_.flush_burst();
}

RequestQueue::Entry RequestQueue::submit(Request request) {
    std::unique_lock lock(mutex_);
    if (broken_) return Entry::broken;
    if (!writing_ && burst_queue == this) {
        // A call resumed by a reply: its line goes out with the others of this
        // read in one write when the reader is done with it.
        writing_ = true;
        burst_pending_ = true;
        lines_.push_back(std::move(request));
        return Entry::accepted;
    }
    if (writing_ || partial_ || !lines_.empty()) {
        // Behind other lines. Without a reply to come, a call does not wait for room.
        if (lines_.size() + held_ >= capacity && output_ended_) return Entry::refused;
        lines_.push_back(std::move(request));
        if (!writing_) {
            writing_ = true;
            wake_writer_locked(lock);
        }
        return Entry::accepted;
    }
    writing_ = true;
    lock.unlock();

    // Nothing before this line and nobody writing: write it here, without
    // waking the writer.
    const std::string& line = request.line;
    ssize_t written;
    do {
        written = ::write(input_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);

    lock.lock();
    if (written == static_cast<ssize_t>(line.size())) {
        if (lines_.empty()) {
            writing_ = false;
        } else {
            wake_writer_locked(lock);  // lines queued meanwhile: the writer takes them
        }
        return Entry::accepted;
    }
    if (written >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // The pipe is full: the writer writes the rest when the engine reads.
        partial_ = std::move(request);
        partial_offset_ = written > 0 ? static_cast<std::size_t>(written) : 0;
        wake_writer_locked(lock);
        return Entry::accepted;
    }
    // The engine takes no more input: the writer stops and closes it.
    broken_ = true;
    wake_writer_locked(lock);
    return Entry::broken;
}

void RequestQueue::flush_burst() noexcept {
    std::unique_lock lock(mutex_);
    if (!burst_pending_) return;
    burst_pending_ = false;
    if (broken_ || released_) {
        wake_writer_locked(lock);  // the writer stops and fails what is queued
        return;
    }
    std::array<iovec, capacity> pieces;
    std::size_t count = std::min(lines_.size(), capacity);
    for (std::size_t i = 0; i < count; ++i) pieces[i] = iovec{lines_[i].line.data(), lines_[i].line.size()};
    // The lines stay in the queue while they are written; nobody else writes.
    lock.unlock();
    ssize_t written;
    do {
        written = ::writev(input_, pieces.data(), static_cast<int>(count));
    } while (written < 0 && errno == EINTR);
    const int error = errno;

    lock.lock();
    if (written < 0 && error != EAGAIN && error != EWOULDBLOCK) {
        broken_ = true;
        wake_writer_locked(lock);
        return;
    }
    std::size_t left = written > 0 ? static_cast<std::size_t>(written) : 0;
    while (!lines_.empty() && left >= lines_.front().line.size() && count > 0) {
        left -= lines_.front().line.size();
        lines_.pop_front();
        --count;
    }
    if (count > 0 && left > 0) {
        // Written in part: the writer writes its rest first.
        partial_ = std::move(lines_.front());
        partial_offset_ = left;
        lines_.pop_front();
    }
    if (lines_.empty() && !partial_) {
        writing_ = false;
        return;
    }
    wake_writer_locked(lock);
}

void RequestQueue::wake_writer_locked(std::unique_lock<std::mutex>& lock) {
    writer_has_work_ = true;
    StoredHandler<> wakeup = std::move(writer_wakeup_);
    lock.unlock();
    if (wakeup) post_now(wakeup);
}

void RequestQueue::output_ended() {
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    // Their calls have failed already (their slots were closed): these lines
    // never enter the queue.
    if (lines_.size() + held_ > capacity) lines_.resize(capacity - held_);
}

void RequestQueue::release() {
    try {
        std::unique_lock lock(mutex_);
        released_ = true;
        StoredHandler<> wakeup = std::move(writer_wakeup_);
        lock.unlock();
        if (wakeup) post_now(wakeup);
    } catch (...) {
        // Posting failed (no memory): the writer ends at its next wake-up.
    }
}

RequestQueue::Batch RequestQueue::next_batch(std::vector<Request>& batch, std::size_t& offset) {
    std::lock_guard lock(mutex_);
    offset = 0;
    held_ = 0;
    if (released_ || broken_) return Batch::stop;
    if (partial_) {
        batch.push_back(std::move(*partial_));
        offset = partial_offset_;
        partial_.reset();
    }
    const std::size_t count = std::min(lines_.size(), capacity - batch.size());
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
    }
    if (batch.empty()) {
        writing_ = false;
        writer_has_work_ = false;
        return Batch::idle;
    }
    // The first line is the one in the writer; the others still count as queued.
    held_ = batch.size() - 1;
    return Batch::lines;
}

void RequestQueue::stop_writer(std::vector<Request>& unwritten) noexcept {
    std::deque<Request> queued;
    std::optional<Request> partial;
    {
        std::lock_guard lock(mutex_);
        if (released_) return;  // nobody waits for these lines any more
        broken_ = true;
        held_ = 0;
        partial.swap(partial_);
        queued.swap(lines_);
    }
    fail(unwritten.begin(), unwritten.end());
    if (partial) fail(&*partial, &*partial + 1);
    fail(queued.begin(), queued.end());
}

template <typename Iterator>
void RequestQueue::fail(Iterator begin, Iterator end) noexcept {
    for (; begin != end; ++begin) {
        if (auto slot = pending_->take(begin->id)) complete_without_reply(slot, ReplyOutcome::send_failed);
    }
}

}  // namespace engine_link

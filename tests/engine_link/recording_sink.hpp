#pragma once

// An in-memory event sink for engine link tests: records every emission and
// lets a test wait, with a generous bound, until an event has arrived.

#include "engine_link/event_sink.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace engine_link::testing {

class RecordingSink : public EventSink {
public:
    // Bound on every wait, only so a broken link fails a test instead of hanging it.
    static constexpr std::chrono::seconds patience{120};

    bool emit(const std::string& name, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, payload);
        changed_.notify_all();
        return true;
    }

    std::vector<std::pair<std::string, nlohmann::json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return count_locked(name);
    }

    bool wait_for_count(const std::string& name, std::size_t wanted) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return count_locked(name) >= wanted; });
    }

    bool wait_for(const std::string& name) { return wait_for_count(name, 1); }

    // The payload of the first event of that name, or "<none>".
    nlohmann::json payload_of(const std::string& name) {
        std::lock_guard lock(mutex_);
        for (auto& [n, payload] : events_) {
            if (n == name) return payload;
        }
        return "<none>";
    }

private:
    std::size_t count_locked(const std::string& name) const {
        return static_cast<std::size_t>(
            std::count_if(events_.begin(), events_.end(), [&](auto& e) { return e.first == name; }));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace engine_link::testing

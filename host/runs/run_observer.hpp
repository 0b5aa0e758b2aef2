#pragma once

// Follows what passes between the page and the engine: every engine event on
// its way to the page, and the page's run calls with their replies. It only
// watches; every call, answer and event passes through unchanged. The
// desktop's notifications learn of questions and finished runs from it.

#include "bridge/command_runner.hpp"
#include "runs/run_tracker.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace host {

class RunObserver : public CommandRunner, public std::enable_shared_from_this<RunObserver> {
public:
    // Both are called on whichever thread saw what they report (the engine
    // link's, for events and replies), after the page was handed it.
    struct Listeners {
        // Every engine event ("rpc:<name>").
        std::function<void(const std::string& name, const nlohmann::json& payload)> event;
        // Each finished run, once.
        std::function<void(const RunSummary&)> run_end;
    };
    RunObserver(std::shared_ptr<CommandRunner> inner, Listeners listeners);

    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override;
    void rpc_call(std::string method, nlohmann::json params, Done done) override;
    void page_listens(const std::string& event) override { inner_->page_listens(event); }

    // An event the page was handed (called by the sink rpc_start taps).
    void seen(const std::string& name, const nlohmann::json& payload);

private:
    void report(const std::optional<RunSummary>& summary) const;

    const std::shared_ptr<CommandRunner> inner_;
    const Listeners listeners_;
    std::mutex mutex_;
    RunTracker tracker_;
};

}  // namespace host

#pragma once

// Follows fetch runs through the host: the page's run calls and the engine's
// events on their way to the page. It only watches; every call, answer and
// event passes through unchanged.

#include "bridge/command_runner.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// What a finished run did: accounts started, how many of them logged an
// error, and how many documents were filed.
struct RunSummary {
    int accounts = 0;
    int with_errors = 0;
    int documents = 0;
    bool operator==(const RunSummary&) const = default;
};

// The counting itself, without threads. A run begins with a run call
// ("runAccount", "runAll") or with the first "account-start" outside a run,
// and ends at whichever comes first: "run-done", the engine's end of output,
// or the reply to the last run call in flight. Each end is reported once.
class RunTally {
public:
    // A call is on its way to the engine; returns true for a run call.
    bool call_started(std::string_view method);
    // The reply to a run call. A run that failed before any account started
    // is no run to report.
    std::optional<RunSummary> run_call_finished(bool ok);
    // A host event on its way to the page ("rpc:<engine event>").
    std::optional<RunSummary> event(std::string_view name, const nlohmann::json& payload);

    bool running() const { return running_; }

private:
    std::optional<RunSummary> finish(bool report);

    bool running_ = false;
    int calls_in_flight_ = 0;
    RunSummary counted_;
    bool in_account_ = false;      // between an account's start and done
    bool account_failed_ = false;  // that account logged an error
};

// A CommandRunner in front of another: hands every call through and taps the
// event sink of the engine it starts. `on_end` gets each finished run, on
// whichever thread saw its end.
class RunWatch : public CommandRunner, public std::enable_shared_from_this<RunWatch> {
public:
    using OnEnd = std::function<void(RunSummary)>;
    RunWatch(std::shared_ptr<CommandRunner> inner, OnEnd on_end);

    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override;
    void rpc_call(std::string method, nlohmann::json params, Done done) override;
    void page_listens(const std::string& event) override { inner_->page_listens(event); }

    // Called by the tapped sink.
    void seen(const std::string& name, const nlohmann::json& payload);

private:
    void report(std::optional<RunSummary> summary);

    const std::shared_ptr<CommandRunner> inner_;
    const OnEnd on_end_;
    std::mutex mutex_;
    RunTally tally_;
};

}  // namespace host

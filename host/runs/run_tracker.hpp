#pragma once

// Whether a fetch run is going, and how it ended, as the engine reports it:
// each account's "account-done" {id, outcome, reason?, filed} and the run's
// "run-done" {ok, error, halted, needsApproval, cancelled, simulated, filed}.
// The host's one record of a run; no threads here.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace host {

// How many accounts of a run ended in each outcome, and the documents filed.
struct RunSummary {
    int ok = 0;
    int error = 0;
    int halted = 0;
    int needs_approval = 0;
    int cancelled = 0;
    int simulated = 0;
    int filed = 0;

    int accounts() const { return ok + error + halted + needs_approval + cancelled + simulated; }
    bool operator==(const RunSummary&) const = default;
};

// A "run-done" payload read as a summary; a count that is missing or not a
// non-negative integer reads as 0.
RunSummary run_summary_of(const nlohmann::json& payload);

// A run begins with a run call ("runAccount", "runAll") or with an
// "account-start" outside one, and ends at whichever comes first: "run-done",
// the engine's end of output, or the reply to the last run call in flight.
// Each end is reported once. A run that ends without "run-done" reports the
// outcomes of the accounts that said they were done, and an account that
// started but never said so as an error.
class RunTracker {
public:
    // A call is on its way to the engine; returns true for a run call.
    bool call_started(std::string_view method);
    // The reply to a run call. A run that failed before any account started
    // is no run to report.
    std::optional<RunSummary> run_call_finished(bool ok);
    // A host event on its way to the page ("rpc:<engine event>").
    std::optional<RunSummary> event(std::string_view name, const nlohmann::json& payload);

private:
    // Ends the run with what the engine reported, or else with what was seen of it.
    RunSummary finish(const std::optional<RunSummary>& reported);

    bool running_ = false;
    int calls_in_flight_ = 0;
    bool in_account_ = false;  // between an account's start and its done
    bool any_account_ = false;
    RunSummary so_far_;  // from the accounts done, for a run without "run-done"
};

}  // namespace host

#include "runs/run_tracker.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace host {

using nlohmann::json;

namespace {

bool is_run_method(std::string_view method) { return method == "runAccount" || method == "runAll"; }

// The counts come from outside: each is kept far enough below INT_MAX that
// their sums cannot overflow.
constexpr int max_count = std::numeric_limits<int>::max() / 16;

int count_of(const json& payload, const char* key) {
    if (!payload.is_object()) return 0;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number_integer()) return 0;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), max_count));
}

void add(int& total, int n) { total = std::min(total + n, max_count); }

// Counts one "account-done" into `summary`; an unknown outcome counts as an error.
void count_account(RunSummary& summary, const json& payload) {
    const auto outcome = payload.is_object() ? payload.find("outcome") : payload.end();
    const std::string name = outcome != payload.end() && outcome->is_string() ? outcome->get<std::string>() : "";
    int* counter = &summary.error;
    if (name == "ok") {
        counter = &summary.ok;
    } else if (name == "halted") {
        counter = &summary.halted;
    } else if (name == "needs-approval") {
        counter = &summary.needs_approval;
    } else if (name == "cancelled") {
        counter = &summary.cancelled;
    } else if (name == "simulated") {
        counter = &summary.simulated;
    }
    add(*counter, 1);
    add(summary.filed, count_of(payload, "filed"));
}

}  // namespace

RunSummary run_summary_of(const json& payload) {
    return {count_of(payload, "ok"),        count_of(payload, "error"),
            count_of(payload, "halted"),    count_of(payload, "needsApproval"),
            count_of(payload, "cancelled"), count_of(payload, "simulated"),
            count_of(payload, "filed")};
}

bool RunTracker::call_started(std::string_view method) {
    if (!is_run_method(method)) return false;
    ++calls_in_flight_;
    running_ = true;
    return true;
}

std::optional<RunSummary> RunTracker::run_call_finished(bool ok) {
    if (calls_in_flight_ > 0) --calls_in_flight_;
    if (!running_ || calls_in_flight_ > 0) return std::nullopt;
    const bool any_account = any_account_;
    const RunSummary summary = finish(std::nullopt);
    if (!ok && !any_account) return std::nullopt;
    return summary;
}

std::optional<RunSummary> RunTracker::event(std::string_view name, const json& payload) {
    if (name == "rpc:account-start") {
        if (in_account_) add(so_far_.error, 1);  // the one before never said it was done
        running_ = true;
        in_account_ = true;
        any_account_ = true;
    } else if (name == "rpc:account-done") {
        if (!running_) return std::nullopt;
        count_account(so_far_, payload);
        in_account_ = false;
        any_account_ = true;
    } else if (name == "rpc:run-done") {
        if (running_) return finish(run_summary_of(payload));
    } else if (name == "rpc:disconnected") {
        if (running_) return finish(std::nullopt);
    }
    return std::nullopt;
}

RunSummary RunTracker::finish(const std::optional<RunSummary>& reported) {
    RunSummary summary = so_far_;
    if (in_account_) add(summary.error, 1);
    if (reported) summary = *reported;
    running_ = false;
    in_account_ = false;
    any_account_ = false;
    so_far_ = {};
    return summary;
}

}  // namespace host

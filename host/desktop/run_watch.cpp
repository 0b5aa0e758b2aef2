/*
 * Works out from calls and events when a fetch run ends and what it did. RunWatch feeds RunTally
 * from two sides, run calls with their replies in rpc_call() and engine events through TappedSink
 * and seen(), and hands a finished summary to report(). The tally has no lock of its own; RunWatch
 * guards it with mutex_ and releases that before calling out.
 */
#include "desktop/run_watch.hpp"

namespace host {

using nlohmann::json;

namespace {

// Passes every event on, then lets the watch see it.
class TappedSink : public engine_link::EventSink {
public:
    TappedSink(std::shared_ptr<engine_link::EventSink> inner, std::weak_ptr<RunWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}

    bool emit(const std::string& name, const json& payload) override {
        const bool accepted = inner_->emit(name, payload);
        // Weak, because the watch owns the runner that is given this sink; a strong pointer could
        // close a cycle.
        if (auto watch = watch_.lock()) watch->seen(name, payload);
        return accepted;
    }

private:
    const std::shared_ptr<engine_link::EventSink> inner_;
    const std::weak_ptr<RunWatch> watch_;
};

bool is_run_method(std::string_view method) { return method == "runAccount" || method == "runAll"; }

}  // namespace

bool RunTally::call_started(std::string_view method) {
    if (!is_run_method(method)) return false;
    ++calls_in_flight_;
    running_ = true;
    return true;
}

std::optional<RunSummary> RunTally::run_call_finished(bool ok) {
    if (calls_in_flight_ > 0) --calls_in_flight_;
    // If "run-done" came before the reply, running_ is already false and the reply reports
    // nothing. With two run calls in flight, the first reply only lowers the count to 1.
    if (!running_ || calls_in_flight_ > 0) return std::nullopt;
    // A failed call with no account started still resets the tally but yields no summary.
    return finish(ok || counted_.accounts > 0);
}

std::optional<RunSummary> RunTally::event(std::string_view name, const json& payload) {
    if (name == "rpc:account-start") {
        if (in_account_ && account_failed_) ++counted_.with_errors;  // the last one never reported done
        running_ = true;
        in_account_ = true;
        account_failed_ = false;
        ++counted_.accounts;
    } else if (name == "rpc:account-done") {
        if (in_account_ && account_failed_) ++counted_.with_errors;
        in_account_ = false;
        account_failed_ = false;
    } else if (name == "rpc:log") {
        if (in_account_ && payload.is_object()) {
            auto level = payload.find("level");
            if (level != payload.end() && level->is_string() && level->get_ref<const std::string&>() == "ERROR") {
                // A flag, not a count: three errors in one account add 1 to with_errors.
                account_failed_ = true;
            }
        }
    } else if (name == "rpc:document-filed") {
        if (running_) ++counted_.documents;
    } else if (name == "rpc:run-done" || name == "rpc:disconnected") {
        if (running_) return finish(true);
    }
    return std::nullopt;
}

// Counts an account still open with an error, then resets for the next run. calls_in_flight_
// stays, since those replies are still to come.
std::optional<RunSummary> RunTally::finish(bool report) {
    if (in_account_ && account_failed_) ++counted_.with_errors;
    const RunSummary summary = counted_;
    running_ = false;
    in_account_ = false;
    account_failed_ = false;
    counted_ = {};
    if (!report) return std::nullopt;
    return summary;
}

RunWatch::RunWatch(std::shared_ptr<CommandRunner> inner, OnEnd on_end)
    : inner_(std::move(inner)), on_end_(std::move(on_end)) {}

void RunWatch::rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) {
    inner_->rpc_start(std::make_shared<TappedSink>(std::move(sink), weak_from_this()), std::move(done));
}

void RunWatch::rpc_call(std::string method, json params, Done done) {
    bool run;
    {
        // Counted before the call goes out, as its events and reply may arrive before rpc_call
        // returns. The lock ends first, because a reply on this thread would take the same mutex.
        std::lock_guard lock(mutex_);
        run = tally_.call_started(method);
    }
    if (!run) return inner_->rpc_call(std::move(method), std::move(params), std::move(done));
    auto self = shared_from_this();
    // Holding self keeps the watch alive until the reply.
    inner_->rpc_call(std::move(method), std::move(params), [self, done = std::move(done)](auto result) {
        std::optional<RunSummary> summary;
        {
            std::lock_guard lock(self->mutex_);
            // ok() is read here because the result is moved away below.
            summary = self->tally_.run_call_finished(result.ok());
        }
        // The page gets its answer first; the announcement follows.
        done(std::move(result));
        self->report(summary);
    });
}

void RunWatch::seen(const std::string& name, const json& payload) {
    std::optional<RunSummary> summary;
    {
        std::lock_guard lock(mutex_);
        summary = tally_.event(name, payload);
    }
    report(summary);
}

void RunWatch::report(std::optional<RunSummary> summary) {
    // Runs without the mutex, so on_end_ may call back into the watch without a deadlock.
    if (summary && on_end_) on_end_(*summary);
}

}  // namespace host

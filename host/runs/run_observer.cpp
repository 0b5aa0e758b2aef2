#include "runs/run_observer.hpp"

namespace host {

using nlohmann::json;

namespace {

// Passes every event on, then lets the observer see it.
class TappedSink : public engine_link::EventSink {
public:
    TappedSink(std::shared_ptr<engine_link::EventSink> inner, std::weak_ptr<RunObserver> observer)
        : inner_(std::move(inner)), observer_(std::move(observer)) {}

    bool emit(const std::string& name, const json& payload) override {
        const bool accepted = inner_->emit(name, payload);
        if (auto observer = observer_.lock()) observer->seen(name, payload);
        return accepted;
    }

private:
    const std::shared_ptr<engine_link::EventSink> inner_;
    const std::weak_ptr<RunObserver> observer_;
};

}  // namespace

RunObserver::RunObserver(std::shared_ptr<CommandRunner> inner, Listeners listeners)
    : inner_(std::move(inner)), listeners_(std::move(listeners)) {}

void RunObserver::rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) {
    inner_->rpc_start(std::make_shared<TappedSink>(std::move(sink), weak_from_this()), std::move(done));
}

void RunObserver::rpc_call(std::string method, json params, Done done) {
    bool run;
    {
        std::lock_guard lock(mutex_);
        run = tracker_.call_started(method);
    }
    if (!run) return inner_->rpc_call(std::move(method), std::move(params), std::move(done));
    auto self = shared_from_this();
    inner_->rpc_call(std::move(method), std::move(params), [self, done = std::move(done)](auto result) {
        std::optional<RunSummary> summary;
        {
            std::lock_guard lock(self->mutex_);
            summary = self->tracker_.run_call_finished(result.ok());
        }
        // The page gets its answer first; the announcement follows.
        done(std::move(result));
        self->report(summary);
    });
}

void RunObserver::seen(const std::string& name, const json& payload) {
    std::optional<RunSummary> summary;
    {
        std::lock_guard lock(mutex_);
        summary = tracker_.event(name, payload);
    }
    if (listeners_.event) listeners_.event(name, payload);
    report(summary);
}

void RunObserver::report(const std::optional<RunSummary>& summary) const {
    if (summary && listeners_.run_end) listeners_.run_end(*summary);
}

}  // namespace host

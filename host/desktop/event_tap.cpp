/*
 * Lets an observer see engine events without changing them. The sink given to rpc_start is wrapped
 * in an ObservedSink, which forwards each event first and reports it afterwards; the other calls
 * go straight to the inner runner.
 */
#include "desktop/event_tap.hpp"

namespace host {

namespace {

class ObservedSink : public engine_link::EventSink {
public:
    ObservedSink(std::shared_ptr<engine_link::EventSink> inner, std::shared_ptr<const EventTap::Observer> observer)
        : inner_(std::move(inner)), observer_(std::move(observer)) {}

    bool emit(const std::string& name, const nlohmann::json& payload) override {
        const bool accepted = inner_->emit(name, payload);
        // Runs even when the inner sink refused the event. An empty observer is skipped, as
        // calling it would throw.
        if (*observer_) (*observer_)(name, payload);
        return accepted;
    }

private:
    const std::shared_ptr<engine_link::EventSink> inner_;
    const std::shared_ptr<const EventTap::Observer> observer_;
};

}  // namespace

// The observer is shared because a sink may outlive the tap.
EventTap::EventTap(std::shared_ptr<CommandRunner> inner, Observer observer)
    : inner_(std::move(inner)), observer_(std::make_shared<const Observer>(std::move(observer))) {}

void EventTap::rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) {
    inner_->rpc_start(std::make_shared<ObservedSink>(std::move(sink), observer_), std::move(done));
}

void EventTap::rpc_call(std::string method, nlohmann::json params, Done done) {
    inner_->rpc_call(std::move(method), std::move(params), std::move(done));
}

void EventTap::page_listens(const std::string& event) { inner_->page_listens(event); }

}  // namespace host

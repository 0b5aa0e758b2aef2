#pragma once

// A CommandRunner in front of another that shows every engine event on its
// way to the page to an observer. Calls, answers and events pass unchanged.

#include "bridge/command_runner.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace host {

class EventTap : public CommandRunner, public std::enable_shared_from_this<EventTap> {
public:
    // Called on whichever thread delivers the event, after the page got it.
    using Observer = std::function<void(const std::string& name, const nlohmann::json& payload)>;
    EventTap(std::shared_ptr<CommandRunner> inner, Observer observer);

    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override;
    void rpc_call(std::string method, nlohmann::json params, Done done) override;
    void page_listens(const std::string& event) override;

private:
    const std::shared_ptr<CommandRunner> inner_;
    const std::shared_ptr<const Observer> observer_;
};

}  // namespace host

#pragma once

// The runner of the host commands that reach the engine.

#include "engine_link/command_result.hpp"
#include "engine_link/event_sink.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace host {

// Runs the program's two command bodies off the GUI thread; `done` may be
// called from any thread.
class CommandRunner {
public:
    using Done = std::function<void(engine_link::CommandResult)>;
    virtual ~CommandRunner() = default;
    virtual void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) = 0;
    virtual void rpc_call(std::string method, nlohmann::json params, Done done) = 0;
    // The page has subscribed to the host event `event`. Every runner passes it
    // on: the engine started ahead releases its output on it.
    virtual void page_listens(const std::string& event) = 0;
};

}  // namespace host

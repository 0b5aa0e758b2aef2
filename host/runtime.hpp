#pragma once

#include "bridge/bridge.hpp"

#include "engine_link/rpc_state.hpp"

#include <asio/thread_pool.hpp>

namespace host {

// The asynchronous runtime: a thread pool that runs the command bodies, and
// the engine link's state for the life of the process.
class Runtime : public CommandRunner {
public:
    Runtime();
    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override;
    void rpc_call(std::string method, nlohmann::json params, Done done) override;

private:
    asio::thread_pool pool_;
    engine_link::RpcState state_;
};

}  // namespace host

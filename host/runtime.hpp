#pragma once

#include "bridge/command_runner.hpp"

#include "engine_link/rpc_state.hpp"
#include "quillaro/result.hpp"

#include <asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host {

// The asynchronous runtime: worker threads that run the command bodies, and
// the engine link's state for the life of the process.
class Runtime : public CommandRunner {
public:
    // Starts the worker threads; fails with a text when the system refuses a
    // thread (a process limit), after stopping the ones already started.
    static quillaro::Result<std::shared_ptr<Runtime>> start();
    ~Runtime() override;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override;
    void rpc_call(std::string method, nlohmann::json params, Done done) override;
    // Once the page listens to "rpc:disconnected", the last subscription of its
    // start, the output of an engine started ahead is read.
    void page_listens(const std::string& event) override;

    // Starts the engine while the window loads, for the page's rpc_start to
    // take over (engine_link::rpc_start_ahead).
    void start_engine_ahead();

private:
    Runtime() = default;
    void stop();

    // No threads of its own: the workers below attach to it. asio's own
    // thread creation would, after a partial failure, wait for ever for the
    // threads it did start.
    asio::thread_pool pool_{0};
    std::vector<std::thread> workers_;
    engine_link::RpcState state_;
};

}  // namespace host

#include "runtime.hpp"

#include "engine_link/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace host {

using engine_link::CommandResult;

namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// A body that throws still answers the page, so no promise is left pending.
CommandResult failure_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return CommandResult::failure(ex.what());
    } catch (...) {
        return CommandResult::failure("unknown error");
    }
}

asio::awaitable<void> start_body(engine_link::RpcState& state, std::shared_ptr<engine_link::EventSink> sink,
                                 CommandRunner::Done done) {
    std::exception_ptr error;
    try {
        done(co_await engine_link::rpc_start(state, std::move(sink)));
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    done(failure_of(error));
}

asio::awaitable<void> call_body(engine_link::RpcState& state, std::string method, nlohmann::json params,
                                CommandRunner::Done done) {
    std::exception_ptr error;
    try {
        done(co_await engine_link::rpc_call(state, std::move(method), std::move(params)));
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    done(failure_of(error));
}

}  // namespace

Runtime::Runtime() : pool_(worker_count()) {}

void Runtime::rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) {
    asio::co_spawn(pool_, start_body(state_, std::move(sink), std::move(done)), asio::detached);
}

void Runtime::rpc_call(std::string method, nlohmann::json params, Done done) {
    asio::co_spawn(pool_, call_body(state_, std::move(method), std::move(params), std::move(done)), asio::detached);
}

}  // namespace host

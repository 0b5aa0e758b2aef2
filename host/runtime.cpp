#include "runtime.hpp"

#include "engine_link/commands.hpp"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace host {

using engine_link::CommandResult;

namespace {

// How long the output of an engine started ahead waits for the page's
// subscriptions at most: about what a start at the page's request takes
// before the engine's first line.
constexpr std::chrono::milliseconds engine_output_hold_limit{250};

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// A body that throws still answers the page, so no promise is left pending.
CommandResult failure_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return quillaro::failure(ex.what());
    } catch (...) {
        return quillaro::failure("unknown error");
    }
}

// The completion handler of a command body: its result, or the exception
// that ended it as a failure text.
auto answer_with(CommandRunner::Done done) {
    return [done = std::move(done)](const std::exception_ptr& error, CommandResult result) {
        done(error ? failure_of(error) : std::move(result));
    };
}

}  // namespace

quillaro::Result<std::shared_ptr<Runtime>> Runtime::start() {
    std::shared_ptr<Runtime> runtime(new Runtime());
    try {
        for (unsigned i = 0, n = worker_count(); i < n; ++i) {
            runtime->workers_.emplace_back([pool = &runtime->pool_] { pool->attach(); });
        }
    } catch (const std::system_error& e) {
        runtime->stop();
        return quillaro::failure("the worker threads cannot start: " + e.code().message());
    }
    return runtime;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    pool_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

void Runtime::rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) {
    asio::co_spawn(pool_, engine_link::rpc_start(state_, std::move(sink)), answer_with(std::move(done)));
}

void Runtime::start_engine_ahead() { engine_link::rpc_start_ahead(state_, engine_output_hold_limit); }

void Runtime::page_listens(const std::string& event) {
    if (event == "rpc:disconnected") engine_link::release_output(state_);
}

void Runtime::rpc_call(std::string method, nlohmann::json params, Done done) {
    asio::co_spawn(pool_, engine_link::rpc_call(state_, std::move(method), std::move(params)),
                   answer_with(std::move(done)));
}

}  // namespace host

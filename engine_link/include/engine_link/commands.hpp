#pragma once

// The two host commands of the engine link. Both run as coroutines on the
// runtime's executor (asio::thread_pool); neither touches GTK.

#include "engine_link/command_result.hpp"
#include "engine_link/event_sink.hpp"
#include "engine_link/rpc_state.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace engine_link {

// Starts "node <cwd>/../../src/cli.mjs rpc" once; later calls succeed at once.
asio::awaitable<CommandResult> rpc_start(RpcState& state, std::shared_ptr<EventSink> sink);

// Sends one request and completes with the engine's reply.
asio::awaitable<CommandResult> rpc_call(RpcState& state, std::string method, nlohmann::json params);

}  // namespace engine_link

#pragma once

// The two host commands of the engine link. Both run as coroutines on the
// runtime's executor (asio::thread_pool); neither touches GTK.

#include "engine_link/command_result.hpp"
#include "engine_link/event_sink.hpp"
#include "engine_link/rpc_state.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace engine_link {

// Starts "node <cwd>/../../src/cli.mjs rpc" once; later calls succeed at once.
asio::awaitable<CommandResult> rpc_start(RpcState& state, std::shared_ptr<EventSink> sink);

// Starts the engine ahead of the first rpc_start (while the window loads), so
// that it is up when the page asks for it. Until rpc_start takes it over,
// nothing is written to it or read from it, so the page sees no trace of it.
// Once taken over, its output stays unread until release_output() or for at
// most `hold_limit`: the page subscribes to its events first, as it would with
// an engine started at its request. A failure leaves nothing behind, and
// rpc_start then starts the engine (and reports its failure) as it otherwise
// would. An engine never taken over ends with the host process, which holds
// the only writing end of its input.
void rpc_start_ahead(RpcState& state, std::chrono::milliseconds hold_limit);

// Starts reading the output of the engine that rpc_start took over from
// rpc_start_ahead. Does nothing when there is none or it is read already.
void release_output(RpcState& state);

// Sends one request and completes with the engine's reply.
asio::awaitable<CommandResult> rpc_call(RpcState& state, std::string method, nlohmann::json params);

}  // namespace engine_link

#pragma once

// The three long-running tasks of a started engine.

#include "engine_link/event_sink.hpp"
#include "rpc_client.hpp"

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>

namespace engine_link {

// Writes queued lines to the engine's standard input, in order, each in full.
// Calls write their line themselves while the writer is idle; it takes over
// whatever they queue behind or could not write at once.
asio::awaitable<void> input_writer(asio::posix::stream_descriptor input, std::shared_ptr<RequestQueue> queue);

// Reads the engine's standard output: events to the sink, replies to their slots.
asio::awaitable<void> output_reader(asio::posix::stream_descriptor output, std::shared_ptr<EventSink> sink,
                                    std::shared_ptr<PendingTable> pending, std::shared_ptr<RequestQueue> queue);

// Forwards each line of the engine's standard error as "rpc:stderr".
asio::awaitable<void> error_reader(asio::posix::stream_descriptor error, std::shared_ptr<EventSink> sink);

}  // namespace engine_link

#include "engine_link/commands.hpp"

#include "line_protocol.hpp"
#include "rpc_client.hpp"
#include "spawn.hpp"
#include "tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <unistd.h>

namespace engine_link {

using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The working directory as text, or the error number.
std::variant<std::string, int> current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return errno;
        buffer.resize(buffer.size() * 2);
    }
}

std::shared_ptr<RpcClient> current_client(RpcState& state) {
    std::lock_guard lock(state.mutex);
    return state.client;
}

}  // namespace

asio::awaitable<CommandResult> rpc_start(RpcState& state, std::shared_ptr<EventSink> sink) {
    if (current_client(state)) co_return CommandResult::success();

    auto cwd = current_directory();
    if (auto* error = std::get_if<int>(&cwd)) co_return CommandResult::failure(os_error_text(*error));
    std::string script = std::get<std::string>(cwd);
    if (script.empty() || script.back() != '/') script += '/';
    script += "../../src/cli.mjs";

    auto spawned = spawn_engine(script);
    if (auto* error = std::get_if<int>(&spawned)) {
        co_return CommandResult::failure("Konnte Node nicht starten (" + quote_path(script) +
                                         "): " + os_error_text(*error));
    }
    auto& streams = std::get<EngineStreams>(spawned);
    if (!streams.input) co_return CommandResult::failure("kein stdin");
    if (!streams.output) co_return CommandResult::failure("kein stdout");

    auto executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<RequestQueue>(executor);
    auto pending = std::make_shared<PendingTable>();

    asio::co_spawn(executor,
                   input_writer(asio::posix::stream_descriptor(executor, streams.input.release()), queue, pending),
                   asio::detached);
    asio::co_spawn(executor,
                   output_reader(asio::posix::stream_descriptor(executor, streams.output.release()), sink, pending),
                   asio::detached);
    if (streams.error) {
        asio::co_spawn(executor, error_reader(asio::posix::stream_descriptor(executor, streams.error.release()), sink),
                       asio::detached);
    }

    auto client = std::make_shared<RpcClient>(std::move(pending), std::move(queue));
    std::shared_ptr<RpcClient> replaced;
    {
        std::lock_guard lock(state.mutex);
        replaced = std::exchange(state.client, std::move(client));
    }
    // A client replaced by an overlapping start is released outside the lock.
    replaced.reset();
    co_return CommandResult::success();
}

asio::awaitable<CommandResult> rpc_call(RpcState& state, std::string method, json params) {
    auto client = current_client(state);
    if (!client) co_return CommandResult::failure("RPC nicht gestartet (rpc_start zuerst aufrufen)");

    const std::uint64_t id = client->id_counter.fetch_add(1) + 1;

    auto executor = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(executor, 1);
    client->pending->enter(id, slot);

    std::string line = request_line(id, method, params);

    const std::string send_failed = "Send-Fehler: channel closed";
    if (client->queue->broken) {
        client->pending->take(id);
        co_return CommandResult::failure(send_failed);
    }
    // A named value, not a temporary: g++ 12 destroys temporaries inside a
    // co_await expression twice.
    Request request{id, std::move(line)};
    auto sent = co_await client->queue->channel.async_send(asio::error_code(), std::move(request), use_tuple);
    auto& [send_error] = sent;
    if (send_error) {
        client->pending->take(id);
        co_return CommandResult::failure(send_failed);
    }

    auto received = co_await slot->async_receive(use_tuple);
    auto& [reply_error, reply] = received;
    if (reply_error == asio::error::broken_pipe) co_return CommandResult::failure(send_failed);
    if (reply_error) {
        client->pending->take(id);
        co_return CommandResult::failure("Antwort verloren: channel closed");
    }

    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) {
        co_return CommandResult::failure(error->get<std::string>());
    }
    auto result = reply.find("result");
    co_return CommandResult::success(result != reply.end() ? std::move(*result) : json(nullptr));
}

}  // namespace engine_link

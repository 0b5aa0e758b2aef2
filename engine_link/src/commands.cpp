#include "engine_link/commands.hpp"

#include "line_protocol.hpp"
#include "messages.hpp"
#include "rpc_client.hpp"
#include "spawn.hpp"
#include "tasks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <optional>
#include <thread>
#include <unistd.h>

namespace engine_link {

using nlohmann::json;

namespace {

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

// The executor of the link's I/O: one thread that runs the writers and readers
// of every engine, so a read, the calls it resumes and their writes stay on it
// without waking other threads. It lives as long as the process.
asio::any_io_executor link_executor() {
    struct LinkThread {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread{[this] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (...) {
                    // A task's failure is its own; the thread serves the others.
                }
            }
        }};
    };
    static LinkThread* const link = [] {
        auto* created = new LinkThread();
        created->thread.detach();
        return created;
    }();
    return link->context.get_executor();
}

// Hands a descriptor to asio; on failure it stays with `fd`, which closes it.
void adopt(asio::posix::stream_descriptor& descriptor, UniqueFd& fd) {
    asio::error_code error;
    descriptor.assign(fd.get(), error);
    if (error) throw asio::system_error(error);
    fd.release();
}

std::shared_ptr<RpcClient> current_client(RpcState& state) {
    std::lock_guard lock(state.mutex);
    return state.client;
}

}  // namespace

asio::awaitable<CommandResult> rpc_start(RpcState& state, std::shared_ptr<EventSink> sink) {
    if (current_client(state)) co_return CommandResult::success();

    // The link's I/O runs on a thread of its own (started once).
    const asio::any_io_executor executor = link_executor();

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

    // Everything that can fail is done before any task starts. A failure on the
    // way unwinds all of it: the descriptors close (the engine then meets the end
    // of its input and ends), and the state is not touched, so a later start
    // tries again.
    auto pending = std::make_shared<PendingTable>();
    auto queue = std::make_shared<RequestQueue>(streams.input.get(), pending);
    auto client = std::make_shared<RpcClient>(pending, queue);
    asio::posix::stream_descriptor input(executor), output(executor), error(executor);
    adopt(input, streams.input);
    adopt(output, streams.output);
    if (streams.error) adopt(error, streams.error);
    const bool with_error_reader = error.is_open();
    auto writer = input_writer(std::move(input), queue);
    auto reader = output_reader(std::move(output), sink, pending, queue);
    std::optional<asio::awaitable<void>> error_task;
    if (with_error_reader) error_task.emplace(error_reader(std::move(error), std::move(sink)));

    try {
        asio::co_spawn(executor, std::move(writer), asio::detached);
        asio::co_spawn(executor, std::move(reader), asio::detached);
        if (error_task) asio::co_spawn(executor, std::move(*error_task), asio::detached);
    } catch (...) {
        // Tasks already started end with the engine: releasing the client below
        // ends the writer, which closes the engine's input. That end is no event.
        pending->abandoned = true;
        throw;
    }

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
    constexpr const char* send_failed = "Send-Fehler: channel closed";

    auto slot = std::make_shared<ReplySlot>();
    std::string line = request_line(id, method, params);
    client->pending->enter(id, slot);

    switch (client->queue->submit(Request{id, std::move(line)})) {
        case RequestQueue::Entry::broken: client->pending->take(id); co_return CommandResult::failure(send_failed);
        case RequestQueue::Entry::refused:
            // No reply can come, and the queue has no room: the slot is closed already.
            if (auto own = client->pending->take(id)) own->complete(Reply{ReplyOutcome::lost, std::nullopt, nullptr});
            break;
        case RequestQueue::Entry::accepted: break;
    }

    // Without a time limit: a fetch of all accounts may take minutes.
    if (!slot->ready()) co_await slot->async_wait(asio::use_awaitable);
    Reply reply = slot->take();
    switch (reply.outcome) {
        case ReplyOutcome::send_failed: co_return CommandResult::failure(send_failed);
        case ReplyOutcome::lost: co_return CommandResult::failure("Antwort verloren: channel closed");
        case ReplyOutcome::reply: break;
    }
    if (reply.error) co_return CommandResult::failure(std::move(*reply.error));
    co_return CommandResult::success(std::move(reply.result));
}

}  // namespace engine_link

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
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>
#include <unistd.h>

namespace engine_link {

using nlohmann::json;

// An engine started before the page asked for it: its streams, untouched.
struct EngineAhead {
    EngineStreams streams;
    std::chrono::milliseconds hold_limit;
};

// The output tasks of a taken-over engine, created but not started, and what
// ends its calls when they cannot start.
struct HeldOutput {
    asio::any_io_executor executor;
    std::optional<asio::awaitable<void>> reader;
    std::optional<asio::awaitable<void>> error_reader;
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<PendingTable> pending;
    std::shared_ptr<RequestQueue> queue;
    std::atomic<bool> started{false};

    // Starts both readers, once, whoever comes first (the release or the limit).
    void start() {
        if (started.exchange(true) || !reader) return;
        try {
            asio::co_spawn(executor, std::move(*reader), asio::detached);
        } catch (...) {
            // Without its reader the engine's output has ended for the link:
            // its calls fail instead of waiting for ever, as at the output's end.
            try {
                sink->emit("rpc:disconnected", nullptr);
            } catch (...) {
                // A sink that fails is its own concern, as for every event.
            }
            pending->close_all();
            queue->output_ended();
            return;
        }
        try {
            if (error_reader) asio::co_spawn(executor, std::move(*error_reader), asio::detached);
        } catch (...) {
            // The engine's error output goes unread, as when it has none.
        }
    }
};

namespace {

// The working directory; fails with the OS error's text.
quillaro::Result<std::string> current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE) return quillaro::failure(os_error_text(errno));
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
    (void)descriptor.assign(fd.get(), error);
    if (error) throw asio::system_error(error);
    (void)fd.release();
}

// The engine script's path: the working directory, then "../../src/cli.mjs".
std::string engine_script(std::string cwd) {
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    cwd += "../../src/cli.mjs";
    return cwd;
}

std::shared_ptr<RpcClient> current_client(RpcState& state) {
    std::lock_guard lock(state.mutex);
    return state.client;
}

}  // namespace

void rpc_start_ahead(RpcState& state, std::chrono::milliseconds hold_limit) {
    try {
        {
            std::lock_guard lock(state.mutex);
            if (state.client || state.ahead) return;
        }
        auto cwd = current_directory();
        if (!cwd) return;
        auto spawned = spawn_engine(engine_script(*cwd));
        if (!spawned) return;
        auto ahead = std::make_shared<EngineAhead>(*std::move(spawned), hold_limit);
        std::lock_guard lock(state.mutex);
        // A start that came first keeps its engine; this one's input closes
        // with `ahead`, and it ends.
        if (!state.client && !state.ahead) state.ahead = std::move(ahead);
    } catch (...) {
        // Whatever failed, rpc_start starts the engine itself.
    }
}

void release_output(RpcState& state) {
    std::shared_ptr<HeldOutput> held;
    {
        std::lock_guard lock(state.mutex);
        held = std::exchange(state.held, nullptr);
    }
    if (held) held->start();
}

asio::awaitable<CommandResult> rpc_start(RpcState& state, std::shared_ptr<EventSink> sink) {
    if (current_client(state)) co_return CommandResult(nullptr);

    // The link's I/O runs on a thread of its own (started once).
    const asio::any_io_executor executor = link_executor();

    // An engine started ahead is taken over instead of starting another one.
    std::shared_ptr<EngineAhead> ahead;
    {
        std::lock_guard lock(state.mutex);
        ahead = std::exchange(state.ahead, nullptr);
    }
    EngineStreams streams;
    if (ahead) {
        streams = std::move(ahead->streams);
    } else {
        auto cwd = current_directory();
        if (!cwd) co_return quillaro::failure(cwd.error());
        auto spawned = spawn_engine(engine_script(*cwd));
        if (!spawned) co_return quillaro::failure(spawned.error());
        streams = *std::move(spawned);
    }
    if (!streams.input) co_return quillaro::failure("kein stdin");
    if (!streams.output) co_return quillaro::failure("kein stdout");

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
    if (with_error_reader) error_task.emplace(error_reader(std::move(error), sink));

    // The readers of an engine started ahead wait for their release.
    std::shared_ptr<HeldOutput> held;
    if (ahead) {
        held = std::make_shared<HeldOutput>();
        held->executor = executor;
        held->reader.emplace(std::move(reader));
        held->error_reader = std::move(error_task);
        held->sink = std::move(sink);
        held->pending = pending;
        held->queue = queue;
    }

    try {
        asio::co_spawn(executor, std::move(writer), asio::detached);
        if (!held) {
            // Moved above only when `held` holds them.
            // NOLINTNEXTLINE(bugprone-use-after-move)
            asio::co_spawn(executor, std::move(reader), asio::detached);
            // NOLINTNEXTLINE(bugprone-use-after-move)
            if (error_task) asio::co_spawn(executor, std::move(*error_task), asio::detached);
        }
    } catch (...) {
        // Tasks already started end with the engine: releasing the client below
        // ends the writer, which closes the engine's input. That end is no event.
        pending->abandoned = true;
        throw;
    }

    std::shared_ptr<RpcClient> replaced;
    std::shared_ptr<HeldOutput> replaced_held;
    {
        std::lock_guard lock(state.mutex);
        replaced = std::exchange(state.client, std::move(client));
        if (held) replaced_held = std::exchange(state.held, held);
    }
    // A client replaced by an overlapping start is released outside the lock.
    replaced.reset();
    // Its readers belong to the replaced client: they run, so its calls end.
    if (replaced_held) replaced_held->start();
    if (held) {
        try {
            // At the limit the output is read whether or not it was released.
            auto timer = std::make_shared<asio::steady_timer>(executor, ahead->hold_limit);
            timer->async_wait([timer, held](const asio::error_code&) { held->start(); });
        } catch (...) {
            held->start();
        }
    }
    co_return CommandResult(nullptr);
}

asio::awaitable<CommandResult> rpc_call(RpcState& state, std::string method, json params) {
    auto client = current_client(state);
    if (!client) co_return quillaro::failure("RPC nicht gestartet (rpc_start zuerst aufrufen)");

    const std::uint64_t id = client->id_counter.fetch_add(1) + 1;
    constexpr const char* send_failed = "Send-Fehler: channel closed";

    auto slot = std::make_shared<ReplySlot>();
    std::string line = request_line(id, method, params);
    client->pending->enter(id, slot);

    switch (client->queue->submit(Request{id, std::move(line)})) {
        case RequestQueue::Entry::broken: client->pending->take(id); co_return quillaro::failure(send_failed);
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
        case ReplyOutcome::send_failed: co_return quillaro::failure(send_failed);
        case ReplyOutcome::lost: co_return quillaro::failure("Antwort verloren: channel closed");
        case ReplyOutcome::reply: break;
    }
    if (reply.error) co_return quillaro::failure(std::move(*reply.error));
    co_return CommandResult(std::move(reply.result));
}

}  // namespace engine_link

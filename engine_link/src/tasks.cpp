#include "tasks.hpp"

#include "line_protocol.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

namespace engine_link {

using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t read_buffer_size = 8 * 1024;

void emit(EventSink& sink, const std::string& name, const json& payload) {
    try {
        sink.emit(name, payload);
    } catch (...) {
        // Emission failures are not the link's concern.
    }
}

}  // namespace

void PendingTable::enter(std::uint64_t id, const std::shared_ptr<ReplySlot>& slot) {
    {
        std::lock_guard lock(mutex);
        if (!closed) {
            slots[id] = slot;
            return;
        }
    }
    slot->close();
}

std::shared_ptr<ReplySlot> PendingTable::take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto found = slots.find(id);
    if (found == slots.end()) return nullptr;
    auto slot = std::move(found->second);
    slots.erase(found);
    return slot;
}

void PendingTable::close_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> waiting;
    {
        std::lock_guard lock(mutex);
        closed = true;
        waiting.swap(slots);
    }
    for (auto& [id, slot] : waiting) slot->close();
}

// Results of co_await are bound to a named tuple first and unpacked by
// reference: g++ 12 destroys a structured binding's hidden temporary twice
// when it is initialised straight from a co_await expression.
asio::awaitable<void> input_writer(asio::posix::stream_descriptor input, std::shared_ptr<RequestQueue> queue,
                                   std::shared_ptr<PendingTable> pending) {
    for (;;) {
        auto received = co_await queue->channel.async_receive(use_tuple);
        auto& [receive_error, request] = received;
        if (receive_error) break;  // the queue was closed: its client is gone
        auto write_result = co_await asio::async_write(input, asio::buffer(request.line), use_tuple);
        auto& [write_error, written] = write_result;
        if (!write_error && written == request.line.size()) continue;

        // The engine takes no more input. Close its stdin and refuse new lines.
        // Lines still queued, and callers blocked on the full queue, are not lost
        // in the channel: they are drained here and their calls fail as send errors.
        queue->broken = true;
        asio::error_code ignored;
        input.close(ignored);
        for (Request failed = std::move(request);;) {
            if (auto slot = pending->take(failed.id)) slot->try_send(asio::error::broken_pipe, json());
            auto drained = co_await queue->channel.async_receive(use_tuple);
            auto& [error, next] = drained;
            if (error) break;
            failed = std::move(next);
        }
        break;
    }
}

namespace {

// Feeds a stream to its splitter in reads of read_buffer_size until the stream
// ends (the last line is then taken even without its ending), a read fails, or
// the splitter refuses a line.
asio::awaitable<void> read_lines(asio::posix::stream_descriptor& stream, LineSplitter& splitter) {
    std::array<char, read_buffer_size> buffer;
    for (;;) {
        auto read_result = co_await stream.async_read_some(asio::buffer(buffer), use_tuple);
        auto& [error, count] = read_result;
        if (error) {
            if (error == asio::error::eof) splitter.finish();
            co_return;
        }
        if (!splitter.feed(std::string_view(buffer.data(), count))) co_return;
    }
}

}  // namespace

asio::awaitable<void> output_reader(asio::posix::stream_descriptor output, std::shared_ptr<EventSink> sink,
                                    std::shared_ptr<PendingTable> pending) {
    LineSplitter splitter([&](std::string_view line) {
        if (!is_valid_utf8(line)) return false;  // a read error: the output ends here
        auto classified = classify_line(line);
        if (auto* event = std::get_if<EventLine>(&classified)) {
            emit(*sink, "rpc:" + event->name, event->payload);
        } else if (auto* reply = std::get_if<ReplyLine>(&classified)) {
            // No slot: nobody waits for this id (or it was answered already).
            if (auto slot = pending->take(reply->id)) slot->try_send(asio::error_code(), std::move(reply->reply));
        }
        return true;
    });

    co_await read_lines(output, splitter);

    emit(*sink, "rpc:disconnected", nullptr);
    // No reply can arrive any more: no call may wait for one for ever.
    pending->close_all();
}

asio::awaitable<void> error_reader(asio::posix::stream_descriptor error_stream, std::shared_ptr<EventSink> sink) {
    LineSplitter splitter([&](std::string_view line) {
        // Error output is plain text; bytes that are not UTF-8 are shown as U+FFFD.
        emit(*sink, "rpc:stderr", json{{"line", utf8_lossy(line)}});
        return true;
    });

    co_await read_lines(error_stream, splitter);
}

}  // namespace engine_link

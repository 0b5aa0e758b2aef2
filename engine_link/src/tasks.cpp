#include "tasks.hpp"

#include "line_protocol.hpp"
#include "quillaro/utf8.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <optional>
#include <unistd.h>

namespace engine_link {

using nlohmann::json;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A pipe holds 64 KiB: reading it whole in one read lets an engine that writes
// faster than the link reads refill it once per read, not once per 8 KiB.
constexpr std::size_t read_buffer_size = std::size_t{64} * 1024;

void emit(EventSink& sink, const std::string& name, const json& payload) {
    try {
        sink.emit(name, payload);
    } catch (...) {
        // Emission failures are not the link's concern.
    }
}

// Results of co_await are bound to a named tuple first and unpacked by
// reference: g++ 12 destroys a structured binding's hidden temporary twice
// when it is initialised straight from a co_await expression.

// Stops the writer however its task ends, also when the runtime destroys it
// unfinished: the lines it holds fail as send errors and the engine's input closes.
struct WriterStop {
    RequestQueue& queue;
    std::vector<Request>& batch;
    asio::posix::stream_descriptor& input;
    ~WriterStop() {
        queue.stop_writer(batch);
        asio::error_code ignored;
        (void)input.close(ignored);
    }
};

}  // namespace

asio::awaitable<void> input_writer(asio::posix::stream_descriptor input, std::shared_ptr<RequestQueue> queue) {
    std::vector<Request> batch;
    WriterStop stop{*queue, batch, input};
    try {
        std::vector<asio::const_buffer> buffers;
        batch.reserve(RequestQueue::capacity);
        buffers.reserve(RequestQueue::capacity);
        for (bool stopped = false; !stopped;) {
            co_await queue->async_wait_for_work(asio::use_awaitable);
            std::size_t offset = 0;
            for (;;) {
                const auto next = queue->next_batch(batch, offset);
                if (next == RequestQueue::Batch::idle) break;
                if (next == RequestQueue::Batch::stop) {
                    stopped = true;
                    break;
                }
                // All taken lines in one write; the first may be written in part already.
                buffers.clear();
                for (const auto& request : batch) buffers.push_back(asio::buffer(request.line));
                buffers.front() += offset;
                auto write_result = co_await asio::async_write(input, buffers, use_tuple);
                auto& [write_error, written] = write_result;
                if (write_error) {
                    // The engine takes no more input. Lines written in full
                    // reached it; the others fail as send errors.
                    std::size_t done = 0;
                    for (std::size_t i = 0, total = 0; i < batch.size(); ++i, ++done) {
                        total += batch[i].line.size() - (i == 0 ? offset : 0);
                        if (total > written) break;
                    }
                    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
                    stopped = true;
                    break;
                }
                batch.clear();
            }
        }
    } catch (...) {
        // Anything thrown here stops the writer as a failed write does.
    }
}

namespace {

// Feeds a stream to its splitter in reads of read_buffer_size until the stream
// ends (the last line is then taken even without its ending), a read fails, or
// the splitter refuses a line. `queue`: calls that replies resume while a read
// is handed out write their lines together once it is done (null for the error
// output).
//
// The reads are the task's own non-blocking reads; it waits for the stream only
// when a read found it empty or took less than a buffer (a pipe then holds no
// more: anything written later wakes the wait). The link's I/O runs on one
// thread, so no wake-up can fall between a read and the wait after it.
asio::awaitable<void> read_lines(asio::posix::stream_descriptor& stream, LineSplitter& splitter,
                                 RequestQueue* queue = nullptr) {
    std::array<char, read_buffer_size> buffer;
    asio::error_code ignored;
    (void)stream.non_blocking(true, ignored);
    bool drained = false;
    for (;;) {
        if (drained) {
            auto waited = co_await stream.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
            auto& [error] = waited;
            if (error) co_return;
        }
        ssize_t count;
        do {
            count = ::read(stream.native_handle(), buffer.data(), buffer.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // a read error ends the stream
            drained = true;
            continue;
        }
        if (count == 0) {
            splitter.finish();
            co_return;
        }
        drained = static_cast<std::size_t>(count) < buffer.size();
        std::optional<RequestQueue::Burst> burst;
        if (queue) burst.emplace(*queue);
        if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) co_return;
    }
}

}  // namespace

asio::awaitable<void> output_reader(asio::posix::stream_descriptor output, std::shared_ptr<EventSink> sink,
                                    std::shared_ptr<PendingTable> pending, std::shared_ptr<RequestQueue> queue) {
    try {
        std::string name;
        LineSplitter splitter([&](std::string_view line) {
            if (!quillaro::is_valid_utf8(line)) return false;  // a read error: the output ends here
            auto classified = classify_utf8_line(line);
            if (auto* event = std::get_if<EventLine>(&classified)) {
                name.assign("rpc:").append(event->name);
                emit(*sink, name, event->payload);
            } else if (auto* reply = std::get_if<ReplyLine>(&classified)) {
                // No slot: nobody waits for this id (or it was answered already).
                // The call resumes here, on this thread, when it waits on this runtime.
                if (auto slot = pending->take(reply->id)) {
                    slot->complete(Reply{ReplyOutcome::reply, std::move(reply->error), std::move(reply->result)});
                }
            }
            return true;
        });
        co_await read_lines(output, splitter, queue.get());
    } catch (...) {
        // Anything thrown while reading (no memory for a huge line, say) ends
        // the output as its end would.
    }

    if (!pending->abandoned) emit(*sink, "rpc:disconnected", nullptr);
    // No reply can arrive any more: no call may wait for one for ever.
    pending->close_all();
    queue->output_ended();
}

asio::awaitable<void> error_reader(asio::posix::stream_descriptor error_stream, std::shared_ptr<EventSink> sink) {
    try {
        LineSplitter splitter([&](std::string_view line) {
            // Error output is plain text; bytes that are not UTF-8 are shown as U+FFFD.
            emit(*sink, "rpc:stderr", json{{"line", quillaro::utf8_lossy(line)}});
            return true;
        });
        co_await read_lines(error_stream, splitter);
    } catch (...) {
        // Ends as at the end of the stream.
    }
}

}  // namespace engine_link

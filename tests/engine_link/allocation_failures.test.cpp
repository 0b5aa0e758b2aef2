// The engine link when memory runs out: this test program replaces operator new
// so that a chosen allocation fails. Whatever fails, a start either succeeds or
// changes nothing (no engine left running, no descriptor left open), the link's
// tasks end the link as at the end of the output, and no call waits for ever.

#include "engine_link/commands.hpp"
#include "engine_folder.hpp"
#include "recording_sink.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// -1: off. Otherwise the number of allocations that still succeed before one fails.
std::atomic<long> allocations_left{-1};
// 0: off. Otherwise every allocation of at least this many bytes fails.
std::atomic<std::size_t> fail_from_size{0};
std::atomic<bool> failed_one{false};

void* allocate(std::size_t size) {
    const std::size_t limit = fail_from_size.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) {
        failed_one = true;
        throw std::bad_alloc();
    }
    if (allocations_left.load(std::memory_order_relaxed) >= 0 && allocations_left.fetch_sub(1) == 0) {
        failed_one = true;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace engine_link {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Bound on every wait, only so a broken link fails a test instead of hanging it.
constexpr auto patience = 60s;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// True when the process has ended (gone, or a zombie not yet reaped).
bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AllocationFailures : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the host does
        folder_.emplace("engine_alloc");
        root_ = folder_->root();
        // Records its pid, echoes requests, "huge" replies with a line of that
        // many bytes; ends at the end of its input.
        std::ofstream(root_ / "src" / "cli.mjs")
            << "import fs from 'node:fs';\n"
               "import readline from 'node:readline';\n"
               "fs.appendFileSync(new URL('../pids', import.meta.url), process.pid + '\\n');\n"
               "setTimeout(() => process.exit(0), 180000).unref();\n"
               "const send = (v) => process.stdout.write(JSON.stringify(v) + '\\n');\n"
               "const lines = readline.createInterface({ input: process.stdin });\n"
               "lines.on('line', (line) => {\n"
               "  const { id, method, params } = JSON.parse(line);\n"
               "  if (method === 'huge') return send({ id, result: 'x'.repeat(params) });\n"
               "  send({ id, result: params });\n"
               "});\n"
               "lines.on('close', () => process.exit(0));\n"
               "send({ event: 'ready' });\n";
    }

    void TearDown() override {
        allocations_left = -1;
        fail_from_size = 0;
        release();
        pool_.stop();
        pool_.join();
        folder_.reset();
    }

    void release() {
        std::lock_guard lock(state_.mutex);
        state_.client.reset();
    }
    bool started() {
        std::lock_guard lock(state_.mutex);
        return state_.client != nullptr;
    }

    // Every engine started so far has ended.
    bool engines_ended() {
        std::ifstream pids(root_ / "pids");
        for (std::string pid; std::getline(pids, pid);) {
            if (!process_ended(pid)) return false;
        }
        return true;
    }

    CommandResult call(std::string method, json params = nullptr) {
        auto future = asio::co_spawn(pool_, rpc_call(state_, std::move(method), std::move(params)), asio::use_future);
        if (future.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "call did not complete";
            return quillaro::failure("<hung>");
        }
        return future.get();
    }

    std::optional<testing::EngineFolder> folder_;
    fs::path root_;
    asio::thread_pool pool_{3};
    RpcState state_;
    std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

TEST_F(AllocationFailures, AtAnyAllocationAStartSucceedsOrChangesNothing) {
    // One plain start and end first, so the runtime's own descriptors exist.
    auto warm_up = asio::co_spawn(pool_, rpc_start(state_, sink_), asio::use_future);
    ASSERT_TRUE(warm_up.get().ok());
    ASSERT_TRUE(call("echo", 1).ok());
    release();
    ASSERT_TRUE(sink_->wait_for("rpc:disconnected"));
    ASSERT_TRUE(eventually([&] { return engines_ended(); }));
    std::this_thread::sleep_for(50ms);
    const std::size_t baseline = open_descriptors();

    // Fail the first allocation, then the second, and so on, until a start gets
    // through without any failing. (Only the start: building JSON values is
    // not safe against failing allocations in the JSON library itself.)
    for (long n = 0; n < 300; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        const std::size_t disconnects = sink_->count("rpc:disconnected");
        failed_one = false;
        allocations_left = n;
        bool start_failed = false;
        try {
            auto future = asio::co_spawn(pool_, rpc_start(state_, sink_), asio::use_future);
            ASSERT_EQ(future.wait_for(patience), std::future_status::ready) << "rpc_start did not complete";
            start_failed = !future.get().ok();
        } catch (const std::bad_alloc&) {
            start_failed = true;
        }

        if (start_failed) {
            allocations_left = -1;
            EXPECT_FALSE(started());
            EXPECT_EQ(call("echo", 1).error(), "RPC nicht gestartet (rpc_start zuerst aufrufen)");
        } else {
            ASSERT_TRUE(started());
            // A failure in a task after the start has ended the link; a call
            // then fails instead of waiting for ever.
            allocations_left = -1;
            const CommandResult after = call("echo", 3);
            if (!after.ok()) {
                EXPECT_TRUE(after.error() == "Antwort verloren: channel closed" ||
                            after.error() == "Send-Fehler: channel closed")
                    << after.error();
            }
            release();
        }
        // Started or not, the engine ends and every descriptor is released.
        EXPECT_TRUE(eventually([&] { return engines_ended(); })) << "an engine was left running";
        EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }))
            << open_descriptors() << " descriptors open, " << baseline << " before";
        // "rpc:disconnected" only for a started engine, and once.
        EXPECT_LE(sink_->count("rpc:disconnected"), disconnects + (start_failed ? 0 : 1));
        if (!start_failed && !failed_one) break;
    }
    EXPECT_FALSE(failed_one) << "every start met a failing allocation";
}

TEST_F(AllocationFailures, NoMemoryForAHugeLineEndsTheOutputOnce) {
    auto start = asio::co_spawn(pool_, rpc_start(state_, sink_), asio::use_future);
    ASSERT_TRUE(start.get().ok());
    ASSERT_TRUE(sink_->wait_for("rpc:ready"));

    // The output reader cannot hold a 24 MiB line: it ends the link as at the
    // end of the output, and the waiting call learns that its reply is lost.
    fail_from_size = 16u << 20;
    EXPECT_EQ(call("huge", 24 << 20).error(), "Antwort verloren: channel closed");
    fail_from_size = 0;
    EXPECT_TRUE(failed_one);
    ASSERT_TRUE(sink_->wait_for("rpc:disconnected"));
    EXPECT_EQ(sink_->count("rpc:disconnected"), 1u);

    // Later calls fail too instead of waiting.
    const std::string later = call("echo", 1).error();
    EXPECT_TRUE(later == "Antwort verloren: channel closed" || later == "Send-Fehler: channel closed") << later;
}

}  // namespace
}  // namespace engine_link

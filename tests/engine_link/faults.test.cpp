// The engine link against engines that misbehave: huge lines, an engine killed
// in the middle of a line while calls wait. Each test writes its own small
// engine as <tmp>/src/cli.mjs and runs with the working directory <tmp>/a/b.

#include "engine_link/commands.hpp"
#include "engine_folder.hpp"
#include "recording_sink.hpp"
#include "line_protocol.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <future>
#include <unistd.h>

namespace engine_link {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Bound on every wait, only so a broken link fails a test instead of hanging it.
constexpr auto patience = 120s;

using Sink = testing::RecordingSink;

class EngineFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the host does
        folder_.emplace("engine_faults");
        root_ = folder_->root();
    }

    void TearDown() override {
        {
            std::lock_guard lock(state_.mutex);
            state_.client.reset();
        }
        pool_.stop();
        pool_.join();
        folder_.reset();
    }

    // The engine: a readline loop; `body` handles one parsed request {id, method, params}.
    void engine(const std::string& body) {
        std::ofstream(root_ / "src" / "cli.mjs")
            << "import readline from 'node:readline';\n"
               "setTimeout(() => process.exit(0), 180000).unref();\n"
               "const send = (v) => process.stdout.write(JSON.stringify(v) + '\\n');\n"
               "readline.createInterface({ input: process.stdin }).on('line', (line) => {\n"
               "  const { id, method, params } = JSON.parse(line);\n"
            << body << "\n});\nsend({ event: 'ready' });\n";
    }

    std::future<CommandResult> call_async(std::string method, json params = nullptr) {
        return asio::co_spawn(pool_, rpc_call(state_, std::move(method), std::move(params)), asio::use_future);
    }
    static CommandResult finish(std::future<CommandResult> future) {
        if (future.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "command did not complete";
            return quillaro::failure("<hung>");
        }
        return future.get();
    }
    CommandResult start() { return finish(asio::co_spawn(pool_, rpc_start(state_, sink_), asio::use_future)); }
    CommandResult call(std::string method, json params = nullptr) {
        return finish(call_async(std::move(method), std::move(params)));
    }

    std::optional<testing::EngineFolder> folder_;
    fs::path root_;
    asio::thread_pool pool_{3};
    RpcState state_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

TEST_F(EngineFaults, FiftyMegabyteLinesAreReadWholeAndTheLinkGoesOn) {
    engine(R"(  if (method === 'big') return send({ id, result: 'x'.repeat(params.size) });
  if (method === 'bigEvent') { send({ event: 'huge', payload: { text: 'y'.repeat(params.size) } }); return send({ id, result: null }); }
  send({ id, result: params });)");
    ASSERT_TRUE(start().ok());
    constexpr std::size_t size = 50u << 20;

    auto reply = call("big", {{"size", size}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_TRUE(reply.value().is_string());
    EXPECT_EQ(reply.value().get_ref<const std::string&>().size(), size);
    EXPECT_EQ(reply.value().get_ref<const std::string&>().find_first_not_of('x'), std::string::npos);

    ASSERT_TRUE(call("bigEvent", {{"size", size}}).ok());
    ASSERT_TRUE(sink_->wait_for("rpc:huge"));
    const json payload = sink_->payload_of("rpc:huge");
    EXPECT_EQ(payload["text"].get_ref<const std::string&>().size(), size);

    EXPECT_EQ(call("echo", "after").value(), "after");
    EXPECT_EQ(sink_->count("rpc:disconnected"), 0u);
}

TEST_F(EngineFaults, EngineKilledInTheMiddleOfALineFailsEveryWaitingCall) {
    // "hang" never answers; "die" writes half a reply to itself and one to call 1,
    // then is killed with SIGKILL.
    engine(R"(  if (method === 'hang') return;
  if (method === 'die') { process.stdout.write('{"id":1,"result":"cut'); process.stdout.write('', () => process.kill(process.pid, 'SIGKILL')); return; }
  send({ id, result: params });)");
    ASSERT_TRUE(start().ok());
    std::vector<std::future<CommandResult>> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(call_async("hang"));
    // The hanging calls have reached the engine once a later echo is answered.
    EXPECT_EQ(call("echo", 1).value(), 1);
    auto dying = call_async("die");

    for (auto& w : waiting) EXPECT_EQ(finish(std::move(w)).error(), "Antwort verloren: channel closed");
    EXPECT_EQ(finish(std::move(dying)).error(), "Antwort verloren: channel closed");
    ASSERT_TRUE(sink_->wait_for("rpc:disconnected"));
    EXPECT_EQ(sink_->count("rpc:disconnected"), 1u);

    // Later calls fail too, and none of them waits for ever.
    for (int i = 0; i < 3; ++i) {
        const std::string error = call("echo", i).error();
        EXPECT_TRUE(error == "Antwort verloren: channel closed" || error == "Send-Fehler: channel closed") << error;
    }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, DeepEngineLinesAreDroppedNotParsed) {
    // 100,000 levels overflow an 8 MiB stack when the value is copied or written.
    const std::string deep = nested(100'000);
    EXPECT_TRUE(std::holds_alternative<DroppedLine>(classify_line(R"({"event":"x","payload":)" + deep + "}")));
    EXPECT_TRUE(std::holds_alternative<DroppedLine>(classify_line(R"({"id":1,"result":)" + deep + "}")));
    auto shallow = classify_line(R"({"event":"x","payload":)" + nested(100) + "}");
    ASSERT_TRUE(std::holds_alternative<EventLine>(shallow));
}

TEST_F(EngineFaults, ADeeplyNestedLineIsDroppedAndTheLinkGoesOn) {
    engine(
        R"(  if (method === 'deep') { process.stdout.write('{"event":"deep","payload":' + '['.repeat(1e6) + ']'.repeat(1e6) + '}\n'); }
  send({ id, result: params });)");
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(call("deep", 1).value(), 1);
    EXPECT_EQ(call("echo", 2).value(), 2);
    EXPECT_EQ(sink_->count("rpc:deep"), 0u);
    EXPECT_EQ(sink_->count("rpc:disconnected"), 0u);
}

}  // namespace
}  // namespace engine_link

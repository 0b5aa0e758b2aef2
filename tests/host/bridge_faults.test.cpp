// The bridge under hostile page messages: text nested deep enough to overflow
// the JSON library's recursion is dropped unanswered, and the bridge goes on.

#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct CountingPage : host::PageOutbox {
    std::vector<json> answers;
    void answer(uint32_t, const json& value) override { answers.push_back(value); }
    void add_listener(const std::string&, uint64_t, const json&, uint32_t) override {}
    void deliver(const std::string&, const json&, const std::vector<uint64_t>&) override {}
};

struct CountingRunner : host::CommandRunner {
    std::vector<json> params;
    void rpc_start(std::shared_ptr<engine_link::EventSink>, Done done) override {
        done(engine_link::CommandResult::success());
    }
    void rpc_call(std::string, json p, Done done) override {
        params.push_back(p);
        done(engine_link::CommandResult::success());
    }
};

struct NoOpener : host::UrlOpener {
    std::optional<std::string> open(const std::string&) override { return std::nullopt; }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeFaults, DeeplyNestedMessagesAreDroppedAndTheBridgeGoesOn) {
    auto page = std::make_shared<CountingPage>();
    auto runner = std::make_shared<CountingRunner>();
    auto bridge = std::make_shared<host::Bridge>("k", page, runner, std::make_shared<NoOpener>());
    const host::Caller ui_page{"main", true};
    auto call_with = [&](const std::string& params) {
        bridge->receive(
            R"({"key":"k","cmd":"rpc_call","callback":1,"error":2,"args":{"method":"m","params":)" + params + "}}",
            ui_page);
    };

    // Deep enough to overflow a thread's stack in the JSON library's recursion.
    call_with(nested(1'000'000));
    EXPECT_EQ(bridge->dropped(), 1u);
    EXPECT_TRUE(page->answers.empty());
    EXPECT_TRUE(runner->params.empty());

    // Nesting as deep as a real message goes through; brackets in strings do not count.
    call_with(nested(100));
    call_with(json(nested(100'000)).dump());
    EXPECT_EQ(bridge->dropped(), 1u);
    ASSERT_EQ(runner->params.size(), 2u);
    EXPECT_EQ(runner->params[1], nested(100'000));
    EXPECT_EQ(page->answers.size(), 2u);
}

}  // namespace

// The bridge under page messages it cannot read in full: lone UTF-16
// surrogates, text nested deep enough to overflow the JSON library's
// recursion, cut-off text. A call whose key and callbacks can be read is
// answered with an error, so the page's promise settles; the bridge goes on.

#include "bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct CountingPage : host::PageOutbox {
    std::vector<json> answers;
    std::vector<uint32_t> callbacks;
    void answer(uint32_t callback, const json& value, const host::ReplyRoute&) override {
        callbacks.push_back(callback);
        answers.push_back(value);
    }
    void add_listener(const std::string&, uint64_t, const json&, uint32_t) override {}
    void deliver(const std::string&, const json&, const std::vector<uint64_t>&) override {}
};

struct CountingRunner : host::CommandRunner {
    std::vector<json> params;
    void rpc_start(std::shared_ptr<engine_link::EventSink>, Done done) override {
        done(engine_link::CommandResult(nullptr));
    }
    void rpc_call(std::string, json p, Done done) override {
        params.push_back(p);
        done(engine_link::CommandResult(nullptr));
    }
    void page_listens(const std::string&) override {}
};

struct NoOpener : host::UrlOpener {
    quillaro::Result<void> open(const std::string&) override { return {}; }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Harness {
    std::shared_ptr<CountingPage> page = std::make_shared<CountingPage>();
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
    std::shared_ptr<host::Bridge> bridge =
        std::make_shared<host::Bridge>("k", page, runner, std::make_shared<NoOpener>());
    const host::Caller ui_page{"main", true};

    void send(const std::string& text) { bridge->receive(text, ui_page); }
    // A call as the page's bridge script writes it: key and callbacks first.
    void call_with(const std::string& params) {
        send(R"({"key":"k","callback":1,"error":2,"cmd":"rpc_call","args":{"method":"m","params":)" + params + "}}");
    }
};

TEST(BridgeFaults, DeeplyNestedCallsAreAnsweredWithAnErrorAndTheBridgeGoesOn) {
    Harness h;
    // Deep enough to overflow a thread's stack in the JSON library's recursion.
    h.call_with(nested(1'000'000));
    EXPECT_TRUE(h.runner->params.empty());
    ASSERT_EQ(h.page->answers.size(), 1u);
    EXPECT_EQ(h.page->callbacks[0], 2u);
    EXPECT_EQ(h.page->answers[0], "invalid args `params` for command `rpc_call`: nested deeper than 512 levels");

    // Deep outside the arguments, and with the key and callbacks after the deep part.
    h.send(R"({"key":"k","callback":3,"error":4,"cmd":"rpc_start","options":)" + nested(600) + "}");
    h.send(R"({"cmd":"rpc_call","args":{"method":"m","params":)" + nested(600) +
           R"(},"callback":5,"error":6,"key":"k"})");
    ASSERT_EQ(h.page->answers.size(), 3u);
    EXPECT_EQ(h.page->callbacks[1], 4u);
    EXPECT_EQ(h.page->answers[1], "invalid message for command `rpc_start`: nested deeper than 512 levels");
    EXPECT_EQ(h.page->callbacks[2], 6u);

    // Without the launch key, or without callbacks, nothing is answered.
    h.send(R"({"callback":7,"error":8,"cmd":"rpc_call","args":)" + nested(600) + "}");
    h.send(R"({"key":"k","cmd":"rpc_call","args":)" + nested(600) + "}");
    EXPECT_EQ(h.page->answers.size(), 3u);

    // Nesting as deep as a real message goes through; brackets in strings do not count.
    h.call_with(nested(100));
    h.call_with(json(nested(100'000)).dump());
    ASSERT_EQ(h.runner->params.size(), 2u);
    EXPECT_EQ(h.runner->params[1], nested(100'000));
    EXPECT_EQ(h.page->answers.size(), 5u);
}

TEST(BridgeFaults, LoneSurrogatesArriveAsReplacementCharacters) {
    struct Case {
        const char* params;  // JSON text as the page's writer emits it
        json expected;
    };
    const std::vector<Case> cases{
        {R"("\ud800")", "\uFFFD"},
        {R"("a\uDC00b")", "a\uFFFDb"},
        {R"("\ud83d\ude00")", "\U0001F600"},
        {R"("\ud800\ud83d\ude00\udbff")", "\uFFFD\U0001F600\uFFFD"},
        {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
        {R"("\ud800\u0041")", "\uFFFDA"},
        {R"("\\ud800")", "\\ud800"},
        {R"("\uD7FF\uE000")", "\uD7FF\uE000"},
        {R"({"\udfff":["x\ud801"]})", json{{"\uFFFD", {"x\uFFFD"}}}},
    };
    Harness h;
    for (const auto& c : cases) h.call_with(c.params);
    ASSERT_EQ(h.runner->params.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(h.runner->params[i], cases[i].expected) << cases[i].params;
    EXPECT_EQ(h.page->callbacks, std::vector<uint32_t>(cases.size(), 1u));
}

TEST(BridgeFaults, CallsThatCannotBeReadInFullAreAnsweredWhenTheirCallbacksCanBe) {
    Harness h;
    ::testing::internal::CaptureStderr();
    h.send(R"({"key":"k","callback":1,"error":2,"cmd":"rpc_call","args":{"method":"m","params":[1,)");
    h.send(R"({"key":"k","callback":3,"error":4,"args":{}})");
    h.send(R"({"key":"k","callback":5,"error":6,"cmd":7})");
    // Unanswerable: callbacks missing, out of range, or only one of the pair.
    h.send(R"({"key":"k","cmd":"rpc_call","args":{"method":"m","params":[1,)");
    h.send(R"({"key":"k","callback":4294967296,"error":1,"cmd":"rpc_start"})");
    h.send(R"({"key":"k","callback":-1,"error":1,"cmd":"rpc_start"})");
    h.send(R"({"key":"k","callback":1,"cmd":"rpc_start"})");

    EXPECT_TRUE(h.runner->params.empty());
    EXPECT_EQ(h.page->callbacks, (std::vector<uint32_t>{2, 4, 6}));
    EXPECT_EQ(h.page->answers,
              (std::vector<json>{"invalid message for command `rpc_call`: the message is not valid JSON",
                                 "invalid message: the message names no command",
                                 "invalid message: the message names no command"}));
    // Each is dropped with a line that says why, never with its text.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quillaro-gui: bridge dropped a page message (not valid JSON)\n"
              "quillaro-gui: bridge dropped a page message (no command name)\n"
              "quillaro-gui: bridge dropped a page message (no command name)\n"
              "quillaro-gui: bridge dropped a page message (malformed call)\n"
              "quillaro-gui: bridge dropped a page message (malformed call)\n"
              "quillaro-gui: bridge dropped a page message (malformed call)\n"
              "quillaro-gui: bridge dropped a page message (malformed call)\n");
}

}  // namespace

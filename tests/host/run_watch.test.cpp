// Counting a fetch run from the calls and events that pass through the host,
// and the watch passing everything through unchanged.
#include "desktop/run_notifier.hpp"
#include "desktop/event_tap.hpp"
#include "desktop/run_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace host {
namespace {

using nlohmann::json;

// One step of a script: a run call starts ("call"), its reply ("ok"/"failed"),
// or an event as the page gets it.
struct Step {
    // Either one of the words "call", "ok" and "failed", or the full name of an event. play()
    // hands whatever is not one of the three words to the tally as an event, so a misspelt word
    // would go in as an event name.
    std::string what;
    // For a "call" this holds the method name as a JSON string, for an event its payload. The null
    // default lets {"ok"} or {"rpc:ready"} be written alone.
    json payload = nullptr;
};

// Feeds the script to a fresh tally and returns the summaries it hands out, in order. Their number
// matters as much as their values: if both run-done and the reply after it gave a summary, the run
// would show up twice.
std::vector<RunSummary> play(const std::vector<Step>& script) {
    RunTally tally;
    std::vector<RunSummary> ends;
    for (const auto& step : script) {
        std::optional<RunSummary> end;
        // A call gives no summary of its own. get<std::string>() throws on a payload that is not a
        // string, so a "call" step must carry its method name.
        if (step.what == "call")
            tally.call_started(step.payload.get<std::string>());
        else if (step.what == "ok")
            end = tally.run_call_finished(true);
        else if (step.what == "failed")
            end = tally.run_call_finished(false);
        else
            end = tally.event(step.what, step.payload);
        if (end) ends.push_back(*end);
    }
    return ends;
}

Step log(const char* level) { return {"rpc:log", json{{"level", level}, {"message", "x"}}}; }
const Step start{"rpc:account-start", json{{"id", "a"}}};
const Step done{"rpc:account-done", json{{"id", "a"}}};
const Step run_done{"rpc:run-done", json::object()};
const json filed{{"id", "a"}, {"name", "2024-01-31_FR1.pdf"}};

TEST(RunTally, CountsAccountsAndThoseWithErrorsOncePerRun) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<RunSummary> ends;
    };
    // Summaries read {accounts, accounts with errors, filed documents}. In the first case the
    // second account logs ERROR twice but adds one, and the WARN in the third adds none, hence {3,
    // 1}. Where a done is missing, the next start closes the account, which keeps its error: {2,
    // 1}. In the filed documents case five events are sent, but the first comes before the call
    // and the last after run-done, which leaves 3.
    const std::vector<Case> cases = {
        {"three accounts, one with two errors, one with a warning only",
         {{"call", "runAll"},
          start,
          log("INFO"),
          log("ERROR"),
          log("ERROR"),
          done,
          start,
          log("WARN"),
          done,
          start,
          log("DEBUG"),
          done,
          run_done,
          {"ok"}},
         {{3, 1}}},
        {"errors outside an account count for none",
         {{"call", "runAll"}, log("ERROR"), start, done, log("ERROR"), run_done, {"ok"}},
         {{1, 0}}},
        {"level words are compared exactly", {{"call", "runAccount"}, start, log("error"), done, run_done}, {{1, 0}}},
        {"the reply ends a run when run-done never comes",
         {{"call", "runAccount"}, start, log("ERROR"), done, {"ok"}},
         {{1, 1}}},
        {"an account without its done still counts at the end",
         {{"call", "runAll"}, start, log("ERROR"), start, run_done},
         {{2, 1}}},
        {"the engine ending ends the run", {{"call", "runAll"}, start, {"rpc:disconnected"}, {"failed"}}, {{1, 0}}},
        {"a run call refused before any account is no run", {{"call", "runAll"}, {"failed"}}, {}},
        {"a run with every account disabled still ends", {{"call", "runAll"}, run_done, {"ok"}}, {{0, 0}}},
        {"filed documents are counted over all accounts, none outside a run",
         {{"rpc:document-filed", filed},
          {"call", "runAll"},
          start,
          {"rpc:document-filed", filed},
          log("ERROR"),
          done,
          start,
          {"rpc:document-filed", filed},
          {"rpc:document-filed", filed},
          done,
          run_done,
          {"ok"},
          {"rpc:document-filed", filed}},
         {{2, 1, 3}}},
        {"other calls and a stray run-done are no run", {{"call", "listAccounts"}, {"rpc:ready"}, run_done}, {}},
        {"two runs in a row are counted apart",
         {{"call", "runAccount"},
          start,
          log("ERROR"),
          done,
          run_done,
          {"ok"},
          {"call", "runAll"},
          start,
          done,
          start,
          done,
          run_done,
          {"ok"}},
         {{1, 1}, {2, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(play(c.script), c.ends) << c.name;
}

TEST(RunNotifier, BodyText) {
    // Without filed documents the text ends after the errors; the next two lines fix the singular
    // for 1 and the plural for 7.
    EXPECT_EQ(run_notification_body({7, 2}), "7 Konten, 2 mit Fehlern");
    EXPECT_EQ(run_notification_body({3, 0, 1}), "3 Konten, 0 mit Fehlern, 1 neues Dokument");
    EXPECT_EQ(run_notification_body({3, 1, 7}), "3 Konten, 1 mit Fehlern, 7 neue Dokumente");
    EXPECT_STREQ(run_notification_summary, "Abruf abgeschlossen");
}

// Records what reaches it; answers run calls only when told to.
struct FakeRunner : CommandRunner {
    // The sink as the object under test handed it on, not the one the test passed in; emitting
    // through it plays an event coming from the engine.
    std::shared_ptr<engine_link::EventSink> sink;
    std::vector<std::string> methods;
    // Unanswered callbacks, in call order. Holding them lets a test put events between a call and
    // its reply.
    std::vector<Done> pending;
    void rpc_start(std::shared_ptr<engine_link::EventSink> s, Done done) override {
        sink = std::move(s);
        // Answers before rpc_start returns, so the caller can check the result on its next line
        // without waiting.
        done(engine_link::CommandResult(nullptr));
    }
    void rpc_call(std::string method, json, Done done) override {
        methods.push_back(std::move(method));
        pending.push_back(std::move(done));
    }
    // Kept in the same list as the calls, with a prefix, so that one comparison covers both and
    // their order.
    void page_listens(const std::string& event) override { methods.push_back("listens " + event); }
};

struct RecordingSink : engine_link::EventSink {
    std::vector<std::string> names;
    bool emit(const std::string& name, const json&) override {
        names.push_back(name);
        // Refuses one fixed name, so that a test can tell a passed-on result from a constant true.
        return name != "rpc:bad name";
    }
};

TEST(RunWatch, PassesEverythingThroughAndReportsTheEndAfterTheAnswer) {
    auto runner = std::make_shared<FakeRunner>();
    std::vector<std::string> order;
    std::vector<RunSummary> ends;
    auto watch = std::make_shared<RunWatch>(runner, [&](RunSummary s) {
        ends.push_back(s);
        order.push_back("announced");
    });
    auto sink = std::make_shared<RecordingSink>();
    bool started = false;
    watch->rpc_start(sink, [&](engine_link::CommandResult r) { started = r.ok(); });
    ASSERT_TRUE(started);
    watch->page_listens("rpc:disconnected");

    watch->rpc_call("runAccount", {{"id", "a"}}, [&](engine_link::CommandResult r) {
        EXPECT_TRUE(r.ok());
        order.push_back("answered");
    });
    EXPECT_TRUE(runner->sink->emit("rpc:account-start", {{"id", "a"}}));
    EXPECT_FALSE(runner->sink->emit("rpc:bad name", nullptr));  // the bridge's verdict comes back
    EXPECT_TRUE(runner->sink->emit("rpc:account-done", {{"id", "a"}}));
    EXPECT_EQ(sink->names, (std::vector<std::string>{"rpc:account-start", "rpc:bad name", "rpc:account-done"}));
    // The account is done, but neither run-done nor the reply has come, so the run is still open.
    EXPECT_TRUE(ends.empty());

    ASSERT_EQ(runner->pending.size(), 1u);
    // Moved to a local first: clearing the list then drops the fake's hold on the callback while
    // the test can still call it.
    auto answer = std::move(runner->pending[0]);
    runner->pending.clear();  // it holds the watch, which holds the runner
    answer(engine_link::CommandResult(nullptr));
    EXPECT_EQ(runner->methods, (std::vector<std::string>{"listens rpc:disconnected", "runAccount"}));
    EXPECT_EQ(order, (std::vector<std::string>{"answered", "announced"}));
    // One account-start and no ERROR give {1, 0}; the refused event changed nothing in the count.
    EXPECT_EQ(ends, (std::vector<RunSummary>{{1, 0}}));
}

// The runners stacked as the application stacks them: the page's subscriptions
// reach the runtime, which releases the engine started ahead on them (a
// dropped one left the unlock screen waiting for the output's time limit).
TEST(RunWatch, UnderTheEventTapPassesThePagesSubscriptionsOn) {
    auto runner = std::make_shared<FakeRunner>();
    auto watch = std::make_shared<RunWatch>(runner, [](RunSummary) {});
    std::vector<std::string> seen;
    // The tap is the outer layer and the watch the inner one, so calls go from tap to watch to
    // runner, and events take the way back.
    auto tap = std::make_shared<EventTap>(watch, [&](const std::string& name, const json&) { seen.push_back(name); });
    auto sink = std::make_shared<RecordingSink>();
    tap->rpc_start(sink, [](engine_link::CommandResult) {});
    tap->page_listens("rpc:ready");
    tap->page_listens("rpc:disconnected");
    EXPECT_TRUE(runner->sink->emit("rpc:ready", nullptr));
    // Both subscriptions arrive once and in order, which needs each of the two layers to forward
    // page_listens.
    EXPECT_EQ(runner->methods, (std::vector<std::string>{"listens rpc:ready", "listens rpc:disconnected"}));
    EXPECT_EQ(sink->names, std::vector<std::string>{"rpc:ready"});
    EXPECT_EQ(seen, std::vector<std::string>{"rpc:ready"});
}

}  // namespace
}  // namespace host

// Fetch runs as the host follows them: the engine's "account-done" and
// "run-done" events decide how a run ended and what its notification says;
// the observer passes every call, answer and event through unchanged.
#include "desktop/run_notifier.hpp"
#include "engine_folder.hpp"
#include "runs/run_observer.hpp"
#include "runs/run_tracker.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One step of a script: a run call starts ("call"), its reply ("ok"/"failed"),
// or an engine event as the page gets it.
struct Step {
    // Decides which tracker method play() calls; a name other than "call", "ok" and "failed" goes
    // to event() as it stands.
    std::string what;
    // The method name for a "call", the event's payload otherwise. Replies carry none, and the
    // tracker is told just whether they succeeded.
    json payload = nullptr;
};

// Each script gets its own tracker, so cases cannot affect each other, while runs within one
// script share its state. The result holds one entry per reported end and is empty if the script
// made no run.
std::vector<RunSummary> play(const std::vector<Step>& script) {
    RunTracker tracker;
    std::vector<RunSummary> ends;
    for (const auto& step : script) {
        std::optional<RunSummary> end;
        if (step.what == "call") {
            tracker.call_started(step.payload.get<std::string>());
        } else if (step.what == "ok" || step.what == "failed") {
            end = tracker.run_call_finished(step.what == "ok");
        } else {
            end = tracker.event(step.what, step.payload);
        }
        // Collected after each step, not just at the end of the script, so a second end for the
        // same run shows up as a surplus entry.
        if (end) ends.push_back(*end);
    }
    return ends;
}

const Step start{"rpc:account-start", json{{"id", "a"}}};
// An account-done as the engine sends it. The outcome is free text, which lets a case pass a word
// the host does not know.
Step done(const char* outcome, int filed = 0) {
    return {"rpc:account-done", json{{"id", "a"}, {"outcome", outcome}, {"filed", filed}}};
}
// Writes the summary out under the engine's key names. Note needsApproval here against the field
// needs_approval: a key spelt differently would be read as a missing count.
Step run_done(const RunSummary& s) {
    return {"rpc:run-done", json{{"ok", s.ok},
                                 {"error", s.error},
                                 {"halted", s.halted},
                                 {"needsApproval", s.needs_approval},
                                 {"cancelled", s.cancelled},
                                 {"simulated", s.simulated},
                                 {"filed", s.filed}}};
}
// An ERROR line that must leave the counts alone: here the outcome in account-done decides, not
// the log level.
const Step log_error{"rpc:log", json{{"level", "ERROR"}, {"message", "Abruf abgebrochen."}}};

}  // namespace

// Failures name the counts.
void PrintTo(const RunSummary& s, std::ostream* out) {
    *out << "{ok " << s.ok << ", error " << s.error << ", halted " << s.halted << ", needs-approval "
         << s.needs_approval << ", cancelled " << s.cancelled << ", simulated " << s.simulated << ", filed " << s.filed
         << "}";
}

namespace {

// Fills the summary by position, so the parameters must keep the order of RunSummary's fields. As
// they are all int, two swapped ones would still compile and just make the expectations wrong.
RunSummary counts(int ok, int error, int halted, int needs_approval, int cancelled, int simulated, int filed) {
    return {ok, error, halted, needs_approval, cancelled, simulated, filed};
}

TEST(RunTracker, TakesTheEnginesOutcomesOncePerRun) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<RunSummary> ends;
    };
    // Differs on purpose from what the accounts in the first case report. Their own outcomes would
    // add up to one ok, one error and 3 filed; the expected result has 1 in each outcome and 4
    // filed, so it can come from run-done alone.
    const RunSummary mixed = counts(1, 1, 1, 1, 1, 1, 4);
    // Three cases worth tracing. Never done: the first start is cut off by the second and the
    // third by the disconnect, so one ok and 2 errors; the "failed" after it adds no second end.
    // Unknown outcome: "exploded" is one error, and a done for "b" without an outcome is another,
    // though "b" had no start. Two calls in flight: had the first reply ended the run, the open
    // account would have been an error; the run waits for the second reply and counts it as ok.
    const std::vector<Case> cases = {
        {"run-done's summary is the run's, whatever the accounts said before",
         {{"call", "runAll"}, start, done("ok", 3), start, done("error"), run_done(mixed), {"ok"}},
         {mixed}},
        {"log levels count for nothing",
         {{"call", "runAccount"}, start, log_error, done("cancelled"), run_done(counts(0, 0, 0, 0, 1, 0, 0)), {"ok"}},
         {counts(0, 0, 0, 0, 1, 0, 0)}},
        {"without run-done the reply ends the run with the accounts' own outcomes",
         {{"call", "runAll"},
          start,
          done("ok", 2),
          start,
          done("halted"),
          start,
          done("needs-approval"),
          start,
          done("simulated", 1),
          {"ok"}},
         {counts(1, 0, 1, 1, 0, 1, 3)}},
        {"an account that never said it was done counts as an error",
         {{"call", "runAll"}, start, start, done("ok"), start, {"rpc:disconnected"}, {"failed"}},
         {counts(1, 2, 0, 0, 0, 0, 0)}},
        {"an outcome the host does not know counts as an error",
         {{"call", "runAll"}, start, done("exploded"), {"rpc:account-done", json{{"id", "b"}}}, {"failed"}},
         {counts(0, 2, 0, 0, 0, 0, 0)}},
        {"a run call refused before any account is no run", {{"call", "runAll"}, {"failed"}}, {}},
        {"a run with every account disabled still ends", {{"call", "runAll"}, run_done({}), {"ok"}}, {RunSummary{}}},
        {"counts that are not counts read as 0",
         {{"call", "runAll"},
          {"rpc:run-done", json{{"ok", -1}, {"error", "2"}, {"halted", 1.5}, {"filed", nullptr}, {"cancelled", 2}}},
          {"ok"}},
         {counts(0, 0, 0, 0, 2, 0, 0)}},
        {"a run-done that is no object still ends the run", {{"call", "runAll"}, {"rpc:run-done", "x"}}, {{}}},
        {"other calls and stray events are no run",
         {{"call", "listAccounts"}, {"rpc:ready"}, done("ok"), run_done(mixed), {"rpc:disconnected"}},
         {}},
        {"a run the engine starts on its own is followed too",
         {start, done("ok", 1), run_done(counts(1, 0, 0, 0, 0, 0, 1))},
         {counts(1, 0, 0, 0, 0, 0, 1)}},
        {"while a second run call is in flight the first reply does not end the run",
         {{"call", "runAccount"}, {"call", "runAll"}, start, {"failed"}, done("ok"), {"ok"}},
         {counts(1, 0, 0, 0, 0, 0, 0)}},
        {"two runs in a row are counted apart",
         {{"call", "runAccount"},
          start,
          done("error"),
          run_done(counts(0, 1, 0, 0, 0, 0, 0)),
          {"ok"},
          {"call", "runAll"},
          start,
          done("ok"),
          {"ok"}},
         {counts(0, 1, 0, 0, 0, 0, 0), counts(1, 0, 0, 0, 0, 0, 0)}},
    };
    // The case name is printed on failure, since the line number is the same for all cases.
    for (const auto& c : cases) EXPECT_EQ(play(c.script), c.ends) << c.name;

    // Counts from outside never overflow the sums the notification makes.
    const auto huge = play({{"call", "runAll"},
                            {"rpc:run-done", json{{"ok", UINT64_MAX},
                                                  {"error", UINT64_MAX},
                                                  {"halted", UINT64_MAX},
                                                  {"needsApproval", UINT64_MAX},
                                                  {"cancelled", UINT64_MAX},
                                                  {"simulated", UINT64_MAX},
                                                  {"filed", UINT64_MAX}}}});
    // Also guards the index below, as an ASSERT leaves the test if there is no summary.
    ASSERT_EQ(huge.size(), 1u);
    // The exact limit put on a count is left open. What must hold is that the sum over the
    // outcomes stays above a single one of them, which a sum wrapped to a negative value would
    // not.
    EXPECT_GT(huge[0].accounts(), huge[0].ok);
}

TEST(RunNotifier, TextFromTheSummary) {
    struct Case {
        RunSummary summary;
        // The body is checked for runs that are not announced too, so the text function has to
        // work for any summary.
        const char* body;
        bool announced;
    };
    // The account number is the sum of the six outcomes; filed is left out of it. Errors are error
    // plus halted: counts(1, 1, 1, 0, 0, 0, 7) gives 3 accounts and 2 with errors. Approval,
    // cancelled and document parts appear only when above 0, each with its own singular and
    // plural. The all-zero run is announced although its cancelled count equals its account count,
    // so comparing those two alone would not be enough to tell a wholly cancelled run.
    const std::vector<Case> cases = {
        {counts(4, 2, 0, 0, 0, 1, 0), "7 Konten, 2 mit Fehlern", true},
        {counts(3, 0, 0, 0, 0, 0, 1), "3 Konten, 0 mit Fehlern, 1 neues Dokument", true},
        {counts(1, 1, 1, 0, 0, 0, 7), "3 Konten, 2 mit Fehlern, 7 neue Dokumente", true},
        {counts(0, 1, 0, 0, 0, 0, 0), "1 Konto, 1 mit Fehlern", true},
        {counts(1, 0, 0, 1, 0, 0, 0), "2 Konten, 0 mit Fehlern, 1 wartet auf Freigabe", true},
        {counts(0, 0, 0, 2, 1, 0, 2), "3 Konten, 0 mit Fehlern, 2 warten auf Freigabe, 1 abgebrochen, 2 neue Dokumente",
         true},
        {counts(0, 0, 0, 0, 0, 0, 0), "0 Konten, 0 mit Fehlern", true},
        // The user's own cancel is no error, and a run cancelled whole is not announced.
        {counts(0, 0, 0, 0, 1, 0, 0), "1 Konto, 0 mit Fehlern, 1 abgebrochen", false},
        {counts(0, 0, 0, 0, 3, 0, 0), "3 Konten, 0 mit Fehlern, 3 abgebrochen", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_notification_body(c.summary), c.body);
        // Any outcome besides cancelled makes the run worth announcing, as in the row with 2
        // waiting and 1 cancelled.
        EXPECT_EQ(run_is_announced(c.summary), c.announced) << c.body;
    }
    EXPECT_STREQ(run_notification_summary, "Abruf abgeschlossen");
}

// Records what reaches it; answers run calls only when told to.
struct FakeRunner : CommandRunner {
    // Whatever the observer passed down in rpc_start. Events must be emitted here, not on the
    // test's own sink, or they would bypass the observer.
    std::shared_ptr<engine_link::EventSink> sink;
    std::vector<std::string> methods;
    // Callbacks are stored, not called, so the test picks the moment of the reply.
    std::vector<Done> pending;
    void rpc_start(std::shared_ptr<engine_link::EventSink> s, Done done) override {
        sink = std::move(s);
        // Succeeds at once and on the same thread, so no waiting is needed in the tests that use
        // this fake.
        done(engine_link::CommandResult(nullptr));
    }
    void rpc_call(std::string method, json, Done done) override {
        methods.push_back(std::move(method));
        pending.push_back(std::move(done));
    }
    void page_listens(const std::string& event) override { methods.push_back("listens " + event); }
};

struct RecordingSink : engine_link::EventSink {
    std::vector<std::string> names;
    bool emit(const std::string& name, const json&) override {
        names.push_back(name);
        // The one refused name makes the return value worth checking: an observer that dropped it
        // and returned true would be noticed.
        return name != "rpc:bad name";
    }
};

TEST(RunObserver, PassesEverythingThroughAndReportsTheEndAfterTheAnswer) {
    auto runner = std::make_shared<FakeRunner>();
    std::vector<std::string> order;
    std::vector<RunSummary> ends;
    // The first listener sees events, the second the end of a run. Both write to the same list as
    // the reply's callback, which makes their order comparable.
    auto observer = std::make_shared<RunObserver>(
        runner, RunObserver::Listeners{[&](const std::string& name, const json&) { order.push_back("saw " + name); },
                                       [&](const RunSummary& s) {
                                           ends.push_back(s);
                                           order.push_back("announced");
                                       }});
    auto sink = std::make_shared<RecordingSink>();
    bool started = false;
    observer->rpc_start(sink, [&](engine_link::CommandResult r) { started = r.ok(); });
    ASSERT_TRUE(started);
    // The page's subscriptions reach the runtime, which releases the engine
    // started ahead on them (a dropped one left the unlock screen waiting).
    observer->page_listens("rpc:disconnected");

    observer->rpc_call("runAccount", {{"id", "a"}}, [&](engine_link::CommandResult r) {
        EXPECT_TRUE(r.ok());
        order.push_back("answered");
    });
    EXPECT_TRUE(runner->sink->emit("rpc:account-start", {{"id", "a"}}));
    EXPECT_FALSE(runner->sink->emit("rpc:bad name", nullptr));  // the bridge's verdict comes back
    EXPECT_TRUE(runner->sink->emit("rpc:account-done", {{"id", "a"}, {"outcome", "ok"}, {"filed", 2}}));
    EXPECT_EQ(sink->names, (std::vector<std::string>{"rpc:account-start", "rpc:bad name", "rpc:account-done"}));
    // An account-done does not close the run, as more accounts could follow. With no run-done in
    // this test, the reply has to do it.
    EXPECT_TRUE(ends.empty());

    ASSERT_EQ(runner->pending.size(), 1u);
    // Taken out of the list before the call, so that the callback lives in a local and clearing
    // the list breaks the ring of owners.
    auto answer = std::move(runner->pending[0]);
    runner->pending.clear();  // it holds the observer, which holds the runner
    answer(engine_link::CommandResult(nullptr));
    EXPECT_EQ(runner->methods, (std::vector<std::string>{"listens rpc:disconnected", "runAccount"}));
    // The refused event is in the list as well: the listener is told of events whatever the sink
    // returns.
    EXPECT_EQ(order, (std::vector<std::string>{"saw rpc:account-start", "saw rpc:bad name", "saw rpc:account-done",
                                               "answered", "announced"}));
    // Built from the one account-done, outcome ok with 2 filed, because no run-done supplied a
    // summary.
    EXPECT_EQ(ends, std::vector<RunSummary>{counts(1, 0, 0, 0, 0, 0, 2)});
}

// A sink that lets a test wait for an event to reach the page.
class WaitingSink : public engine_link::EventSink {
public:
    // May run on a thread other than the waiting one, hence the lock around the list and the
    // wake-up after each name.
    bool emit(const std::string& name, const json&) override {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
        changed_.notify_all();
        return true;
    }
    // True once the name has been seen, also if it came before the call, since names are never
    // removed and the condition is tested before sleeping. False after 60 seconds, so a lost event
    // fails the test instead of hanging it.
    bool wait_for(const std::string& name) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    }

private:
    // Guards names_ and is the lock that changed_ waits with.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

// The whole way from a scripted engine's lines through the engine link and
// the runtime: the summary the engine writes is the one announced, after the
// page had the reply.
TEST(RunObserver, AnnouncesWhatAScriptedEngineReports) {
    // By default, writing to a pipe whose reader is gone would end the whole test process;
    // ignored, the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);  // as the host does
    engine_link::testing::EngineFolder folder("host_runs");
    namespace fs = std::filesystem;
    fs::copy_file(FAKE_ENGINE_SCRIPT, folder.root() / "src" / "cli.mjs");
    fs::create_directories(folder.root() / "bin");
    // PATH is set to this one directory below, so a lookup of "node" through it finds the binary
    // chosen by the build and no other.
    fs::create_symlink(NODE_EXECUTABLE, folder.root() / "bin" / "node");
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows. A missing PATH is kept as an empty one, as a string cannot be built from null.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.root() / "bin").c_str(), 1);
    ::unsetenv("FAKE_ENGINE_MODE");
    ::unsetenv("FAKE_ENGINE_LOG");

    // These four stand outside the block below because callbacks refer to them: they have to
    // outlive the observer and the runtime.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::optional<RunSummary> end;
    {
        auto runtime = Runtime::start().value();
        auto observer =
            std::make_shared<RunObserver>(runtime, RunObserver::Listeners{nullptr, [&](const RunSummary& s) {
                                                                              std::lock_guard lock(mutex);
                                                                              end = s;
                                                                              order.push_back("announced");
                                                                              changed.notify_all();
                                                                          }});
        auto sink = std::make_shared<WaitingSink>();
        observer->rpc_start(sink, [](engine_link::CommandResult) {});
        // The call below is made only after the engine has reported ready.
        ASSERT_TRUE(sink->wait_for("rpc:ready"));

        // Event lines for the fake engine to write, one JSON object per line. The first account
        // logs an ERROR yet ends as cancelled, the second is halted, the third is ok with 2 filed.
        // The closing run-done states the same totals.
        const std::string run =
            R"({"event":"account-start","payload":{"id":"ovh"}})"
            "\n"
            R"({"event":"log","payload":{"level":"ERROR","message":"Abruf abgebrochen."}})"
            "\n"
            R"({"event":"account-done","payload":{"id":"ovh","outcome":"cancelled","reason":"Abruf abgebrochen.","filed":0}})"
            "\n"
            R"({"event":"account-start","payload":{"id":"dkb"}})"
            "\n"
            R"({"event":"account-done","payload":{"id":"dkb","outcome":"halted","reason":"Die Bank hat die PIN abgelehnt.","filed":0}})"
            "\n"
            R"({"event":"account-start","payload":{"id":"ing"}})"
            "\n"
            R"({"event":"account-done","payload":{"id":"ing","outcome":"ok","filed":2}})"
            "\n"
            R"({"event":"run-done","payload":{"ok":1,"error":0,"halted":1,"needsApproval":0,"cancelled":1,"simulated":0,"filed":2}})"
            "\n";
        observer->rpc_call("runAll", {{"before", run}}, [&](const engine_link::CommandResult& r) {
            EXPECT_TRUE(r.ok());
            std::lock_guard lock(mutex);
            order.push_back("answered");
            changed.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            // Waits for the reply and the announcement in either order; which came first is
            // checked later. The wait gives up the mutex while it sleeps, so the callbacks can
            // take it.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == 2; }));
        }
        // The reply's handler holds the observer, and so the runtime, until it
        // has returned: the runtime must go here, not on one of its own threads.
        for (int i = 0; observer.use_count() > 1 && i < 6000; ++i) std::this_thread::sleep_for(10ms);
    }
    ::setenv("PATH", saved_path.c_str(), 1);

    // The engine's run-done ended the run; its reply, which follows, was no
    // second end.
    EXPECT_EQ(order, (std::vector<std::string>{"announced", "answered"}));
    // Read without the mutex, which relies on the block above having let go of the observer and
    // the runtime. The ASSERT also keeps the next lines from dereferencing an empty optional.
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, counts(1, 0, 1, 0, 1, 0, 2));
    // 1 ok, 1 halted and 1 cancelled make 3 accounts. The halted one is the error; the cancelled
    // one is listed by itself despite its ERROR log line.
    EXPECT_EQ(run_notification_body(*end), "3 Konten, 1 mit Fehlern, 1 abgebrochen, 2 neue Dokumente");
}

}  // namespace
}  // namespace host

/*
 * Checks how messages from the page turn into host actions and how answers and events travel back.
 * Fixture puts a real host::Bridge between three recording doubles: the page's outbox, the command
 * runner and the URL opener. A test hands JSON text to receive() or an event to emit(), then
 * compares what the doubles noted, in order. Engine commands stay open until the test calls their
 * stored done callback, and take() empties the page's record, so an expectation covers just what
 * happened since the previous take(). The tests at the end cover announcement texts, event names
 * and the launch key.
 */
#include "a11y/announcer.hpp"
#include "bridge/bridge.hpp"
#include "bridge/launch_key.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using engine_link::CommandResult;
using nlohmann::json;

// Records what the host would run in the page, as short lines.
class RecordingPage : public host::PageOutbox {
public:
    // Success and failure look alike here; the callback number tells them apart. dump() writes
    // compact JSON, so an answered string appears with its quotes. The reply route is not
    // recorded.
    void answer(uint32_t callback, const json& value, const host::ReplyRoute&) override {
        add("answer " + std::to_string(callback) + " " + value.dump());
    }
    void add_listener(const std::string& event, uint64_t id, const json& target, uint32_t handler) override {
        add("listen " + event + " " + std::to_string(id) + " " + target.dump() + " " + std::to_string(handler));
    }
    void deliver(const std::string& event, const json& payload, const std::vector<uint64_t>& ids) override {
        add("deliver " + event + " " + payload.dump() + " " + json(ids).dump());
    }
    // Swaps the record for an empty one under the lock, so a line added by another thread lands
    // either in this result or in the next.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    // Locked because the threaded test emits from several threads at once, and their deliveries
    // end up here.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Completes nothing by itself: each command is stored with its done callback, and the test decides
// when and with what result it finishes. Unlike RecordingPage it takes no lock, so it must not be
// used from several threads at once.
class ScriptedRunner : public host::CommandRunner {
public:
    struct Call {
        std::string method;  // empty for rpc_start
        json params;
        Done done;
    };
    void rpc_start(std::shared_ptr<engine_link::EventSink> sink, Done done) override {
        // Keeps shared ownership of the sink. As the sink is the bridge, which was itself given
        // this runner, Fixture's destructor has to clear the list.
        sinks.push_back(std::move(sink));
        calls.push_back({"", nullptr, std::move(done)});
    }
    void rpc_call(std::string method, json params, Done done) override {
        calls.push_back({std::move(method), std::move(params), std::move(done)});
    }
    // Notes the names in order and keeps repeats, so a test can see one entry per subscription.
    void page_listens(const std::string& event) override { listened.push_back(event); }
    std::vector<Call> calls;
    std::vector<std::string> listened;
    std::vector<std::shared_ptr<engine_link::EventSink>> sinks;
};

class RecordingOpener : public host::UrlOpener {
public:
    quillaro::Result<void> open(const std::string& url) override {
        // Recorded before the failure check, so opened lists attempts, including those that are
        // then made to fail.
        opened.push_back(url);
        if (failure) return quillaro::failure(*failure);
        return {};
    }
    std::vector<std::string> opened;
    std::optional<std::string> failure;  // the text open() fails with
};

constexpr const char* key = "00112233445566778899aabbccddeeff";
// The caller whose messages are accepted. Both parts matter: {"main", false} and {"other", true}
// are turned away in the test of dropped messages.
const host::Caller ui_page{"main", true};

struct Fixture {
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    // Has to stay the last member: members are initialised in the order they are declared, and
    // this one passes on the three pointers above.
    std::shared_ptr<host::Bridge> bridge = std::make_shared<host::Bridge>(key, page, runner, opener);

    // The runner keeps the bridge as the engine's event sink; break that cycle.
    ~Fixture() {
        runner->sinks.clear();
        // Commands a test left open are discarded here without their done callback being called.
        runner->calls.clear();
    }

    // Sends one call with result callback 1 and error callback 2.
    void call(const std::string& cmd, const json& args, const host::Caller& caller = ui_page) {
        // Adds the valid key, so the message gets as far as dispatch. With the fixed numbers,
        // "answer 1 ..." in the page's record means success and "answer 2 ..." means an error.
        // Tests that need other numbers, or a broken message, build the JSON themselves.
        bridge->receive(json{{"cmd", cmd}, {"args", args}, {"callback", 1}, {"error", 2}, {"key", key}}.dump(), caller);
    }
    // Subscribes and returns the id the bridge assigned. The page's record must be empty
    // beforehand, since exactly two lines are expected, the listener record and the answer.
    // "answer 1 " has 9 characters, so "answer 1 12" leaves "12" and yields 12.
    uint64_t listen(const std::string& event, uint32_t handler) {
        call("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
        auto lines = page->take();
        EXPECT_EQ(lines.size(), 2u);
        return std::stoull(lines.back().substr(std::string("answer 1 ").size()));
    }
};

struct ErrorCase {
    const char* cmd;
    // JSON text, parsed in the test. "null" stands for a call whose arguments are null, and it
    // must fail just as "{}" does.
    const char* args;
    const char* error;
};

// Names each case by its command and arguments in test listings.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.cmd << ' ' << c.args; }

class DispatchErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DispatchErrors, RejectWithTheExactText) {
    const auto& c = GetParam();
    Fixture f;
    f.call(c.cmd, json::parse(c.args));
    // Comparing with a list of one line also proves that there was no second answer and no
    // listener record. Dumping the expected text gives it the same quotes and escapes as the
    // recorded one.
    EXPECT_EQ(f.page->take(), std::vector<std::string>{"answer 2 " + json(c.error).dump()});
    // A refused call must stop before it has any effect, so neither the runner nor the opener may
    // have heard of it.
    EXPECT_TRUE(f.runner->calls.empty());
    EXPECT_TRUE(f.opener->opened.empty());
}

// Command names are case-sensitive, as RPC_CALL shows, and a refused name starting with "plugin:"
// gets the ACL text instead of "not found". A missing key and a value of the wrong type are worded
// differently: {} lacks method, while {"method":null} has it with type null. Values are not
// converted, so the handler "7" is a string and is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, DispatchErrors,
    ::testing::Values(
        ErrorCase{"no_such_command", "{}", "Command no_such_command not found"},
        ErrorCase{"RPC_CALL", "{}", "Command RPC_CALL not found"},
        ErrorCase{"plugin:window|title", "{}", "Command plugin:window|title not allowed by ACL"},
        ErrorCase{"plugin:opener|reveal_item_in_dir", "{}",
                  "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
        ErrorCase{"plugin:event", "{}", "Command plugin:event not allowed by ACL"},
        ErrorCase{"rpc_call", "{}",
                  "invalid args `method` for command `rpc_call`: command rpc_call missing required key method"},
        ErrorCase{"rpc_call", "null",
                  "invalid args `method` for command `rpc_call`: command rpc_call missing required key method"},
        ErrorCase{"rpc_call", "{\"method\":5}",
                  "invalid args `method` for command `rpc_call`: type must be string, but is number"},
        ErrorCase{"rpc_call", "{\"method\":null}",
                  "invalid args `method` for command `rpc_call`: type must be string, but is null"},
        ErrorCase{"plugin:event|listen", "{\"event\":\"rpc log\",\"target\":{\"kind\":\"Any\"},\"handler\":1}",
                  "invalid args `event` for command `listen`: Event name must include only alphanumeric "
                  "characters, `-`, `/`, `:` and `_`"},
        ErrorCase{"plugin:event|listen", "{\"target\":{\"kind\":\"Any\"},\"handler\":1}",
                  "invalid args `event` for command `listen`: command listen missing required key event"},
        ErrorCase{"plugin:event|listen", "{\"event\":\"a\",\"target\":{\"kind\":\"Any\"}}",
                  "invalid args `handler` for command `listen`: command listen missing required key handler"},
        ErrorCase{"plugin:event|listen", "{\"event\":\"a\",\"target\":{\"kind\":\"Any\"},\"handler\":\"7\"}",
                  "invalid args `handler` for command `listen`: type must be number, but is string"},
        ErrorCase{"plugin:event|listen", "{\"event\":\"a\",\"handler\":7}",
                  "invalid args `target` for command `listen`: command listen missing required key target"},
        ErrorCase{"plugin:event|unlisten", "{\"event\":\"a\"}",
                  "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
        ErrorCase{"plugin:event|emit", "{\"event\":\"a.b\"}",
                  "invalid args `event` for command `emit`: Event name must include only alphanumeric "
                  "characters, `-`, `/`, `:` and `_`"},
        ErrorCase{"plugin:opener|open_url", "{}",
                  "invalid args `url` for command `open_url`: command open_url missing required key url"},
        ErrorCase{"plugin:opener|open_url", "{\"url\":\"file:///etc/passwd\"}",
                  "Not allowed to open URL file:///etc/passwd"},
        ErrorCase{"plugin:opener|open_url", "{\"url\":\"javascript:alert(1)\"}",
                  "Not allowed to open URL javascript:alert(1)"}));

TEST(Bridge, MessagesWithoutTheKeyOrFromElsewhereAreDroppedUnansweredAndLoggedWithoutTheirContent) {
    Fixture f;
    const json call{{"cmd", "rpc_call"},
                    {"args", {{"method", "unlock"}, {"params", {{"password", "Geheimes Passwort"}}}}},
                    {"callback", 1},
                    {"error", 2}};
    ::testing::internal::CaptureStderr();
    f.bridge->receive(call.dump(), ui_page);
    json wrong = call;
    // Differs from the real key in the last digit alone, so a comparison of just a prefix would be
    // noticed.
    wrong["key"] = "00112233445566778899aabbccddeefe";
    f.bridge->receive(wrong.dump(), ui_page);
    json keyed = call;
    keyed["key"] = key;
    // The key is right from here on, so these two messages fail because of the caller alone: first
    // the flag, then the label.
    f.bridge->receive(keyed.dump(), host::Caller{"main", false});
    f.bridge->receive(keyed.dump(), host::Caller{"other", true});
    // Text that cannot be parsed carries no key either, so it is logged as a missing key and not
    // as malformed.
    f.bridge->receive("not json", ui_page);
    json no_callback = keyed;
    // Key and caller are both right this time; a missing callback number is what makes the call
    // malformed. There would be no number to answer to.
    no_callback.erase("callback");
    f.bridge->receive(no_callback.dump(), ui_page);

    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(f.page->take().empty());
    EXPECT_TRUE(f.runner->calls.empty());
    const std::string dropped = "quillaro-gui: bridge dropped a page message ";
    // The whole log is compared, six lines for six messages, so a password or method name slipping
    // into it would fail the test.
    EXPECT_EQ(log, dropped + "(no launch key)\n" + dropped + "(no launch key)\n" + dropped +
                       "(not from the UI origin)\n" + dropped + "(not from the UI origin)\n" + dropped +
                       "(no launch key)\n" + dropped + "(malformed call)\n");
}

TEST(Bridge, RpcStartIgnoresArgumentsAndAnswersOnceWithTheBodysResult) {
    Fixture f;
    f.call("rpc_start", {{"anything", 1}});
    // Sent without any args key, and with callbacks 3 and 4 so that the two answers can be told
    // apart.
    f.bridge->receive(json{{"cmd", "rpc_start"}, {"callback", 3}, {"error", 4}, {"key", key}}.dump(), ui_page);
    ASSERT_EQ(f.runner->calls.size(), 2u);
    EXPECT_TRUE(f.page->take().empty());  // nothing until the body finishes
    // The bridge passes itself as the sink, which is how engine events reach the page's listeners
    // through emit().
    EXPECT_EQ(f.runner->sinks[0].get(), f.bridge.get());

    f.runner->calls[0].done(CommandResult(nullptr));
    // A failed result goes to the error callback, 4, and its text arrives as a JSON string with
    // the inner quotes escaped.
    f.runner->calls[1].done(quillaro::failure("Konnte Node nicht starten (\"x\"): y"));
    EXPECT_EQ(f.page->take(),
              (std::vector<std::string>{"answer 1 null", "answer 4 \"Konnte Node nicht starten (\\\"x\\\"): y\""}));
}

TEST(Bridge, RpcCallPassesMethodAndParamsWithAbsentAndNullAlike) {
    Fixture f;
    f.call("rpc_call", {{"method", "listAccounts"}});
    f.call("rpc_call", {{"method", "listAccounts"}, {"params", nullptr}});
    f.call("rpc_call", {{"method", "unlock"}, {"params", {{"password", "pw"}}}});
    ASSERT_EQ(f.runner->calls.size(), 3u);
    EXPECT_EQ(f.runner->calls[0].method, "listAccounts");
    // Comparing with nullptr tests for JSON null: params that were left out arrive as null, the
    // same as an explicit null in the next call.
    EXPECT_EQ(f.runner->calls[0].params, nullptr);
    EXPECT_EQ(f.runner->calls[1].params, nullptr);
    EXPECT_EQ(f.runner->calls[2].params, (json{{"password", "pw"}}));
    // The first two calls stay open, so exactly one answer may appear.
    f.runner->calls[2].done(CommandResult(json::array({1, 2})));
    EXPECT_EQ(f.page->take(), std::vector<std::string>{"answer 1 [1,2]"});
}

TEST(Bridge, ListenersReceiveEventsEmittedWhileTheyExist) {
    Fixture f;
    f.call("plugin:event|listen", {{"event", "rpc:log"}, {"target", {{"kind", "Any"}}}, {"handler", 77}});
    auto lines = f.page->take();
    ASSERT_EQ(lines.size(), 2u);
    // The page-side record is added before the answer that carries its id.
    EXPECT_EQ(lines[0], "listen rpc:log 1 {\"kind\":\"Any\"} 77");
    EXPECT_EQ(lines[1], "answer 1 1");

    // Ids are assigned by the bridge and are not the page's handler numbers: handler 77 got id 1,
    // and deliveries name the id.
    const uint64_t second = f.listen("rpc:log", 78);
    // A listener for another name; its id must be absent from the rpc:log deliveries below.
    f.listen("rpc:ready", 79);
    EXPECT_TRUE(f.bridge->emit("rpc:log", {{"message", "a"}}));
    EXPECT_EQ(f.page->take(),
              std::vector<std::string>{"deliver rpc:log {\"message\":\"a\"} [1," + std::to_string(second) + "]"});
    const uint64_t late = f.listen("rpc:log", 80);
    // The newest listener is included from now on, at the end of the list; the previous event is
    // not delivered to it afterwards.
    EXPECT_TRUE(f.bridge->emit("rpc:log", nullptr));
    EXPECT_EQ(f.page->take(), std::vector<std::string>{"deliver rpc:log null [1," + std::to_string(second) + "," +
                                                       std::to_string(late) + "]"});

    f.call("plugin:event|unlisten", {{"event", "rpc:log"}, {"eventId", 1}});
    EXPECT_EQ(f.page->take(), std::vector<std::string>{"answer 1 null"});
    // Id 1 is gone after unlisten, while the other two keep their ids and their order.
    f.bridge->emit("rpc:log", 3);
    EXPECT_EQ(f.page->take(), std::vector<std::string>{"deliver rpc:log 3 [" + std::to_string(second) + "," +
                                                       std::to_string(late) + "]"});

    // The runner hears of every subscription that was made, and only of those.
    f.call("plugin:event|listen", {{"event", "rpc:a b"}, {"target", {{"kind", "Any"}}}, {"handler", 81}});
    // Throws away the refusal of "rpc:a b", which would otherwise upset the check for an empty
    // page record below.
    f.page->take();
    // Four entries for handlers 77, 78, 79 and 80. A repeated name is reported again, whereas
    // unlisten and the refused name add nothing.
    EXPECT_EQ(f.runner->listened, (std::vector<std::string>{"rpc:log", "rpc:log", "rpc:ready", "rpc:log"}));

    // No listener, an invalid name: nothing reaches the page.
    EXPECT_TRUE(f.bridge->emit("rpc:account-done", nullptr));
    // The return value tells whether the name was valid, not whether anyone listened: the emit
    // above returned true without a listener.
    EXPECT_FALSE(f.bridge->emit("rpc:a b", nullptr));
    EXPECT_FALSE(f.bridge->emit("rpc:a.b", nullptr));
    // Drops the two rpc:log listeners that are still registered, so the valid event that follows
    // reaches nobody.
    f.bridge->forget_listeners();
    f.bridge->emit("rpc:log", 4);
    EXPECT_TRUE(f.page->take().empty());
}

TEST(Bridge, PageEmitReachesListenersOfThatName) {
    Fixture f;
    const uint64_t id = f.listen("test/echo", 5);
    f.call("plugin:event|emit", {{"event", "test/echo"}, {"payload", {{"n", 1}}}});
    f.call("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "test/echo"}});
    // Each delivery comes before the answer to the emit that caused it, and a payload that was
    // left out is delivered as null.
    EXPECT_EQ(f.page->take(),
              (std::vector<std::string>{"deliver test/echo {\"n\":1} [" + std::to_string(id) + "]", "answer 1 null",
                                        "deliver test/echo null [" + std::to_string(id) + "]", "answer 1 null"}));
}

// The host sees what the page emits (a spoken announcement), not the engine's
// events, nor an emit that was refused.
TEST(Bridge, PageEventObserverSeesOnlyThePagesOwnEmits) {
    Fixture f;
    std::vector<std::string> seen;
    f.bridge->observe_page_events(
        [&](const std::string& name, const json& payload) { seen.push_back(name + " " + payload.dump()); });
    f.call("plugin:event|emit", {{"event", "a11y:announce"}, {"payload", {{"text", "Gesperrt"}}}});
    f.call("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "a11y:announce"}});
    f.call("plugin:event|emit", {{"event", "a.b"}});
    // The name is valid here but the caller is not, so the message is dropped before the observer
    // could be told.
    f.call("plugin:event|emit", {{"event", "a11y:announce"}}, host::Caller{"main", false});
    f.bridge->emit("rpc:log", {{"message", "a"}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a11y:announce {\"text\":\"Gesperrt\"}", "a11y:announce null"}));
}

// A page event of any length used to be taken, delivered and spoken whole
// (50 MB grew the host by half a gigabyte).
TEST(Bridge, APageEventIsAtMost64KiB) {
    Fixture f;
    std::vector<std::size_t> seen;
    f.bridge->observe_page_events(
        [&](const std::string&, const json& payload) { seen.push_back(payload.dump().size()); });
    const auto emit = [&](std::size_t length) {
        f.call("plugin:event|emit", {{"event", "a11y:announce"}, {"payload", {{"text", std::string(length, 'x')}}}});
        return f.page->take();
    };
    EXPECT_EQ(emit(60'000), std::vector<std::string>{"answer 1 null"});
    // Too large a message is refused with an answer on the error callback, not silently dropped,
    // so the page learns why nothing was announced.
    EXPECT_EQ(emit(70'000),
              std::vector<std::string>{
                  "answer 2 \"invalid message for command `plugin:event|emit`: larger than 65536 bytes\""});
    // {"text":""} takes 11 bytes around the 60,000 letters, hence 60,011. A single entry shows
    // that the larger event never got to the observer.
    EXPECT_EQ(seen, std::vector<std::size_t>{60'000 + 11});
}

TEST(Announcement, AtMostAThousandCharactersCutOnACharacterBoundary) {
    auto repeat = [](const std::string& piece, std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += piece;
        return text;
    };
    struct Case {
        json payload;
        std::string spoken;
    };
    // The limit counts characters, not bytes: 1000 times ä is 2000 bytes and passes whole. From
    // 1001 on, 999 characters and the ellipsis remain, 1000 in total, so 999 letters followed by
    // two emoji lose both. A text that is no string, a missing one and a payload that is no object
    // all give an empty announcement.
    const std::vector<Case> cases = {
        {{{"text", "Gesperrt"}}, "Gesperrt"},
        {{{"text", repeat("ä", 1000)}}, repeat("ä", 1000)},
        {{{"text", repeat("ä", 1001)}}, repeat("ä", 999) + "…"},
        {{{"text", repeat("a", 999) + "😀😀"}}, repeat("a", 999) + "…"},
        {{{"text", repeat("😀", 5000)}}, repeat("😀", 999) + "…"},
        {{{"text", 5}}, ""},
        {{{"other", "x"}}, ""},
        {"text", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host::announcement_text(c.payload), c.spoken) << c.payload.dump();
}

TEST(Bridge, OpenerOpensAllowedSchemesAndReportsFailures) {
    Fixture f;
    for (const char* url : {"https://example.org/a?b=c", "http://x", "mailto:a@b.c", "tel:+491", "HTTPS://X"}) {
        f.call("plugin:opener|open_url", {{"url", url}});
    }
    EXPECT_EQ(f.opener->opened.size(), 5u);
    EXPECT_EQ(f.page->take(), std::vector<std::string>(5, "answer 1 null"));
    // From here on the opener fails. The URL still passes the scheme check, and the opener's own
    // text must reach the error callback unchanged.
    f.opener->failure = "Cannot open the URL: xdg-open was not found on PATH";
    f.call("plugin:opener|open_url", {{"url", "https://example.org"}});
    EXPECT_EQ(f.page->take(),
              std::vector<std::string>{"answer 2 \"Cannot open the URL: xdg-open was not found on PATH\""});
}

TEST(Bridge, EmittersOnManyThreadsKeepTheirOwnOrder) {
    Fixture f;
    // Has to subscribe before the threads start; events emitted without a listener are not
    // delivered, and the count at the end would fall short.
    f.listen("rpc:n", 1);
    constexpr int threads = 4, per_thread = 500;
    std::vector<std::thread> emitters;
    for (int t = 0; t < threads; ++t) {
        emitters.emplace_back([&, t] {
            // The braces make a JSON array [t, i]: the thread's number and its own running count.
            for (int i = 0; i < per_thread; ++i) f.bridge->emit("rpc:n", {t, i});
        });
    }
    // Subscribing meanwhile on this thread (the table's lock is shared with the emitters).
    for (uint32_t h = 2; h < 40; ++h) {
        f.call("plugin:event|listen", {{"event", "rpc:other"}, {"target", {{"kind", "Any"}}}, {"handler", h}});
    }
    // Joined before the record is read, so all emits have returned by then.
    for (auto& e : emitters) e.join();

    // The next count expected from each thread; operator[] starts a missing entry at 0, which is
    // the first i.
    std::map<int, int> next;
    size_t delivered = 0;
    for (const auto& line : f.page->take()) {
        // Skips the listener records and answers that the subscribing loop mixed in.
        if (!line.starts_with("deliver rpc:n ")) continue;
        // "deliver rpc:n " has 14 characters, and the last blank stands before the id list. In
        // "deliver rpc:n [2,7] [1]" that blank is at 19, so 5 characters, "[2,7]", are parsed.
        // This relies on dump() writing no blanks.
        const json payload = json::parse(line.substr(14, line.rfind(' ') - 14));
        // Threads may interleave freely, but the counts of any one thread must come as 0, 1, 2 and
        // so on.
        EXPECT_EQ(payload[1].get<int>(), next[payload[0].get<int>()]++);
        ++delivered;
    }
    // 4 * 500 = 2000 deliveries. The order check alone would not notice events missing from a
    // thread's end.
    EXPECT_EQ(delivered, static_cast<size_t>(threads * per_thread));
}

TEST(EventNames, LettersAndDigitsOfAnyScriptAndFourMarks) {
    // Letters are not limited to ASCII: Ä and the Japanese characters pass, next to digits and the
    // marks : - / and _.
    for (const char* ok : {"rpc:log", "rpc:account-done", "a/b_c", "rpc:Ärger", "日本語", "x1"}) {
        EXPECT_TRUE(host::is_valid_event_name(ok)) << ok;
    }
    for (const char* bad : {"", "rpc:a b", "rpc:a.b", "a\n", "a*", "\xFF", "a\x00b"}) {
        EXPECT_FALSE(host::is_valid_event_name(bad)) << bad;
    }
    // The length 3 keeps the NUL and the b in the view. Built from the pointer alone it would end
    // after "a", which has no forbidden character.
    EXPECT_FALSE(host::is_valid_event_name(std::string_view("a\0b", 3)));
}

TEST(LaunchKey, IsFreshHexOf128Bits) {
    const std::string a = host::make_launch_key().value(), b = host::make_launch_key().value();
    // 32 hex digits of 4 bits each make the 128 bits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two random keys of this size are equal with a chance of 1 in 2^128, so a failure here means
    // the key is not generated anew.
    EXPECT_NE(a, b);
}

}  // namespace

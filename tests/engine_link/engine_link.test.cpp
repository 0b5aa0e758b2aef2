// The engine link against scripted engines: a "node" wrapper on PATH records its
// arguments and runs tests/engine_link/fake_engine.mjs as <tmp>/src/cli.mjs, with
// the working directory <tmp>/a/b.

#include "engine_link/commands.hpp"
#include "engine_link/environment.hpp"
#include "engine_folder.hpp"
#include "recording_sink.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace engine_link {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Bound on every wait, only so a broken link fails a test instead of hanging it.
constexpr auto patience = 60s;

using testing::RecordingSink;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

json bytes(const std::string& text) {
    json array = json::array();
    for (unsigned char c : text) array.push_back(c);
    return array;
}

class EngineLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the host does
        folder_.emplace("engine_link");
        root_ = folder_->root();
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "empty");
        fs::copy_file(FAKE_ENGINE_SCRIPT, root_ / "src" / "cli.mjs");
        // Records its arguments and the signal state it was started with, then runs
        // node. The state is read with shell builtins only: while the shell forks a
        // command it blocks every signal, which the command could see as its parent's.
        write_file(root_ / "bin" / "node",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (root_ / "argv").string() +
                       "\"\nwhile read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key $value\";; esac; "
                       "done < /proc/$$/status > \"" +
                       (root_ / "signals").string() + "\"\nexec '" NODE_EXECUTABLE "' \"$@\"\n");
        fs::permissions(root_ / "bin" / "node", fs::perms::owner_all);

        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::setenv("FAKE_ENGINE_LOG", (root_ / "stdin.log").c_str(), 1);
        ::unsetenv("FAKE_ENGINE_MODE");
    }

    void TearDown() override {
        // Releasing the client closes the engine's input; the fake engine then exits.
        bool started = false;
        {
            std::lock_guard lock(state_.mutex);
            started = state_.client != nullptr;
            state_.client.reset();
        }
        if (started) sink_->wait_for_count("rpc:disconnected", 1);
        pool_.stop();
        pool_.join();
        ::setenv("PATH", saved_path_.c_str(), 1);
        folder_.reset();
    }

    std::future<CommandResult> start_async() {
        return asio::co_spawn(pool_, rpc_start(state_, sink_), asio::use_future);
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
    CommandResult start() { return finish(start_async()); }
    CommandResult call(std::string method, json params = nullptr) {
        return finish(call_async(std::move(method), std::move(params)));
    }
    std::string script_path() const { return (root_ / "a" / "b").string() + "/../../src/cli.mjs"; }

    std::optional<testing::EngineFolder> folder_;
    fs::path root_;
    std::string saved_path_;
    asio::thread_pool pool_{3};
    RpcState state_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(EngineLinkTest, CallBeforeStartFails) {
    auto result = call("listAccounts");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "RPC nicht gestartet (rpc_start zuerst aufrufen)");
}

TEST_F(EngineLinkTest, StartsNodeWithTheScriptPathAsTextAndForwardsReady) {
    auto result = start();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result.value().is_null());
    ASSERT_TRUE(sink_->wait_for_count("rpc:ready", 1));
    EXPECT_EQ(sink_->events().front(), (std::pair<std::string, json>{"rpc:ready", nullptr}));
    EXPECT_EQ(read_file(root_ / "argv"), script_path() + "\nrpc\n");
    // The engine inherits the working directory and the environment (its log path).
    EXPECT_EQ(call("whoami").value().value("cwd", ""), (root_ / "a" / "b").string());
    EXPECT_TRUE(fs::exists(root_ / "stdin.log"));
}

TEST_F(EngineLinkTest, EngineStartsWithDefaultSignalState) {
    // This process ignores SIGPIPE, as the host does; an ignored signal survives
    // exec, and the engine must get the default action back. Nothing is blocked.
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:ready", 1));
    std::istringstream lines(read_file(root_ / "signals"));
    std::string name, mask;
    ASSERT_TRUE(lines >> name >> mask);
    EXPECT_EQ(name, "SigBlk:");
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer intercepts the signal masking that posix_spawn does in
    // the child, so the mask is only meaningful without it.
    EXPECT_EQ(std::stoull(mask, nullptr, 16), 0u) << mask;
#endif
    ASSERT_TRUE(lines >> name >> mask);
    EXPECT_EQ(name, "SigIgn:");
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

TEST_F(EngineLinkTest, RequestLinesAreExactAndIdsCountUp) {
    ASSERT_TRUE(start().ok());
    auto first = call("listAccounts");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), json({{"method", "listAccounts"}, {"params", nullptr}}));
    auto params = json::parse(R"({"id":"dkb-1","field":"label","value":"Giro ü\n"})");
    auto second = call("setAccountOption", params);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value()["params"], params);

    EXPECT_EQ(read_file(root_ / "stdin.log"),
              "{\"id\":1,\"method\":\"listAccounts\",\"params\":null}\n"
              "{\"id\":2,\"method\":\"setAccountOption\",\"params\":{\"field\":\"label\",\"id\":\"dkb-1\","
              "\"value\":\"Giro ü\\n\"}}\n");
}

TEST_F(EngineLinkTest, ReplyFormsCompleteOrFailTheCall) {
    ASSERT_TRUE(start().ok());
    struct Case {
        const char* reply;
        bool ok;
        json value;         // when ok
        std::string error;  // when failed
    };
    const std::vector<Case> cases = {
        {R"({"id":$ID,"result":[]})", true, json::array(), ""},
        {R"({"id":$ID})", true, nullptr, ""},
        {R"({"id":$ID,"error":"X"})", false, nullptr, "X"},
        {R"({"id":$ID,"error":null,"result":5})", true, 5, ""},
        {R"({"id":$ID,"error":{"code":1}})", true, nullptr, ""},
        {R"({"id":$ID,"error":"Falsches Master-Passwort.","result":1})", false, nullptr, "Falsches Master-Passwort."},
    };
    for (const auto& c : cases) {
        auto result = call("raw", {{"out", std::string(c.reply) + "\n"}});
        ASSERT_EQ(result.ok(), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(result.value(), c.value) << c.reply;
        } else {
            EXPECT_EQ(result.error(), c.error) << c.reply;
        }
    }
    // A line ended by CR LF is read without both.
    auto crlf = call("raw", {{"out", "{\"id\":$ID,\"result\":\"crlf\"}\r\n"}});
    ASSERT_TRUE(crlf.ok());
    EXPECT_EQ(crlf.value(), "crlf");
}

TEST_F(EngineLinkTest, EventsAreForwardedAndUnclassifiableLinesDropped) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:ready", 1));
    const std::string out =
        "plain words\n"
        "[1,2]\n"
        "{\"id\":\"$ID\",\"result\":\"string id\"}\n"
        "{\"id\":-1,\"result\":\"negative\"}\n"
        "{\"id\":$ID.5,\"result\":\"fraction\"}\n"
        "{\"id\":999,\"result\":\"nobody waits\"}\n"
        "{\"event\":\"log\",\"payload\":{\"level\":\"INFO\",\"message\":\"m\"}}\n"
        "{\"event\":\"account-done\",\"id\":$ID}\n"
        "{\"event\":\"a b\"}\n"
        "{\"id\":$ID,\"result\":\"the reply\"}\n";
    auto result = call("raw", {{"out", out}});
    ASSERT_TRUE(result.ok()) << result.error();
    // Neither the dropped lines nor the event carrying the id completed the call.
    EXPECT_EQ(result.value(), "the reply");
    // Names go to the sink as they are; refusing odd names is the sink's business.
    const std::vector<std::pair<std::string, json>> expected = {
        {"rpc:ready", nullptr},
        {"rpc:log", {{"level", "INFO"}, {"message", "m"}}},
        {"rpc:account-done", nullptr},
        {"rpc:a b", nullptr},
    };
    EXPECT_EQ(sink_->events(), expected);
    // The link still works after all that.
    EXPECT_TRUE(call("ping").ok());
}

TEST_F(EngineLinkTest, ErrorOutputLinesBecomeStderrEvents) {
    ASSERT_TRUE(start().ok());
    auto result = call_async(
        "raw", {{"errBytes", bytes("first\nsecond\r\nbad \xff byte\n\nlast without end")}, {"out", "{\"id\":$ID}\n"}});
    ASSERT_TRUE(finish(std::move(result)).ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:stderr", 4));
    auto stderr_lines = [&] {
        std::vector<json> lines;
        for (auto& [name, payload] : sink_->events()) {
            if (name == "rpc:stderr") lines.push_back(payload);
        }
        return lines;
    };
    EXPECT_EQ(stderr_lines(),
              (std::vector<json>{
                  {{"line", "first"}}, {{"line", "second"}}, {{"line", "bad \xEF\xBF\xBD byte"}}, {{"line", ""}}}));
    // The unended last line arrives once the stream ends.
    call_async("exit");
    ASSERT_TRUE(sink_->wait_for_count("rpc:stderr", 5));
    EXPECT_EQ(stderr_lines().back(), json({{"line", "last without end"}}));
}

TEST_F(EngineLinkTest, NodeMissingFromPathFailsTheStartAndChangesNothing) {
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Konnte Node nicht starten (\"" + script_path() + "\"): No such file or directory (os error 2)");
    EXPECT_EQ(call("listAccounts").error(), "RPC nicht gestartet (rpc_start zuerst aufrufen)");

    // A later start tries again.
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(call("listAccounts").ok());
}

TEST_F(EngineLinkTest, NodeNotExecutableReportsPermissionDenied) {
    fs::permissions(root_ / "bin" / "node", fs::perms::owner_read | fs::perms::owner_write);
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Konnte Node nicht starten (\"" + script_path() + "\"): Permission denied (os error 13)");
}

TEST_F(EngineLinkTest, UnreadableWorkingDirectoryFailsTheStart) {
    fs::create_directories(root_ / "gone");
    fs::current_path(root_ / "gone");
    fs::remove(root_ / "gone");
    auto result = start();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST_F(EngineLinkTest, EngineExitDisconnectsOnceAndLaterCallsFailToSend) {
    ASSERT_TRUE(start().ok());
    auto waiting = call_async("silent");
    auto exiting = call_async("exit");
    EXPECT_EQ(finish(std::move(waiting)).error(), "Antwort verloren: channel closed");
    EXPECT_EQ(finish(std::move(exiting)).error(), "Antwort verloren: channel closed");
    ASSERT_TRUE(sink_->wait_for_count("rpc:disconnected", 1));

    // Calls whose line enters the queue before the writer notices fail for want of
    // a reply; once a write has failed, every call fails to send.
    // How many calls that takes depends on when the writer gets to run, so the
    // bound is time, not a count.
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (error != "Send-Fehler: channel closed" && std::chrono::steady_clock::now() < deadline) {
        error = call("listAccounts").error();
        if (error != "Send-Fehler: channel closed") {
            ASSERT_EQ(error, "Antwort verloren: channel closed");
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(error, "Send-Fehler: channel closed");
    EXPECT_EQ(call("listAccounts").error(), "Send-Fehler: channel closed");

    // A second start succeeds at once and starts nothing, also after the exit.
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(read_file(root_ / "argv"), script_path() + "\nrpc\n");
    EXPECT_EQ(sink_->count("rpc:disconnected"), 1u);
    EXPECT_EQ(sink_->events().back(), (std::pair<std::string, json>{"rpc:disconnected", nullptr}));
}

// Child processes of this process that have exited but were not reaped.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so parse after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (state == 'Z' && parent == ::getpid()) ++zombies;
    }
    return zombies;
}

TEST_F(EngineLinkTest, ExitedEngineLeavesNoZombie) {
    ASSERT_TRUE(start().ok());
    call_async("exit");
    ASSERT_TRUE(sink_->wait_for_count("rpc:disconnected", 1));
    // Reaping happens in the background; give it a bounded while.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(EngineLinkTest, SecondStartWhileRunningStartsNothing) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(call("listAccounts").ok());
    EXPECT_EQ(read_file(root_ / "argv"), script_path() + "\nrpc\n");
}

TEST_F(EngineLinkTest, AfterTheOutputEndsNoCallWaitsForRoomInTheQueue) {
    // The engine closes its output at once and reads nothing until told to. Each
    // line is larger than a pipe's buffer, so the writer is held up in its first write.
    ::setenv("FAKE_ENGINE_MODE", "stall", 1);
    ::setenv("FAKE_ENGINE_GO", (root_ / "go").c_str(), 1);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:disconnected", 1));

    const std::string large(100 * 1024, 'p');
    std::vector<std::future<CommandResult>> calls;
    for (int i = 0; i < 66; ++i) calls.push_back(call_async("listAccounts", large));

    // No reply can come: every call fails, also the one that finds the queue
    // full (one line in the writer, 64 queued) instead of waiting for room.
    for (auto& c : calls) EXPECT_EQ(finish(std::move(c)).error(), "Antwort verloren: channel closed");

    // Once the engine reads, exactly the 65 lines that got in reach it, each whole.
    write_file(root_ / "go", "");
    const auto line_count = [&] {
        const std::string log = read_file(root_ / "stdin.log");
        return std::count(log.begin(), log.end(), '\n');
    };
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (line_count() < 65 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    const std::string log = read_file(root_ / "stdin.log");
    EXPECT_EQ(line_count(), 65);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(json::parse(line)["params"], large);
}

TEST_F(EngineLinkTest, OutputEndingWhileCallsWaitForRoomFailsThemAll) {
    // The engine reads nothing, so the writer is held up, 64 lines wait in the
    // queue and the last call waits to enter it. Then the engine closes its output
    // but keeps running: no reply can come, and every call fails.
    ::setenv("FAKE_ENGINE_MODE", "mute", 1);
    ::setenv("FAKE_ENGINE_GO", (root_ / "go").c_str(), 1);
    ::setenv("FAKE_ENGINE_STOP", (root_ / "stop").c_str(), 1);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:ready", 1));

    const std::string large(100 * 1024, 'p');
    std::vector<std::future<CommandResult>> calls;
    for (int i = 0; i < 66; ++i) calls.push_back(call_async("listAccounts", large));
    std::this_thread::sleep_for(200ms);
    for (auto& c : calls) EXPECT_NE(c.wait_for(0s), std::future_status::ready);

    write_file(root_ / "go", "");
    for (auto& c : calls) EXPECT_EQ(finish(std::move(c)).error(), "Antwort verloren: channel closed");
    EXPECT_EQ(sink_->count("rpc:disconnected"), 1u);
    write_file(root_ / "stop", "");
}

TEST_F(EngineLinkTest, HostOnlyVariablesStayWithTheHost) {
    // Set by the user: the host keeps the user's value, and so does the engine.
    ::setenv("QUILLARO_TEST_USER_SET", "mine", 1);
    set_for_host_only("QUILLARO_TEST_USER_SET", "host");
    EXPECT_STREQ(std::getenv("QUILLARO_TEST_USER_SET"), "mine");
    // Not set by the user: the host gets its value, the engine nothing.
    ::unsetenv("QUILLARO_TEST_HOST_ONLY");
    set_for_host_only("QUILLARO_TEST_HOST_ONLY", "1");
    EXPECT_STREQ(std::getenv("QUILLARO_TEST_HOST_ONLY"), "1");

    ASSERT_TRUE(start().ok());
    EXPECT_EQ(call("env", {{"name", "QUILLARO_TEST_USER_SET"}}).value(), "mine");
    EXPECT_EQ(call("env", {{"name", "QUILLARO_TEST_HOST_ONLY"}}).value(), nullptr);
    // Everything else is inherited unchanged.
    EXPECT_EQ(call("env", {{"name", "FAKE_ENGINE_LOG"}}).value(), (root_ / "stdin.log").string());
}

TEST_F(EngineLinkTest, InputClosedByARunningEngineFailsWaitingCallsAsSendErrors) {
    // The engine closes its input but keeps running with its output open, so no
    // end of output rescues the waiting calls: the failed write has to. That covers
    // the line being written, the lines queued behind it and a caller blocked on
    // the full queue; none may wait for a reply that cannot come.
    ::setenv("FAKE_ENGINE_MODE", "deaf", 1);
    ::setenv("FAKE_ENGINE_GO", (root_ / "go").c_str(), 1);
    ::setenv("FAKE_ENGINE_STOP", (root_ / "stop").c_str(), 1);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for_count("rpc:ready", 1));

    const std::string large(100 * 1024, 'p');
    std::vector<std::future<CommandResult>> calls;
    for (int i = 0; i < 66; ++i) calls.push_back(call_async("listAccounts", large));
    // Let the calls fill the queue first; the outcome below holds either way.
    std::this_thread::sleep_for(200ms);
    write_file(root_ / "go", "");

    auto deadline = std::chrono::steady_clock::now() + patience;
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_until(deadline), std::future_status::ready) << "a call waits for ever";
        EXPECT_EQ(c.get().error(), "Send-Fehler: channel closed");
    }
    EXPECT_EQ(call("listAccounts").error(), "Send-Fehler: channel closed");
    EXPECT_EQ(sink_->count("rpc:disconnected"), 0u);
    write_file(root_ / "stop", "");
}

TEST_F(EngineLinkTest, LongLinesAreReadWhole) {
    ASSERT_TRUE(start().ok());
    auto result = call("big", {{"size", 1 << 20}});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().get<std::string>(), std::string(1 << 20, 'x'));
}

TEST_F(EngineLinkTest, InvalidUtf8OnOutputEndsIt) {
    ASSERT_TRUE(start().ok());
    auto result = call("raw", {{"outBytes", bytes("{\"event\":\"bad\xff\"}\n{\"event\":\"after\"}\n{\"id\":1}\n")}});
    EXPECT_EQ(result.error(), "Antwort verloren: channel closed");
    ASSERT_TRUE(sink_->wait_for_count("rpc:disconnected", 1));
    EXPECT_EQ(sink_->count("rpc:after"), 0u);
    EXPECT_EQ(sink_->count("rpc:disconnected"), 1u);
}

TEST_F(EngineLinkTest, OverlappingCallsAreMatchedById) {
    ASSERT_TRUE(start().ok());
    std::vector<std::future<CommandResult>> calls;
    for (int i = 0; i < 200; ++i) calls.push_back(call_async("echo", i));
    for (int i = 0; i < 200; ++i) {
        auto result = finish(std::move(calls[i]));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value()["params"], i);
    }
    // Each id was used once: 200 distinct lines reached the engine.
    auto log = read_file(root_ / "stdin.log");
    std::set<std::uint64_t> ids;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) ids.insert(json::parse(line)["id"].get<std::uint64_t>());
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), 200u);
}

TEST_F(EngineLinkTest, ReleasingTheClientClosesTheEngineInput) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(call("listAccounts").ok());
    {
        std::lock_guard lock(state_.mutex);
        state_.client.reset();
    }
    // The fake engine exits at the end of its input.
    EXPECT_TRUE(sink_->wait_for_count("rpc:disconnected", 1));
}

// Whether a process started with the script of this test's folder still runs.
bool engine_of(const fs::path& root) {
    const std::string script = (root / "a" / "b").string() + "/../../src/cli.mjs";
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos || line.substr(close + 2, 1) == "Z") continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(script) != std::string::npos) return true;
    }
    return false;
}

template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The window starts the engine while it loads; the page's rpc_start takes that
// engine over. Nothing of it reaches the page before it asked and subscribed:
// its output is read from the release on, calls made in between included.
TEST_F(EngineLinkTest, EngineStartedAheadIsTakenOverAndItsOutputHeldUntilReleased) {
    rpc_start_ahead(state_, 1h);
    ASSERT_TRUE(eventually([&] { return engine_of(root_); }));
    // Time for the engine to write "ready", which must stay in the pipe.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink_->events().empty());

    ASSERT_TRUE(start().ok());
    auto early_call = call_async("whoami");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink_->events().empty());
    EXPECT_EQ(early_call.wait_for(0s), std::future_status::timeout);

    release_output(state_);
    auto reply = finish(std::move(early_call));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().value("cwd", ""), (root_ / "a" / "b").string());
    ASSERT_TRUE(sink_->wait_for("rpc:ready"));
    EXPECT_EQ(sink_->events().front(), (std::pair<std::string, json>{"rpc:ready", nullptr}));

    // One engine, the one started ahead; a later start and release change nothing.
    release_output(state_);
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(call("listAccounts").ok());
    EXPECT_EQ(read_file(root_ / "argv"), script_path() + "\nrpc\n");
    EXPECT_EQ(sink_->count("rpc:ready"), 1u);
}

TEST_F(EngineLinkTest, HeldOutputIsReadAtTheLimitWithoutARelease) {
    rpc_start_ahead(state_, 50ms);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for("rpc:ready"));
    EXPECT_TRUE(call("listAccounts").ok());
}

TEST_F(EngineLinkTest, EngineStartedAheadThatEndsAtOnceIsReportedAfterTheRelease) {
    // A script that fails at once: its complaint and its end come after the page subscribed.
    write_file(root_ / "src" / "cli.mjs", "process.stderr.write('kaputt\\n'); process.exit(3);\n");
    rpc_start_ahead(state_, 1h);
    ASSERT_TRUE(eventually([&] { return !engine_of(root_) && fs::exists(root_ / "argv"); }));
    ASSERT_TRUE(start().ok());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sink_->events().empty());
    release_output(state_);
    ASSERT_TRUE(sink_->wait_for("rpc:disconnected"));
    ASSERT_TRUE(sink_->wait_for("rpc:stderr"));
    const auto events = sink_->events();
    EXPECT_NE(std::find(events.begin(), events.end(), std::pair<std::string, json>{"rpc:stderr", {{"line", "kaputt"}}}),
              events.end());
}

TEST_F(EngineLinkTest, StartAheadWithoutNodeLeavesTheStartToReportIt) {
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    rpc_start_ahead(state_, 1h);
    auto result = start();
    EXPECT_EQ(result.error(),
              "Konnte Node nicht starten (\"" + script_path() + "\"): No such file or directory (os error 2)");
    // The start that works then is an ordinary one: its output is read at once.
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(sink_->wait_for("rpc:ready"));
}

TEST_F(EngineLinkTest, EngineStartedAheadAndNeverTakenOverEndsWithTheHostsEndOfIt) {
    rpc_start_ahead(state_, 1h);
    ASSERT_TRUE(eventually([&] { return engine_of(root_); }));
    // The host holds the only writing end of the engine's input; ending the
    // host (here: dropping the engine) closes it, and the engine ends.
    {
        std::lock_guard lock(state_.mutex);
        state_.ahead.reset();
    }
    EXPECT_TRUE(eventually([&] { return !engine_of(root_); }));
    EXPECT_TRUE(sink_->events().empty());
}

}  // namespace
}  // namespace engine_link

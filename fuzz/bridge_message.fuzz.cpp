// Page messages as the bridge receives them, from the UI origin's main window
// and from elsewhere. Besides not crashing: nothing from another origin or
// window is ever answered or run, a dropped message runs nothing and is
// answered at most once (on its error callback, when it has one), and an
// accepted call is answered exactly once (its body finishes at once, as the
// runner here does).
#include "bridge/bridge.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace host;
using engine_link::CommandResult;
using nlohmann::json;

namespace {

// Names the failed condition before aborting, so a finding says what broke.
#define check(condition)                                                                       \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

struct CountingPage : PageOutbox {
    int answers = 0;
    int records = 0;
    void answer(uint32_t, const json& value, const ReplyRoute&) override {
        ++answers;
        (void)value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    void add_listener(const std::string&, uint64_t, const json&, uint32_t) override { ++records; }
    void deliver(const std::string&, const json& payload, const std::vector<uint64_t>& ids) override {
        check(!ids.empty());
        (void)payload.dump(-1, ' ', false, json::error_handler_t::replace);
    }
};

struct ImmediateRunner : CommandRunner {
    int bodies = 0;
    void rpc_start(std::shared_ptr<engine_link::EventSink>, Done done) override {
        ++bodies;
        done(CommandResult(nullptr));
    }
    void rpc_call(std::string method, json params, Done done) override {
        ++bodies;
        done(CommandResult(json{{"method", method}, {"params", std::move(params)}}));
    }
    void page_listens(const std::string&) override {}
};

struct NoOpener : UrlOpener {
    int opened = 0;
    quillaro::Result<void> open(const std::string& url) override {
        ++opened;
        check(opener_allows(url));
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the caller: the UI origin's main window, or not.
    const Caller callers[] = {{"main", true}, {"main", false}, {"other", true}};
    const Caller& caller = callers[data[0] % 3];
    const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);

    auto page = std::make_shared<CountingPage>();
    auto runner = std::make_shared<ImmediateRunner>();
    auto opener = std::make_shared<NoOpener>();
    auto bridge = std::make_shared<Bridge>("k3y", page, runner, opener);
    bridge->receive(message, caller);

    const bool trusted = &caller == &callers[0];
    if (!trusted) {
        check(bridge->dropped() == 1);
        check(page->answers == 0 && page->records == 0 && runner->bodies == 0 && opener->opened == 0);
    } else if (bridge->dropped() > 0) {
        // Dropped, and at most told so on its error callback (a call nested too
        // deeply or cut off still settles the page's promise); nothing ran.
        check(bridge->dropped() == 1);
        check(page->answers <= 1 && page->records == 0 && runner->bodies == 0 && opener->opened == 0);
    } else {
        check(page->answers == 1);
        check(page->records <= 1);
    }
    // Whatever was subscribed, emitting to it is safe.
    (void)bridge->emit("rpc:log", json{{"level", "INFO"}});
    return 0;
}

// Page messages as the bridge receives them, from the UI origin's main window
// and from elsewhere. Besides not crashing: nothing from another origin or
// window is ever answered or run; every message is answered at most once, and
// one whose body ran (it finishes at once, as the runner here does) exactly
// once; a message that the JSON library reads as a call with the launch key
// and two callback ids is always answered, with its result or an error, so
// the page's promise settles.
#include "fuzz_check.hpp"
#include "bridge/bridge.hpp"
#include "json_nesting_within.hpp"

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

// The message read with the JSON library: an object whose "key" is the launch
// key and whose "callback" and "error" are 32-bit callback ids.
bool answerable_call(std::string_view message, const char* key) {
    if (!quillaro::testing::json_nesting_within(message)) return false;
    const json call = json::parse(message.begin(), message.end(), nullptr, /*allow_exceptions=*/false);
    if (!call.is_object()) return false;
    auto is_id = [&](const char* name) {
        auto it = call.find(name);
        return it != call.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX;
    };
    auto sent_key = call.find("key");
    return sent_key != call.end() && *sent_key == key && is_id("callback") && is_id("error");
}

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

    const bool ran = runner->bodies > 0 || opener->opened > 0 || page->records > 0;
    if (&caller != &callers[0]) {
        check(page->answers == 0 && !ran);
    } else {
        check(page->answers <= 1 && runner->bodies <= 1 && opener->opened <= 1 && page->records <= 1);
        if (ran || answerable_call(message, "k3y")) check(page->answers == 1);
    }
    // Whatever was subscribed, emitting to it is safe.
    (void)bridge->emit("rpc:log", json{{"level", "INFO"}});
    return 0;
}

/*
 * Takes each raw page message from key check to answer, and carries host events the other way.
 * receive() checks the launch key and the caller, then hands the parsed call to dispatch(), which
 * gives it to the runner, a document or save-file handler, or plugin_command(). Each path from
 * there ends in reply() or succeed(), which queue the answer on the page outbox. Listeners
 * registered by the page sit in a list behind a mutex, and emit() picks the matching ids from it.
 * Record and delivery are both queued under that mutex, which fixes their order.
 */
#include "bridge/bridge.hpp"

#include "bridge/page_message.hpp"
#include "diagnostics.hpp"
#include "quillaro/json_nesting.hpp"

#include <glib.h>

#include <limits>

namespace host {

using engine_link::CommandResult;
using nlohmann::json;
using quillaro::Result;

namespace {

constexpr std::string_view plugin_prefix = "plugin:";

// The page's own events are small (an announcement's text): a message that
// emits one is refused beyond this, before it is built, delivered or spoken.
constexpr std::size_t max_page_event_message_bytes = std::size_t{64} * 1024;

// Compares the full command name, because receive() asks before dispatch() has split it into group
// and name.
bool emits_page_event(std::string_view cmd) { return cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to"; }

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(detail);
}

// The JSON library's own description of an error, without its "[json.exception...] " tag.
std::string json_description(const json::exception& e) {
    // For example "[json.exception.type_error.302] type must be string, but is number" becomes
    // "type must be string, but is number". Text without the leading bracket or without "] " is
    // kept whole.
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
        const size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Arguments that are no object count as lacking the key. A key present with the value null is
// still found, so null here means absent only. The pointer leads into args and lasts no longer
// than it does.
const json* find_arg(const json& args, const std::string& key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

quillaro::Failure missing(const std::string& key, std::string_view cmd) {
    return quillaro::failure(invalid_args(key, cmd, "command " + std::string(cmd) + " missing required key " + key));
}

// The library reports a value of the wrong type by throwing; the catch turns that into a failure,
// so no exception leaves here for a bad argument.
template <typename T>
Result<T> required(const json& args, const std::string& key, std::string_view cmd) {
    const json* value = find_arg(args, key);
    if (!value) return missing(key, cmd);
    try {
        return value->get<T>();
    } catch (const json::exception& e) {
        return quillaro::failure(invalid_args(key, cmd, json_description(e)));
    }
}

// An unsigned integer no larger than `max`.
Result<uint64_t> required_id(const json& args, const std::string& key, std::string_view cmd, uint64_t max) {
    const json* value = find_arg(args, key);
    if (!value) return missing(key, cmd);
    if (!value->is_number()) {
        return quillaro::failure(
            invalid_args(key, cmd, std::string("type must be number, but is ") + value->type_name()));
    }
    // The parser stores a whole number without a sign as unsigned, so 7 passes, while -1 (signed)
    // and 7.0 (floating point) are refused. With the 32-bit limit used for handlers, 4294967295 is
    // the last value accepted.
    if (!value->is_number_unsigned() || value->get<uint64_t>() > max) {
        return quillaro::failure(invalid_args(key, cmd, "number " + value->dump() + " is out of range for an id"));
    }
    return value->get<uint64_t>();
}

// A missing or mistyped name keeps the failure from required(); the character check runs only on a
// name that was read.
Result<std::string> required_event_name(const json& args, std::string_view cmd) {
    auto name = required<std::string>(args, "event", cmd);
    if (name && !is_valid_event_name(*name)) {
        return quillaro::failure(
            invalid_args("event", cmd, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"));
    }
    return name;
}

// Collects the differences of all byte pairs before judging, so the time taken does not tell where
// the first mismatch lies. Only a difference in length ends it early.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The answer to a call whose message cannot be read in full.
std::string unreadable_call_text(const CallEnvelope& envelope) {
    std::string problem;
    // Nesting is tested first, since a message found too deep is reported as such whether or not
    // it was read to its end.
    if (envelope.too_deep) {
        problem = "nested deeper than " + std::to_string(quillaro::max_json_nesting) + " levels";
    } else if (!envelope.complete) {
        problem = "the message is not valid JSON";
    } else {
        problem = "the message names no command";
    }
    if (!envelope.cmd) return "invalid message: " + problem;
    // When the depth problem lies in a known argument, the text takes the same form as other
    // argument errors and names that key.
    if (!envelope.too_deep_arg.empty()) return invalid_args(envelope.too_deep_arg, *envelope.cmd, problem);
    return "invalid message for command `" + *envelope.cmd + "`: " + problem;
}

}  // namespace

Bridge::Bridge(std::string launch_key, std::shared_ptr<PageOutbox> page, std::shared_ptr<CommandRunner> runner,
               std::shared_ptr<UrlOpener> opener, std::shared_ptr<DocumentLauncher> documents)
    : launch_key_(std::move(launch_key)),
      page_(std::move(page)),
      runner_(std::move(runner)),
      opener_(std::move(opener)),
      documents_(std::move(documents)) {}

// Only logs. The first three checks in receive() stop after it without an answer; the later ones
// also reply, since by then both callback ids are known.
void Bridge::drop(const char* why) {
    // Never the message itself: it can carry the master password.
    warn("bridge dropped a page message (%s)", why);
}

void Bridge::receive(std::string_view message, const Caller& caller, ReplyRoute via) {
    // The page's JSON writer emits lone surrogates as escapes the JSON
    // library refuses; they stand for U+FFFD like any unreadable character.
    const std::string text = replace_lone_surrogates(message);
    const CallEnvelope envelope = read_call_envelope(text, quillaro::max_json_nesting);
    // The key comes first: until it matches, nothing else in the message is acted on or answered.
    if (!envelope.key || !same_key(*envelope.key, launch_key_)) return drop("no launch key");
    if (caller.window_label != main_window_label || !caller.on_ui_origin) return drop("not from the UI origin");
    if (!envelope.callback || !envelope.error) return drop("malformed call");
    const Answer to{*envelope.callback, *envelope.error, std::move(via)};

    // A call that cannot be read in full is still answered, so that the
    // page's promise settles and its screen does not stay busy.
    if (envelope.too_deep || !envelope.complete) {
        drop(envelope.too_deep ? "nested too deeply" : "not valid JSON");
        return reply(to, quillaro::failure(unreadable_call_text(envelope)));
    }
    if (!envelope.cmd) {
        drop("no command name");
        return reply(to, quillaro::failure(unreadable_call_text(envelope)));
    }
    // The size is that of the whole message, not of the payload alone: 65536 bytes still pass,
    // 65537 are refused.
    if (emits_page_event(*envelope.cmd) && text.size() > max_page_event_message_bytes) {
        drop("page event too large");
        return reply(to, quillaro::failure("invalid message for command `" + *envelope.cmd + "`: larger than " +
                                           std::to_string(max_page_event_message_bytes) + " bytes"));
    }

    // Within the nesting limit: safe to build as a value.
    json call = json::parse(text, nullptr, false);
    // Stands in when the call has no "args", so handlers then see an empty object and report their
    // own missing keys. It is static, so dispatch() can take it by reference without a new object
    // per call.
    static const json no_args = json::object();
    auto args = call.find("args");
    dispatch(*envelope.cmd, args == call.end() ? no_args : *args, to, caller);
}

// One of the two callbacks is used per result: the value goes to the first, the error text, as a
// JSON string, to the other.
void Bridge::reply(const Answer& to, const CommandResult& result) {
    if (result.ok()) {
        page_->answer(to.callback, result.value(), to.via);
    } else {
        page_->answer(to.error, json(result.error()), to.via);
    }
}

void Bridge::succeed(const Answer& to, const json& value) { page_->answer(to.callback, value, to.via); }

void Bridge::dispatch(const std::string& cmd, const json& args, const Answer& to, const Caller& caller) {
    if (cmd.starts_with(plugin_prefix)) {
        // Checked before the name is split or any argument is read, so a refused command learns
        // nothing about its arguments.
        if (!permission_allows(cmd, caller)) {
            return reply(to, quillaro::failure("Command " + cmd + " not allowed by ACL"));
        }
        const std::string_view rest = std::string_view(cmd).substr(plugin_prefix.size());
        // "plugin:event|listen" gives group "event" and name "listen". Without a bar, find()
        // yields npos and npos + 1 wraps to 0, so both parts are the whole rest; that matches no
        // branch and ends as "not found".
        const size_t bar = rest.find('|');
        return plugin_command(cmd, rest.substr(0, bar), rest.substr(bar + 1), args, to);
    }

    auto self = shared_from_this();
    // Holds the bridge and a copy of the answer route, so the result can arrive after dispatch()
    // has returned.
    auto done = [self, to](const CommandResult& result) { self->reply(to, result); };
    if (cmd == "rpc_start") {
        runner_->rpc_start(self, std::move(done));
    } else if (cmd == "rpc_call") {
        auto method = required<std::string>(args, "method", cmd);
        if (!method) return reply(to, quillaro::failure(method.error()));
        const json* params = find_arg(args, "params");
        // Absent params are passed on as null rather than refused.
        runner_->rpc_call(*std::move(method), params ? *params : json(nullptr), std::move(done));
    } else if (cmd == "open_document") {
        if (!permission_allows(cmd, caller)) {
            return reply(to, quillaro::failure("Command " + cmd + " not allowed by ACL"));
        }
        open_document(args, to);
    } else if (cmd == "choose_save_file") {
        if (!permission_allows(cmd, caller)) {
            return reply(to, quillaro::failure("Command " + cmd + " not allowed by ACL"));
        }
        choose_save_file(args, to);
    } else {
        reply(to, quillaro::failure("Command " + cmd + " not found"));
    }
}

void Bridge::plugin_command(const std::string& cmd, std::string_view group, std::string_view name, const json& args,
                            const Answer& to) {
    auto fail = [&](const std::string& text) { reply(to, quillaro::failure(text)); };

    if (group == "event" && name == "listen") {
        // Errors from here on carry the short name, such as "listen", not the full
        // "plugin:event|listen".
        auto event = required_event_name(args, name);
        if (!event) return fail(event.error());
        auto target = required<json::object_t>(args, "target", name);
        if (!target) return fail(target.error());
        // Limited to 32 bits because the id is narrowed to uint32_t below; a larger one would
        // otherwise be cut to a different handler.
        auto handler = required_id(args, "handler", name, std::numeric_limits<uint32_t>::max());
        if (!handler) return fail(handler.error());

        uint64_t id;
        {
            // The page-side record is queued under the lock, so an event emitted
            // after this listener exists always reaches the page after its record.
            std::lock_guard lock(listeners_mutex_);
            id = next_event_id_++;
            Listener listener{id, *event, json(*target), static_cast<uint32_t>(*handler)};
            // Must precede the push_back, which moves the listener's fields away.
            page_->add_listener(listener.event, id, listener.target, listener.handler);
            listeners_.push_back(std::move(listener));
        }
        // Called after the lock is released: the mutex is not recursive, so an emit() made from
        // within this call would otherwise block on it.
        runner_->page_listens(*event);
        return succeed(to, json(id));
    }
    if (group == "event" && name == "unlisten") {
        auto event = required_event_name(args, name);
        if (!event) return fail(event.error());
        auto event_id = required_id(args, "eventId", name, std::numeric_limits<uint64_t>::max());
        if (!event_id) return fail(event_id.error());
        {
            std::lock_guard lock(listeners_mutex_);
            // Id and event name must both match. An unknown pair removes nothing and is still
            // answered with null, so unlistening twice is harmless.
            std::erase_if(listeners_, [&](const Listener& l) { return l.id == *event_id && l.event == *event; });
        }
        return succeed(to, nullptr);
    }
    if (group == "event" && (name == "emit" || name == "emit_to")) {
        if (name == "emit_to" && !find_arg(args, "target")) return reply(to, missing("target", name));
        auto event = required_event_name(args, name);
        if (!event) return fail(event.error());
        const json* payload = find_arg(args, "payload");
        // A missing payload is sent as null. Both arms yield a temporary, which the reference
        // keeps alive to the end of the block.
        const json& value = payload ? *payload : json(nullptr);
        emit(*event, value);
        if (page_events_) page_events_(*event, value);
        return succeed(to, nullptr);
    }
    if (group == "opener" && name == "open_url") {
        auto url = required<std::string>(args, "url", name);
        if (!url) return fail(url.error());
        const std::string& text = *url;
        // A second check, on the address itself; dispatch() has only allowed the command.
        if (!opener_allows(text)) {
            return reply(to, quillaro::failure("Not allowed to open URL " + text));
        }
        if (auto opened = opener_->open(text); !opened) return reply(to, quillaro::failure(opened.error()));
        return succeed(to, nullptr);
    }
    // In the table but not served here: nothing to run.
    reply(to, quillaro::failure("Command " + cmd + " not found"));
}

// False means an invalid name only; an event nobody listens to still returns true. With listeners
// 1 and 3 on the name, one delivery goes out carrying both ids. The lock is held through
// deliver(), so a listener being added is either fully recorded or not addressed.
bool Bridge::emit(const std::string& name, const json& payload) {
    if (!is_valid_event_name(name)) return false;
    std::vector<uint64_t> ids;
    std::lock_guard lock(listeners_mutex_);
    for (const auto& l : listeners_) {
        if (l.event == name) ids.push_back(l.id);
    }
    if (!ids.empty()) page_->deliver(name, payload, ids);
    return true;
}

// The observer is stored without a lock and read while a page message is handled, so set it on the
// GUI thread or before messages arrive.
void Bridge::observe_page_events(PageEventObserver observer) { page_events_ = std::move(observer); }

// The id counter keeps running, so ids given to the old page are not handed out again to the new
// one.
void Bridge::forget_listeners() {
    std::lock_guard lock(listeners_mutex_);
    listeners_.clear();
}

}  // namespace host

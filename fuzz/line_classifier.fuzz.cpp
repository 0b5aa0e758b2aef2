// Engine output as the output reader sees it: bytes in chunks of any size, split
// into lines, each checked for UTF-8 and classified. Checks what must hold for
// every input besides not crashing: lines never contain "\n", a reply keeps the
// id it was matched by, and the lossy UTF-8 form is always valid UTF-8.
#include "line_protocol.hpp"
#include "messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace engine_link;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void look_at(std::string_view line) {
    check(line.find('\n') == std::string_view::npos);
    const std::string lossy = utf8_lossy(line);
    check(is_valid_utf8(lossy));
    (void)quote_path(line);
    if (!is_valid_utf8(line)) {
        check(lossy != line);
        return;  // the reader stops here: the output counts as ended
    }
    check(lossy == line);
    auto classified = classify_line(line);
    if (auto* event = std::get_if<EventLine>(&classified)) {
        check(is_valid_utf8(event->name));
        // What the bridge hands on must be writable as JSON.
        (void)event->payload.dump();
    } else if (auto* reply = std::get_if<ReplyLine>(&classified)) {
        check(reply->reply.is_object());
        const auto& id = reply->reply.at("id");
        check(id.is_number_integer() && !id.is_number_float());
        check(id.get<std::uint64_t>() == reply->id);
        // A request for any method text and the reply as params is one line.
        const std::string request = request_line(reply->id, std::string(line), reply->reply);
        check(request.find('\n') == request.size() - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read size, so lines cross chunk boundaries anywhere.
    const std::size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    LineSplitter splitter([](std::string_view line) {
        look_at(line);
        return true;
    });
    while (!rest.empty()) {
        const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        check(splitter.feed(rest.substr(0, n)));
        rest.remove_prefix(n);
    }
    check(splitter.finish());
    return 0;
}

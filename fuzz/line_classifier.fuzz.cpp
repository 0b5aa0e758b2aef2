// Engine output as the output reader sees it: bytes in chunks of any size, split
// into lines, each checked for UTF-8 and classified. Checks what must hold for
// every input besides not crashing: lines never contain "\n", the lossy UTF-8
// form is always valid UTF-8, the scanner classifies every line exactly as a
// parsed JSON tree does, and a request line is always one line.
#include "fuzz_check.hpp"
#include "line_protocol.hpp"
#include "messages.hpp"
#include "parsed_line.hpp"
#include "quillaro/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace engine_link;
using nlohmann::json;

namespace {

void look_at(std::string_view line) {
    check(line.find('\n') == std::string_view::npos);
    const std::string lossy = quillaro::utf8_lossy(line);
    check(quillaro::is_valid_utf8(lossy));
    (void)quote_path(line);
    if (!quillaro::is_valid_utf8(line)) {
        check(lossy != line);
        return;  // the reader stops here: the output counts as ended
    }
    check(lossy == line);
    const auto classified = classify_line(line);
    // The same to the letter, the type of every number included (what the
    // bridge hands on is thereby writable as JSON, too).
    check(testing::describe(classified) == testing::describe(testing::classify_parsed(line)));
    if (auto* reply = std::get_if<ReplyLine>(&classified)) {
        // A request for any method text and the result as params is one line.
        const std::string request = request_line(reply->id, std::string(line), reply->result);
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

// Request URIs and paths on the UI origin over a small store like the UI's
// build output. Every path gets a complete answer: 200 with a body from the
// store (the shell as a fallback) and a content type, never anything else; the
// same target also goes through the URI splitter, and the input as a Brotli
// stream through the decoder.
#include "fuzz_check.hpp"
#include "ui_origin.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace host;

namespace {

struct Fixture {
    std::vector<std::pair<std::string, std::string>> files{
        {"/ICON.ICO", std::string("\0\0\1\0", 4)},
        {"/_app/env.js", "export const env={}"},
        {"/_app/immutable/chunks/Ab-1.js", "export{}"},
        {"/_app/version.json", "{\"version\":\"1\"}"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/favicon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest"},
        {"/index.html", "<!doctype html><title>Quillaro</title>"},
        {"/notes", std::string("GIF89a", 6)},
        {"/tuka-logo.svg", "<svg/>"},
        {"/\xC3\xA4.css", "a{}"},
    };
    std::vector<std::vector<unsigned char>> data;
    std::vector<StoreEntry> entries;

    Fixture() {
        std::sort(files.begin(), files.end());
        for (auto& [key, body] : files) {
            std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
            size_t n = out.size();
            check(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                        reinterpret_cast<const uint8_t*>(body.data()), &n, out.data()));
            out.resize(n);
            data.push_back(std::move(out));
        }
        for (size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, data[i]});
    }
};

bool is_stored_body(const Fixture& f, const std::string& body) {
    return std::any_of(f.files.begin(), f.files.end(), [&](const auto& file) { return file.second == body; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const OriginResponse response = resolve_ui_request(input, fixture.entries);
    check(response.status == 200);
    check(!response.content_type.empty());
    check(is_stored_body(fixture, response.body));

    const std::string decoded = percent_decode_lossy(input);
    check(decoded.size() <= input.size() * 3);

    std::string uri = "quillaro://app";
    uri.append(input);
    if (auto target = split_origin_uri(uri)) {
        check(target->path.find_first_of("?#") == std::string::npos);
        const OriginResponse again = resolve_ui_request(target->path, fixture.entries);
        check(again.status == 200);
    }
    (void)is_ui_origin_uri(input);

    (void)brotli_decompress(std::span<const unsigned char>(data, size));
    return 0;
}

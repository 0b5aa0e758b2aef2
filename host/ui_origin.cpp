/*
 * Turns a request URI into a complete response from the UI file store and keeps no state between
 * calls. A URI is first cut into host and path; the path is then decoded and tried as several
 * store keys in turn. The entry found is unpacked, and its content type comes from its key or,
 * failing that, from the unpacked bytes. A missing entry or a broken stream becomes a 500 answer
 * with a text.
 */
#include "ui_origin.hpp"

#include "quillaro/hex.hpp"
#include "quillaro/utf8.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace host {

namespace {

// lower_bound gives the first entry not below the key, so the equality test tells a hit from a
// mere neighbour. It relies on the store's byte order: in an unsorted store, existing files could
// be missed.
const StoreEntry* find(FileStore store, std::string_view key) {
    auto it = std::lower_bound(store.begin(), store.end(), key,
                               [](const StoreEntry& e, std::string_view k) { return e.key < k; });
    if (it != store.end() && it->key == key) return &*it;
    return nullptr;
}

bool starts_with_bytes(std::string_view body, std::string_view sig, size_t offset = 0) {
    return body.size() >= offset + sig.size() && body.substr(offset, sig.size()) == sig;
}

// The sv suffix keeps the NUL bytes inside a signature; as a plain C string, "\x00\x01\x00\x00"
// would be empty and match every body. Bytes that match no signature count as HTML.
std::string sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    // RIFF is a container for other formats too, so the form type after the four size bytes
    // decides.
    if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
    if (starts_with_bytes(b, "BM"sv)) return "image/bmp";
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
    if (starts_with_bytes(b, "%PDF-"sv)) return "application/pdf";
    if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(b, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
    if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with_bytes(b, "\x1F\x8B"sv)) return "application/gzip";
    if (starts_with_bytes(b, "\0asm"sv)) return "application/wasm";
    if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
    if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
    if (starts_with_bytes(b, "ftyp"sv, 4)) return "video/mp4";
    return "text/html";
}

OriginResponse server_error(std::string text) { return {500, "text/plain", std::move(text)}; }

}  // namespace

std::optional<OriginTarget> split_origin_uri(std::string_view uri) {
    const std::string prefix = std::string(ui_scheme) + "://";
    if (uri.size() < prefix.size()) return std::nullopt;
    // The scheme matches in either letter case, since prefix is lower case and only ASCII capitals
    // are folded.
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    OriginTarget target;
    target.host = std::string(rest.substr(0, slash));
    target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    return target;
}

bool is_ui_origin_uri(std::string_view uri) {
    auto target = split_origin_uri(uri);
    return target && target->host == ui_host;
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, "A"; an incomplete or
        // non-hex escape such as "%4" or "%zz" stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int h = quillaro::hex_digit(text[i + 1]);
            const int l = quillaro::hex_digit(text[i + 2]);
            if (h >= 0 && l >= 0) {
                bytes += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // Repaired only once all bytes are together, because one character can span several escapes:
    // "%C3%A9" is a single "é".
    return quillaro::utf8_lossy(bytes);
}

std::string content_type_for(std::string_view key, std::string_view body) {
    const size_t slash = key.rfind('/');
    // Only the last path component is searched for a dot, so "/v1.2/readme" has no extension and
    // is judged by its bytes.
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos) {
        for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table{{
        {"html", "text/html"},
        {"js", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/vnd.microsoft.icon"},
    }};
    for (const auto& [e, type] : table) {
        if (ext == e) return std::string(type);
    }
    return sniff(body);
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    size_t available_in = data.size();
    const uint8_t* next_in = data.data();
    std::array<uint8_t, 16384> buffer;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Input that breaks off early also ends the loop, with a result that asks for more input and
    // is refused below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is what the decoder left free: with 12768 of 16384 left, 3616 bytes are
        // appended.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A valid stream ends exactly at the end of the stored bytes.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

OriginResponse resolve_ui_request(std::string_view path, FileStore store) {
    // "/" ends up as "/index.html". "/a/" becomes "/a" and is tried as "/a", "/a.html" and
    // "/a/index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    const std::string key = "/" + decoded;

    const StoreEntry* entry = find(store, key);
    if (!entry) entry = find(store, key + ".html");
    if (!entry) entry = find(store, key + "/index.html");
    // An unknown path thus gets the start page with status 200, not a 404.
    if (!entry) entry = find(store, "/index.html");
    if (!entry) return server_error("The UI file store has no entry for " + key + " and no /index.html");

    auto body = brotli_decompress(entry->data);
    if (!body) return server_error("The stored file " + std::string(entry->key) + " cannot be decompressed");
    // Typed by the key found, not the path requested: "/a" served from "/a.html" is text/html.
    std::string type = content_type_for(entry->key, *body);
    return {200, std::move(type), std::move(*body)};
}

}  // namespace host

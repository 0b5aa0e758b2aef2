#pragma once

#include "ui_store.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The UI origin: quillaro://app/
inline constexpr std::string_view ui_scheme = "quillaro";
inline constexpr std::string_view ui_host = "app";
inline constexpr std::string_view ui_root_uri = "quillaro://app/";

struct OriginResponse {
    int status;
    std::string content_type;
    std::string body;
};

// The host and path parts of a quillaro: URI, path still percent-encoded;
// query and fragment dropped. Nullopt when the URI is not of that scheme.
struct OriginTarget {
    std::string host;
    std::string path;
};
std::optional<OriginTarget> split_origin_uri(std::string_view uri);

// True when the URI is a page of the UI origin.
bool is_ui_origin_uri(std::string_view uri);

// Answers one request path over the store; no side effects.
OriginResponse resolve_ui_request(std::string_view path, FileStore store);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The content type for a served file (by extension, else by its leading bytes).
std::string content_type_for(std::string_view key, std::string_view body);

// Decompresses one Brotli stream in full; nullopt when it is not valid.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace host

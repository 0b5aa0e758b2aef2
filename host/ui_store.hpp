#pragma once

#include <span>
#include <string_view>

namespace host {

// One file of the UI file store: its path key ("/index.html") and its bytes
// as one Brotli stream.
struct StoreEntry {
    std::string_view key;
    std::span<const unsigned char> data;
};

// A read-only table sorted by key (byte order).
using FileStore = std::span<const StoreEntry>;

// The store compiled into the executable (generated at build time).
FileStore ui_store();

}  // namespace host

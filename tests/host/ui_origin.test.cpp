/*
 * Checks how a requested path turns into a status, a content type and a body. Most cases run
 * against small in-memory stores whose files are Brotli-compressed first, so that resolving has to
 * decompress them again. One parameterised test walks a table of paths over a shared store, while
 * separate tests build their own stores to provoke server errors. The percent decoder, the
 * decompressor and the URI splitter are also called directly. The last test runs the resolver over
 * the store that the program itself provides.
 */
#include "ui_origin.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using host::FileStore;
using host::StoreEntry;

// The size variable goes in as the buffer's capacity and comes back as the number of bytes
// written, so the final resize drops the unused tail. The check is an EXPECT because gtest's
// ASSERT macros need a function returning void.
std::vector<unsigned char> compress(const std::string& data) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The explicit length of 8 covers the PNG signature. The same bytes are stored as /favicon.png and
// /blob.bin, so the type is tested both with a telling extension and without one.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-png";

// A small store like the UI's build output, kept sorted as the generator does.
class Store {
public:
    // Pairs sort by key first, in byte order: /ICON.ICO comes before /_app/env.js, which comes
    // before /blob.bin. With corrupt_shell set, only /index.html gets bytes that are no Brotli
    // stream; the other entries stay readable.
    explicit Store(std::vector<std::pair<std::string, std::string>> files, bool corrupt_shell = false) {
        std::sort(files.begin(), files.end());
        for (auto& [key, body] : files) {
            keys_.push_back(key);
            data_.push_back(corrupt_shell && key == "/index.html"
                                ? std::vector<unsigned char>{0xde, 0xad, 0xbe, 0xef, 0x00}
                                : compress(body));
        }
        // Entries are made in a second pass, once both vectors have stopped growing. Should an
        // entry refer to its key and bytes instead of copying them, a later reallocation would
        // leave it dangling.
        for (size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
    }
    FileStore view() const { return entries_; }

private:
    std::vector<std::string> keys_;
    std::vector<std::vector<unsigned char>> data_;
    std::vector<StoreEntry> entries_;
};

const Store& ui_fixture() {
    // Built on the first call and kept until the program ends, so views of it stay usable in every
    // test. The icon's body needs its explicit length of 4, since its first byte is zero and would
    // otherwise end the string at once.
    static const Store store({
        {"/index.html", "<!doctype html><title>Quillaro</title>"},
        {"/tuka-logo.svg", "<svg/>"},
        {"/favicon.png", png_bytes},
        {"/_app/env.js", "export const env={}"},
        {"/_app/version.json", "{\"version\":\"1\"}"},
        {"/_app/immutable/chunks/Ab-1.js", "export{}"},
        {"/_app/immutable/assets/0.css", "body{}"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/blob.bin", png_bytes},
        {"/notes.txt", "plain words"},
        {"/ICON.ICO", std::string("\0\0\1\0", 4)},
    });
    return store;
}

struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body_of;  // the stored key whose body is served
};

// Names each case by its path in test listings.
void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class ResolveTest : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveTest, ServesTheExpectedFile) {
    const Case& c = GetParam();
    const auto answer = host::resolve_ui_request(c.path, ui_fixture().view());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.type);
    // The expected body is obtained by resolving the stored key, so the table holds no file
    // contents. For /dashboard this shows that it yields the same body as /index.html.
    const auto expected = host::resolve_ui_request(c.body_of, ui_fixture().view());
    EXPECT_EQ(answer.body, expected.body);
}

// A path that matches no file gets the shell with status 200, not a 404. The type follows the file
// served, not the path asked for: the missing chunk ends in .js yet is answered as text/html.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveTest,
    ::testing::Values(
        Case{"/", 200, "text/html", "/index.html"}, Case{"", 200, "text/html", "/index.html"},
        Case{"/dashboard", 200, "text/html", "/index.html"}, Case{"/accounts", 200, "text/html", "/index.html"},
        Case{"/index", 200, "text/html", "/index.html"}, Case{"/docs", 200, "text/html", "/docs/index.html"},
        Case{"/docs/", 200, "text/html", "/docs/index.html"},
        Case{"/_app/version.json/", 200, "application/json", "/_app/version.json"},
        Case{"/tuka%2Dlogo.svg", 200, "image/svg+xml", "/tuka-logo.svg"},
        Case{"/tuka%2dlogo.svg", 200, "image/svg+xml", "/tuka-logo.svg"},
        Case{"/_app/immutable/chunks/Missing.js", 200, "text/html", "/index.html"},
        Case{"/_app/immutable/chunks/Ab-1.js", 200, "text/javascript", "/_app/immutable/chunks/Ab-1.js"},
        Case{"/_app/env.js", 200, "text/javascript", "/_app/env.js"},
        Case{"/_app/immutable/assets/0.css", 200, "text/css", "/_app/immutable/assets/0.css"},
        Case{"/favicon.png", 200, "image/png", "/favicon.png"},
        Case{"/ICON.ICO", 200, "image/vnd.microsoft.icon", "/ICON.ICO"},
        Case{"/Index.html", 200, "text/html", "/index.html"},  // keys are case-sensitive
        Case{"/blob.bin", 200, "image/png", "/blob.bin"},      // sniffed
        Case{"/notes.txt", 200, "text/html", "/notes.txt"},    // no signature
        Case{"/%FF%FE.js", 200, "text/html", "/index.html"}, Case{"/%2", 200, "text/html", "/index.html"}));

TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(host::percent_decode_lossy("a%2Db"), "a-b");
    // Two escapes form one character here, so UTF-8 validity has to be judged on the decoded bytes
    // together, not escape by escape.
    EXPECT_EQ(host::percent_decode_lossy("%C3%A4"), "\xC3\xA4");
    EXPECT_EQ(host::percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
    // A truncated sequence is one replacement; the byte after it stays.
    EXPECT_EQ(host::percent_decode_lossy("%E2%82x"), "\xEF\xBF\xBDx");
    // A surrogate encoded in UTF-8 is not valid: one replacement per maximal subpart.
    EXPECT_EQ(host::percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // An escape without two hex digits is kept as it stands, including a lone percent sign at the
    // end, so all four characters survive.
    EXPECT_EQ(host::percent_decode_lossy("%zz%"), "%zz%");
}

TEST(Resolve, NoShellIsAServerError) {
    // Without /index.html there is nothing to fall back on for an unknown path.
    const Store store({{std::string("/app.js"), std::string("x")}});
    const auto answer = host::resolve_ui_request("/missing", store.view());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_FALSE(answer.body.empty());
    // A stored file is still served.
    EXPECT_EQ(host::resolve_ui_request("/app.js", store.view()).status, 200);
}

TEST(Resolve, CorruptEntryIsAServerError) {
    const Store store({{"/index.html", "<p>shell</p>"}, {"/a.js", "x"}}, /*corrupt_shell=*/true);
    const auto answer = host::resolve_ui_request("/dashboard", store.view());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain");
    // The message names the stored file that failed to decompress, not the requested /dashboard.
    EXPECT_NE(answer.body.find("/index.html"), std::string::npos);
}

TEST(Resolve, TruncatedStreamIsRejected) {
    auto data = compress(std::string(5000, 'q') + "tail");
    // Half of the stream can't reach its end marker, so the decoder must report failure and not
    // hand back the part it could decode.
    data.resize(data.size() / 2);
    EXPECT_FALSE(host::brotli_decompress(data).has_value());
}

TEST(OriginUri, SplitsHostAndPathWithoutQueryOrFragment) {
    auto t = host::split_origin_uri("quillaro://app/dashboard?x=1#top");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "app");
    EXPECT_EQ(t->path, "/dashboard");
    t = host::split_origin_uri("quillaro://app");
    ASSERT_TRUE(t);
    // A URI with no path at all is given the root path.
    EXPECT_EQ(t->path, "/");
    EXPECT_TRUE(host::is_ui_origin_uri("quillaro://app/"));
    EXPECT_FALSE(host::is_ui_origin_uri("quillaro://other/"));
    // The host must match as a whole; a prefix test would accept this one, because it begins with
    // "app".
    EXPECT_FALSE(host::is_ui_origin_uri("quillaro://app.evil/"));
    EXPECT_FALSE(host::is_ui_origin_uri("https://app/"));
}

TEST(CompiledStore, SortedCompleteAndServedWithScriptTypes) {
    const FileStore store = host::ui_store();
    ASSERT_FALSE(store.empty());
    EXPECT_TRUE(std::is_sorted(store.begin(), store.end(),
                               [](const StoreEntry& a, const StoreEntry& b) { return a.key < b.key; }));
    bool has_shell = false;
    for (const auto& entry : store) {
        has_shell |= entry.key == "/index.html";
        // A key that was not found would still get status 200 through the shell. For scripts the
        // type check below exposes that, since the shell is text/html.
        const auto answer = host::resolve_ui_request(entry.key, store);
        ASSERT_EQ(answer.status, 200) << entry.key;
        if (entry.key.ends_with(".js")) {
            EXPECT_EQ(answer.content_type, "text/javascript") << entry.key;
        }
    }
    EXPECT_TRUE(has_shell);
}

}  // namespace

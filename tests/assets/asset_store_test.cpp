#include "asset_store.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

using orvane::assets::Entry;
using orvane::assets::Store;

namespace {

std::string brotli(std::string_view data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small interface build: the entry document, a hashed script and style
// sheet, fonts and images named as the build names them.
class Fixture {
public:
    Fixture() {
        add("/index.html", "<!doctype html><title>Orvane</title>");
        add("/assets/index-B7f3kQ9a.js", "export const x = 1;");
        add("/assets/index-Cx81Lm2p.css", "body{margin:0}");
        add("/assets/KaTeX_Main-Regular-B22Nviop.woff2", std::string("wOF2\0\1\0\0", 8));
        add("/assets/KaTeX_Main-Regular-Dr94JaBh.woff", std::string("wOFF\0\1\0\0", 8));
        add("/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", std::string("\0\1\0\0\0\x10", 6));
        add("/favicon.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
        add("/favicon.ico", std::string("\0\0\1\0", 4));
        add("/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        add("/about.html", "<p>about</p>");
        add("/docs/index.html", "<p>docs</p>");
        add("/caf\xC3\xA9.txt", "menu");
        for (auto& [path, packed] : data_) entries_.push_back({path, packed});
    }
    Store store() const { return Store(entries_); }

private:
    void add(std::string path, std::string_view content) {
        data_.emplace_back(std::move(path), brotli(content));
    }
    std::vector<std::pair<std::string, std::string>> data_;
    std::vector<Entry> entries_;
};

}  // namespace

TEST(AssetStore, ResolvesRequestsWithTheFallbacksAndTypes) {
    const Fixture fixture;
    const Store store = fixture.store();
    struct Case {
        std::string request, key, type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/models", "/index.html", "text/html"},  // the document's own routes
        {"/settings/general/", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about/", "/about.html", "text/html"},  // one trailing "/" dropped
        {"/docs", "/docs/index.html", "text/html"},
        {"/assets/index-B7f3kQ9a.js", "/assets/index-B7f3kQ9a.js", "text/javascript"},
        {"/assets/index-Cx81Lm2p.css", "/assets/index-Cx81Lm2p.css", "text/css"},
        {"/assets/KaTeX_Main-Regular-B22Nviop.woff2", "/assets/KaTeX_Main-Regular-B22Nviop.woff2",
         "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-Dr94JaBh.woff", "/assets/KaTeX_Main-Regular-Dr94JaBh.woff",
         "application/font-woff"},
        {"/assets/KaTeX_Main-Regular-ypZvNtVU.ttf", "/assets/KaTeX_Main-Regular-ypZvNtVU.ttf",
         "application/font-sfnt"},
        {"/favicon.png", "/favicon.png", "image/png"},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"/icon.svg", "/icon.svg", "image/svg+xml"},
        {"/assets%2Findex-B7f3kQ9a.js", "/assets/index-B7f3kQ9a.js", "text/javascript"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        // Nothing outside the table is reachable, however the path is spelt.
        {"%2e%2e", "/index.html", "text/html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        // Bad percent sequences: kept as they are or replaced, never a failure.
        {"/%zz", "/index.html", "text/html"},
        {"/%", "/index.html", "text/html"},
        {"/caf%E9.txt", "/index.html", "text/html"},
        {"/%00", "/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request \"" + c.request + "\"");
        const auto asset = store.serve(c.request);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->path, c.key);
        EXPECT_EQ(asset->mime_type, c.type);
    }
}

TEST(AssetStore, ServesTheDecompressedBytes) {
    const Fixture fixture;
    const auto asset = fixture.store().serve("/assets/KaTeX_Main-Regular-B22Nviop.woff2");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, std::string("wOF2\0\1\0\0", 8));
}

TEST(AssetStore, AnswersNotFoundWithoutAnEntryDocumentOrForACorruptEntry) {
    const std::string packed = brotli("x");
    const Entry only_script[] = {{"/assets/a.js", packed}};
    EXPECT_FALSE(Store(only_script).serve("/models"));
    EXPECT_TRUE(Store(only_script).serve("/assets/a.js"));

    const Entry corrupt[] = {{"/index.html", "\xff\xff\xff not brotli"}};
    EXPECT_FALSE(Store(corrupt).serve("/"));
}

TEST(PercentDecoding, ReplacesWhatIsNotUtf8AndKeepsBadEscapes) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"%41%62c", "Abc"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"a%2", "a%2"},
        {"%C3%A9", "\xC3\xA9"},
        {"%E9", r},
        {"%F0%9F", r},                  // cut short: one replacement
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%ED%A0%80", r + r + r},       // a surrogate is not UTF-8
        {"%C0%AF", r + r},              // nor an overlong form
        {"%F4%90%80%80", r + r + r + r},  // nor past U+10FFFF
        {"x%FFy", "x" + r + "y"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(orvane::assets::percent_decode_lossy(in), out);
    }
}

TEST(ContentType, RecognisesBinaryFormatsByContentAndTheRestByExtension) {
    using orvane::assets::content_type;
    EXPECT_EQ(content_type("/logo.bin", "\x89PNG\r\n\x1a\n"), "image/png");
    EXPECT_EQ(content_type("/a.woff2", "not a font"), "application/font-woff");
    EXPECT_EQ(content_type("/font", std::string("\0\1\0\0", 4)), "application/font-sfnt");
    EXPECT_EQ(content_type("/font", "OTTO"), "application/font-sfnt");
    EXPECT_EQ(content_type("/x/INDEX.HTML", "<p>"), "text/html");
    EXPECT_EQ(content_type("/m.mjs", ""), "text/javascript");
    EXPECT_EQ(content_type("/dir.js/file", ""), "application/octet-stream");
    EXPECT_EQ(content_type("/unknown", "abc"), "application/octet-stream");
}

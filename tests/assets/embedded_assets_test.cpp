// The table built into the program, decoded by the Brotli decoder the
// platform's build links: on Windows one compiled from fetched sources, so a
// decoder that does not decode shows here.
#include "asset_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

using orvane::assets::Entry;
using orvane::assets::Store;

TEST(EmbeddedAssets, HoldTheEntryDocumentAndEverythingItLoads) {
    const Store store(orvane::assets::embedded());
    const auto index = store.serve("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->path, "/index.html");
    EXPECT_EQ(index->mime_type, "text/html");
    std::string start = index->bytes.substr(0, 14);
    std::ranges::transform(start, start.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(start, "<!doctype html");

    const std::regex reference(R"re((?:src|href)="(/assets/[^"]+)")re");
    int references = 0;
    for (std::sregex_iterator it(index->bytes.begin(), index->bytes.end(), reference), end;
         it != end; ++it) {
        const std::string path = (*it)[1];
        SCOPED_TRACE(path);
        ++references;
        EXPECT_TRUE(store.contains(path));
        const auto asset = store.serve(path);
        ASSERT_TRUE(asset);
        if (path.ends_with(".js")) {
            EXPECT_EQ(asset->mime_type, "text/javascript");
        } else if (path.ends_with(".css")) {
            EXPECT_EQ(asset->mime_type, "text/css");
        }
    }
    EXPECT_GE(references, 1) << "the entry document loads no script from /assets/";

    for (const Entry& e : orvane::assets::embedded()) {
        SCOPED_TRACE(std::string(e.path));
        EXPECT_TRUE(orvane::assets::brotli_decompress(e.brotli));
    }
}

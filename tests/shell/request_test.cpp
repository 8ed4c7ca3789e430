/*
 * Checks which addresses answer_request accepts as the app's own, what path it hands to the asset
 * lookup for them, and how a default Config spells its two origins.
 */
#include <gtest/gtest.h>

#include "shell.hpp"

using namespace orvane::shell;

TEST(AnswerRequest, HandsTheEncodedPathOfAnAppAddressToTheAssetLookup) {
    std::vector<std::string> asked;
    const auto serve = [&](std::string_view path) {
        asked.emplace_back(path);
        return SchemeResponse{200, "text/html", "doc"};
    };
    const std::string origin = "http://orvane.localhost";
    // Scheme and host match in any case, the query and fragment are cut off, and %20 stays
    // encoded. An address without a path gives "" and not "/".
    const std::pair<std::string, const char*> cases[] = {
        {"http://orvane.localhost/", "/"},
        {"http://orvane.localhost", ""},
        {"HTTP://Orvane.LocalHost/models", "/models"},
        {"http://orvane.localhost/assets/index-1a.js?v=2#x", "/assets/index-1a.js"},
        {"http://orvane.localhost/a%20b/", "/a%20b/"},
        {"http://orvane.localhost#top", ""},
    };
    for (const auto& [url, path] : cases) {
        SCOPED_TRACE(url);
        asked.clear();
        EXPECT_EQ(answer_request(url, origin, serve).body, "doc");
        // Must stop here on failure, since the next line reads the first element.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], path);
    }

    // Another host, a port, user information or another scheme never reach
    // the store.
    for (const char* url : {"http://orvane.localhost.example.com/", "http://orvane.localhost:8080/",
                            "http://x@orvane.localhost/", "https://orvane.localhost/",
                            "http://localhost/", ""}) {
        SCOPED_TRACE(url);
        asked.clear();
        const SchemeResponse answer = answer_request(url, origin, serve);
        EXPECT_TRUE(asked.empty());
        // The lookup answers 200, so a 404 can only come from answer_request itself.
        EXPECT_EQ(answer.status, 404);
    }
}

TEST(AnswerRequest, OriginsOfTheCustomSchemeAndItsHttpForm) {
    Config config;
    EXPECT_EQ(origin(config), "orvane://localhost");
    EXPECT_EQ(http_origin(config), "http://orvane.localhost");
}

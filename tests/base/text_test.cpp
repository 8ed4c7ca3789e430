#include <gtest/gtest.h>

#include "base/text.hpp"

namespace orvane {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Text, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain.gguf", "plain.gguf"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad\xFF.gguf", "bad" FFFD ".gguf"},
        {"cut\xC3", "cut" FFFD},
        {"\xE2\x82.", FFFD "."},                    // truncated three-byte sequence
        {"\xC0\xAF", FFFD FFFD},                    // overlong form
        {"\xED\xA0\x80", FFFD FFFD FFFD},           // encoded surrogate
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
        {"\xF0\x9F\x98", FFFD},                     // truncated four-byte sequence
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
    // "Ä" and "İ" in UTF-8: a locale-aware lowering would rewrite their bytes.
    EXPECT_EQ(ascii_lower("Model.GGUF \xC3\x84 \xC4\xB0 [Z@]"), "model.gguf \xC3\x84 \xC4\xB0 [z@]");
    EXPECT_TRUE(ascii_iequals("HTTP/1.1", "http/1.1"));
    EXPECT_TRUE(ascii_iequals("", ""));
    EXPECT_FALSE(ascii_iequals(".gguf", ".ggu"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // one bit apart, as 'A' and 'a' are
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

}  // namespace
}  // namespace orvane

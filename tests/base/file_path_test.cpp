#include "base/file_path.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Names beyond ASCII, in and out of the basic plane, go to a path and come
// back as the same UTF-8.
TEST(FilePath, UnicodeNamesTravelBothWays) {
    for (const char* name : {"notes.txt", "Dokumente f\xC3\xBCr \xC3\x85ngstr\xC3\xB6m",
                             "\xE6\x97\xA5\xE8\xA8\x98", "\xF0\x9F\x93\x9A shelf"}) {
        EXPECT_EQ(path_text(path_from(name)), name);
    }
}

#ifdef _WIN32
// A name may hold a UTF-16 unit that pairs with none: it is shown as U+FFFD
// rather than thrown at whatever listed it.
TEST(FilePath, AnUnpairedSurrogateBecomesAReplacementCharacter) {
    EXPECT_EQ(path_text(std::filesystem::path(std::wstring{L'a', wchar_t(0xD800), L'b'})),
              "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(path_text(std::filesystem::path(std::wstring{wchar_t(0xDC00)})), "\xEF\xBF\xBD");
    EXPECT_EQ(path_text(std::filesystem::path(std::wstring{wchar_t(0xD83D), wchar_t(0xDCDA)})),
              "\xF0\x9F\x93\x9A");
}
#else
// Linux names are bytes: one that is not UTF-8 is kept as it is.
TEST(FilePath, LinuxNamesAreTheirOwnBytes) {
    EXPECT_EQ(path_text(path_from("caf\xE9")), "caf\xE9");
}
#endif

}  // namespace
}  // namespace orvane

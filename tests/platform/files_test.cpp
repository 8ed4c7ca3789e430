/*
 * Checks the platform layer's path and file calls against a second source: literal strings for
 * joined paths, and std::filesystem or the system's own error text for what is read from disk.
 * Tests that touch the disk build their tree in a TempDir of their own, call the platform function
 * on it and compare the result. Names are written as UTF-8 text and pass through native_path where
 * they hold bytes beyond ASCII. What depends on the platform is chosen at compile time, while
 * cases that need symbolic links are decided at run time by can_link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <shlobj.h>
#endif

#include "platform/platform.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::platform {
namespace {

using test::native_path;
using test::TempDir;
namespace fs = std::filesystem;

TEST(JoinPath, AddsOneSeparatorAndNeverDoublesOne) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"C:\\Users\\ada", ".orvane", "C:\\Users\\ada\\.orvane"},
        {"C:\\Users\\ada\\", ".orvane", "C:\\Users\\ada\\.orvane"},
        {"C:\\Users\\ada\\", "\\.orvane", "C:\\Users\\ada\\.orvane"},
        // Either slash is a separator already present.
        {"C:/Users/ada/", ".orvane", "C:/Users/ada/.orvane"},
        {"C:\\Users\\ada", "/.orvane", "C:\\Users\\ada/.orvane"},
        {"C:\\", ".orvane", "C:\\.orvane"},
        {"..", "orvane-cli", "..\\orvane-cli"},
        {"", "orvane", "orvane"},
    };
#else
    // An empty base gives the name alone: a separator put in front would turn the relative
    // "orvane" into a path from the root. Where both sides bring a separator one is dropped, so
    // "/home/ada/" and "/.orvane" give "/home/ada/.orvane".
    const Case cases[] = {
        {"/home/ada", ".orvane", "/home/ada/.orvane"},
        {"/home/ada/", ".orvane", "/home/ada/.orvane"},
        {"/home/ada/", "/.orvane", "/home/ada/.orvane"},
        {"/", ".orvane", "/.orvane"},
        {"..", "orvane-cli", "../orvane-cli"},
        {"", "orvane", "orvane"},
    };
#endif
    for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.name), c.joined);
}

TEST(ExecutableFileName, IsHowThePlatformSpellsAProgram) {
#ifdef _WIN32
    EXPECT_EQ(executable_file_name("orvane"), "orvane.exe");
#else
    EXPECT_EQ(executable_file_name("orvane"), "orvane");
#endif
}

TEST(LocalApplicationDataFolder, IsWhereTheSystemKeepsProgramsData) {
#ifdef _WIN32
    // The known folder, asked through the older door.
    wchar_t expected[MAX_PATH];
    // ASSERT rather than EXPECT, because the buffer holds no usable text if the call fails and the
    // comparisons below would read it.
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, expected)));
    EXPECT_EQ(local_application_data_folder(), test::narrow(expected));
    // Not taken from the environment, unlike the home folder.
    test::ScopedEnv profile("USERPROFILE", "D:\\elsewhere");
    EXPECT_EQ(local_application_data_folder(), test::narrow(expected));
#else
    struct Case {
        // Unset and set to empty are different inputs that must end in the same fallback under
        // HOME, so the table needs an optional and not just a string.
        std::optional<std::string> xdg_data_home;
        const char* folder;
    };
    const Case cases[] = {
        {"/data/ada", "/data/ada"},
        {std::nullopt, "/home/ada/.local/share"},
        {"", "/home/ada/.local/share"},
        {"relative/data", "/home/ada/.local/share"},  // ignored, as XDG says
    };
    // With this one unset and HOME fixed, the fallback can only be "/home/ada/.local/share" if it
    // was built from HOME.
    test::ScopedEnv profile("USERPROFILE", std::nullopt);
    test::ScopedEnv home("HOME", "/home/ada");
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so no case sees the value of the case before it.
        test::ScopedEnv data("XDG_DATA_HOME", c.xdg_data_home);
        EXPECT_EQ(local_application_data_folder(), c.folder) << c.xdg_data_home.value_or("(unset)");
    }
#endif
}

// Links are made where the system lets this user make them; Windows asks for
// a privilege most accounts lack, and then the cases with links are skipped.
bool can_link(const fs::path& folder) {
    // The target need not exist, since a link only stores a path. The error_code overload turns a
    // refusal into false where the plain one would throw. The probe link is removed again because
    // ListFolder counts the entries of the same folder afterwards.
    std::error_code error;
    fs::create_symlink(folder / "probe-target", folder / "probe-link", error);
    if (error) return false;
    fs::remove(folder / "probe-link");
    return true;
}

TEST(FileInfo, TellsFilesFromFoldersWithTheirSize) {
    TempDir dir;
    // More than 32 bits can hold: a size cut to 32 bits would come back as 5,000,000,000 -
    // 4,294,967,296 = 705,032,704 and fail the check below.
    test::make_sparse_file(dir.path() / "model.gguf", 5'000'000'000);
    auto file = file_info(dir / "model.gguf");
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_TRUE(file.value().is_regular_file);
    EXPECT_FALSE(file.value().is_folder);
    EXPECT_EQ(file.value().size, 5'000'000'000u);
    EXPECT_TRUE(file_info(dir.path().string()).value().is_folder);
    EXPECT_FALSE(file_info(dir.path().string()).value().is_regular_file);

    // A missing path is an error and not an info with both flags false, so callers have to test
    // ok() before value().
    auto missing = file_info(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, test::system_text(test::error_code::missing));
}

TEST(FileInfo, FollowsLinksAndTreatsBrokenOnesAsMissing) {
    TempDir dir;
    if (!can_link(dir.path())) GTEST_SKIP() << "no symbolic links here";
    test::make_sparse_file(dir.path() / "model.gguf", 5'000'000'000);
    fs::create_symlink(dir.path() / "model.gguf", dir.path() / "link.gguf");
    // Nothing named "gone" is ever created, so the link itself exists while following it fails.
    // The error must read the same as for a path that is not there at all.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    auto link = file_info(dir / "link.gguf");
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(link.value().is_regular_file);
    EXPECT_EQ(link.value().size, 5'000'000'000u);
    auto dangling = file_info(dir / "dangling");
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error().message, test::system_text(test::error_code::missing));
#ifndef _WIN32
    // A link to itself can never be resolved. Only the failure is checked here, as its text
    // differs from that of a missing file.
    fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
    EXPECT_FALSE(file_info(dir / "loop").ok());
#endif
}

TEST(ListFolder, ReportsEachEntryOnceWithLinksFollowedAndNamesAsText) {
    TempDir dir;
    // What one entry must report. Folders and links that lead nowhere have regular false and size
    // 0, so a size counts only where regular is true.
    struct Expected {
        const char* name;
        bool regular;
        std::uint64_t size;
    };
    // 3,000,000,000 is above the signed 32-bit limit of 2,147,483,647, so a size kept in such a
    // type would turn negative. Entries whose creation may fail are added further down, once they
    // are known to exist.
    std::vector<Expected> expected = {
        {"big.gguf", true, 3'000'000'000},
        {"empty", true, 0},
        {"mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B.gguf", true, 2},
        {"folder.gguf", false, 0},
    };
    test::make_sparse_file(dir.path() / "big.gguf", 3'000'000'000);
    test::write_file(dir.path() / "empty", "");
    // Not text: an ill-formed byte on POSIX, an unpaired surrogate on
    // Windows, where Wine cannot store one on its host's file system.
    if (test::try_write_file(dir.path() / native_path("bad\xFF.gguf"), "12345")) {
        expected.push_back({"bad\xEF\xBF\xBD.gguf", true, 5});
    }
    test::write_file(dir.path() / native_path("mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B.gguf"), "12");
    // Named like a model file on purpose: the kind has to come from the system and not from the
    // extension.
    fs::create_directory(dir.path() / "folder.gguf");
    if (can_link(dir.path())) {
        fs::create_symlink(dir.path() / "big.gguf", dir.path() / "alias.gguf");
        fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.gguf");
        expected.push_back({"alias.gguf", true, 3'000'000'000});
        expected.push_back({"dangling.gguf", false, 0});
#ifndef _WIN32
        fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
        expected.push_back({"loop", false, 0});
#endif
    }

    auto listing = list_folder(dir.path().string());
    ASSERT_TRUE(listing.ok());
    // Together with the search below this proves that each entry appears once: the expected names
    // all differ, so with equal counts and every name found there is no room for a duplicate, a
    // stray entry, or "." and "..".
    ASSERT_EQ(listing.value().size(), expected.size());
    for (const auto& want : expected) {
        auto found = std::find_if(listing.value().begin(), listing.value().end(),
                                  [&](const FolderEntry& e) { return e.name == want.name; });
        ASSERT_NE(found, listing.value().end()) << want.name;
        EXPECT_EQ(found->is_regular_file, want.regular) << want.name;
        EXPECT_EQ(found->size, want.size) << want.name;
    }

    // The order is the system's own, the same a plain directory read gives.
    std::vector<std::string> system_order;
    // Relies on two reads of an unchanged folder giving the same order, so nothing may be created
    // or removed between list_folder and this loop. Names take the same lossy conversion as the
    // listing, or the ill-formed one would never compare equal.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        system_order.push_back(to_utf8_lossy(test::text_of(entry.path().filename())));
    }
    std::vector<std::string> listed_order;
    for (const auto& entry : listing.value()) listed_order.push_back(entry.name);
    EXPECT_EQ(listed_order, system_order);
}

TEST(ListFolder, FailsWithTheSystemTextWhenThePathIsNoFolder) {
    TempDir dir;
    test::write_file(dir.path() / "file", "x");
    // An existing file must give an error and not an empty listing, which would look just like an
    // empty folder.
    auto listing = list_folder(dir / "file");
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().message, test::system_text(test::error_code::not_a_folder));
    EXPECT_FALSE(list_folder(dir / "missing").ok());
#ifndef _WIN32
    EXPECT_EQ(list_folder(dir / "missing").error().message, std::strerror(ENOENT));
#endif
}

TEST(CreateFolders, MakesParentsAndAcceptsAnExistingFolder) {
    TempDir dir;
    // None of the three levels exists yet, so one call has to make a, then b inside it, then c.
    const std::string deep = join_path(join_path(join_path(dir.path().string(), "a"), "b"), "c");
    ASSERT_TRUE(create_folders(deep).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_folders(deep).ok());

    test::write_file(dir.path() / "file", "x");
    // A plain file in the middle of the path cannot hold a folder, and one at its end does not
    // count as the existing folder that the second call above accepts.
    EXPECT_FALSE(create_folders(join_path(dir / "file", "sub")).ok());
    EXPECT_FALSE(create_folders(dir / "file").ok());
}

}  // namespace
}  // namespace orvane::platform

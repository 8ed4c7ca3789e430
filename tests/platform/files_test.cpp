#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::platform {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(JoinPath, AddsOneSeparatorAndNeverDoublesOne) {
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    };
    const Case cases[] = {
        {"/home/ada", ".orvane", "/home/ada/.orvane"},
        {"/home/ada/", ".orvane", "/home/ada/.orvane"},
        {"/home/ada/", "/.orvane", "/home/ada/.orvane"},
        {"/", ".orvane", "/.orvane"},
        {"..", "orvane-cli", "../orvane-cli"},
        {"", "orvane", "orvane"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.name), c.joined);
}

TEST(FileInfo, FollowsLinksAndTreatsBrokenOnesAsMissing) {
    TempDir dir;
    test::make_sparse_file(dir / "model.gguf", 5'000'000'000);
    fs::create_symlink(dir / "model.gguf", dir / "link.gguf");
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_symlink(dir / "loop", dir / "loop");

    auto link = file_info(dir / "link.gguf");
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(link.value().is_regular_file);
    EXPECT_EQ(link.value().size, 5'000'000'000u);
    EXPECT_TRUE(file_info(dir.path().string()).value().is_folder);

    auto dangling = file_info(dir / "dangling");
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error().message, std::strerror(ENOENT));
    EXPECT_FALSE(file_info(dir / "loop").ok());
}

TEST(ListFolder, ReportsEachEntryOnceWithLinksFollowedAndNamesAsText) {
    TempDir dir;
    test::make_sparse_file(dir / "big.gguf", 3'000'000'000);
    test::write_file(dir / "empty", "");
    test::write_file(dir / "bad\xFF.gguf", "12345");
    fs::create_directory(dir / "folder.gguf");
    fs::create_symlink(dir / "big.gguf", dir / "alias.gguf");
    fs::create_symlink(dir / "gone", dir / "dangling.gguf");
    fs::create_symlink(dir / "loop", dir / "loop");

    auto listing = list_folder(dir.path().string());
    ASSERT_TRUE(listing.ok());
    struct Expected {
        const char* name;
        bool regular;
        std::uint64_t size;
    };
    const Expected expected[] = {
        {"big.gguf", true, 3'000'000'000},
        {"empty", true, 0},
        {"bad\xEF\xBF\xBD.gguf", true, 5},
        {"folder.gguf", false, 0},
        {"alias.gguf", true, 3'000'000'000},
        {"dangling.gguf", false, 0},
        {"loop", false, 0},
    };
    ASSERT_EQ(listing.value().size(), std::size(expected));
    for (const auto& want : expected) {
        auto found = std::find_if(listing.value().begin(), listing.value().end(),
                                  [&](const FolderEntry& e) { return e.name == want.name; });
        ASSERT_NE(found, listing.value().end()) << want.name;
        EXPECT_EQ(found->is_regular_file, want.regular) << want.name;
        EXPECT_EQ(found->size, want.size) << want.name;
    }

    // The order is the system's own, the same a plain directory read gives.
    std::vector<std::string> system_order;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        system_order.push_back(to_utf8_lossy(entry.path().filename().string()));
    }
    std::vector<std::string> listed_order;
    for (const auto& entry : listing.value()) listed_order.push_back(entry.name);
    EXPECT_EQ(listed_order, system_order);
}

TEST(ListFolder, FailsWithTheSystemTextWhenThePathIsNoFolder) {
    TempDir dir;
    test::write_file(dir / "file", "x");
    auto listing = list_folder(dir / "file");
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().message, std::strerror(ENOTDIR));
    EXPECT_EQ(list_folder(dir / "missing").error().message, std::strerror(ENOENT));
}

TEST(CreateFolders, MakesParentsAndAcceptsAnExistingFolder) {
    TempDir dir;
    const std::string deep = dir / "a/b/c";
    ASSERT_TRUE(create_folders(deep).ok());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_folders(deep).ok());

    test::write_file(dir / "file", "x");
    EXPECT_FALSE(create_folders(dir / "file/sub").ok());
}

}  // namespace
}  // namespace orvane::platform

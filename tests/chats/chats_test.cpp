#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/chats/backups.hpp"
#include "commands/chats/chat_files.hpp"
#include "platform/platform.hpp"
#include "support/system_fixtures.hpp"

namespace orvane::chats {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string contents(const std::string& path) {
    std::ifstream in(test::native_path(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(test::native_path(path), std::ios::binary) << text;
}

bool exists(const std::string& path) { return fs::exists(test::native_path(path)); }

std::string handle_of(const Result<Json>& started) {
    return started.value()["handle"].get<std::string>();
}

// A chats file holding chats of these ids, and a deleted list when given.
std::string chats_file(const std::vector<std::string>& ids,
                       const std::vector<std::string>& deleted = {}) {
    Json file{{"format", "orvane-chats"}, {"version", 1}, {"exported_at", 1}};
    if (!deleted.empty()) {
        file["deleted"] = Json::array();
        for (const auto& id : deleted)
            file["deleted"].push_back({{"id", id}, {"title", "t"}, {"at", 1}});
    }
    file["chats"] = Json::array();
    for (const auto& id : ids)
        file["chats"].push_back(
            {{"id", id}, {"title", "t"}, {"messages", {{{"id", "id"}, {"content", "x"}}}}});
    return file.dump();
}

Result<Json> write_whole(const Result<Json>& started, const std::string& text) {
    const std::string handle = handle_of(started);
    if (auto written = write_part(handle, text); !written) return written.error();
    return finish_write(handle);
}

TEST(ChatFiles, AFileAppearsOnlyWholeAndACancelledOneLeavesNothing) {
    TempDir dir;
    const std::string path = dir / "Chat.md";
    put(path, "the file the user chose to replace");
    auto started = begin_write(path);
    ASSERT_TRUE(started) << started.error().message;
    const std::string handle = handle_of(started);
    ASSERT_TRUE(write_part(handle, "# Привет\n"));
    EXPECT_EQ(contents(path), "the file the user chose to replace");
    ASSERT_TRUE(write_part(handle, "text"));
    auto finished = finish_write(handle);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(contents(path), "# Привет\ntext");
    EXPECT_EQ(finished.value()["bytes"], 19);
    EXPECT_FALSE(write_part(handle, "more"));  // the handle is spent

    const std::string other = dir / "Other.json";
    auto second = begin_write(other);
    ASSERT_TRUE(write_part(handle_of(second), "half"));
    cancel(handle_of(second));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ChatFiles, AFileLeftUnfinishedMakesRoomForANewOneAndLeavesNothing) {
    TempDir dir;
    std::vector<std::string> handles;
    for (std::size_t i = 0; i <= kMaxOpen; ++i) {
        auto started = begin_write(dir / ("file" + std::to_string(i) + ".json"));
        ASSERT_TRUE(started) << i;
        handles.push_back(handle_of(started));
        ASSERT_TRUE(write_part(handles.back(), "text"));
    }
    EXPECT_FALSE(write_part(handles.front(), "more"));
    EXPECT_FALSE(exists(dir / "file0.json.partial"));
    for (std::size_t i = 1; i <= kMaxOpen; ++i) ASSERT_TRUE(finish_write(handles[i])) << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(kMaxOpen));
}

TEST(ChatFiles, ReadsInPartsThatEndWhereACharacterEnds) {
    TempDir dir;
    const std::string path = dir / "chats.json";
    // Three-byte characters, so that some part ends inside one.
    std::string text;
    while (text.size() < 3 * kReadPartBytes) text += "язык 世界 ";
    put(path, text);
    auto opened = begin_read(path);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened.value()["bytes"], text.size());
    std::string read;
    int parts = 0;
    for (bool done = false; !done; ++parts) {
        auto part = read_part(handle_of(opened));
        ASSERT_TRUE(part) << part.error().message;
        read += part.value()["text"].get<std::string>();
        done = part.value()["done"].get<bool>();
    }
    EXPECT_EQ(read, text);
    EXPECT_GE(parts, 3);
}

TEST(ChatFiles, RefusesWhatIsNotAChatsFileToRead) {
    TempDir dir;
    put(dir / "binary.json", std::string("{\"a\":\"\xff\xfe\"}"));
    auto opened = begin_read(dir / "binary.json");
    ASSERT_TRUE(opened);
    auto part = read_part(handle_of(opened));
    ASSERT_FALSE(part);
    EXPECT_NE(part.error().message.find("not UTF-8"), std::string::npos);

    fs::create_directory(test::native_path(dir / "folder.json"));
    EXPECT_FALSE(begin_read(dir / "folder.json"));
    EXPECT_FALSE(begin_read(dir / "missing.json"));

    // Larger than any chats file: refused before it is read.
    {
        std::ofstream huge(test::native_path(dir / "huge.json"), std::ios::binary);
        huge.seekp(static_cast<std::streamoff>(kMaxReadBytes));
        huge.put('x');
    }
    auto refused = begin_read(dir / "huge.json");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("larger than any chats file"), std::string::npos);
}

TEST(Backups, NamesAreTheDayAndNothingElse) {
    const std::vector<std::pair<std::string, std::optional<Day>>> cases = {
        {"chats-2026-12-18.json", Day{2026, 12, 18}},    {"chats-2026-01-01.json", Day{2026, 1, 1}},
        {"chats-2026-13-01.json", std::nullopt},         {"chats-2026-1-01.json", std::nullopt},
        {"chats-2026-12-18.json.partial", std::nullopt}, {"../chats-2026-12-18.json", std::nullopt},
        {"chats-2026/12-18.json", std::nullopt},         {"notes.json", std::nullopt},
    };
    for (const auto& [name, day] : cases) EXPECT_EQ(backup_day(name), day) << name;
    EXPECT_EQ(backup_name({2026, 3, 7}), "chats-2026-03-07.json");
}

TEST(Backups, ABackupWithFewerChatsIsWrittenOnlyWhenItSaysWhy) {
    TempDir dir;
    const std::string folder = dir / "backups";
    ASSERT_TRUE(
        write_whole(begin_backup(folder, {2026, 12, 17}, false), chats_file({"a", "b", "c"})));

    // A profile that lost its chats must not push the good backups out.
    auto lost = write_whole(begin_backup(folder, {2026, 12, 18}, false), chats_file({"a"}));
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().message.find("2 chats in chats-2026-12-17.json are no longer here"),
              std::string::npos)
        << lost.error().message;
    EXPECT_EQ(list_backups(folder).size(), 1u);
    EXPECT_FALSE(exists(folder + "/chats-2026-12-18.json.partial"));

    // The user deleted them: said in the file, it is written.
    ASSERT_TRUE(write_whole(begin_backup(folder, {2026, 12, 18}, false),
                            chats_file({"a", "d"}, {"b", "c"})));
    // The user chose to back up what there is.
    ASSERT_TRUE(write_whole(begin_backup(folder, {2026, 12, 19}, true), chats_file({})));
    EXPECT_EQ(list_backups(folder).front()["name"], "chats-2026-12-19.json");
    EXPECT_EQ(contents(folder + "/chats-2026-12-18.json"), chats_file({"a", "d"}, {"b", "c"}));

    // Not a chats file at all: nothing written.
    EXPECT_FALSE(write_whole(begin_backup(folder, {2026, 12, 20}, true), "[1, 2"));
    EXPECT_EQ(list_backups(folder).size(), 3u);
}

TEST(Backups, KeepsTheLastSevenRemovesOnesCutShortAndLeavesOtherFilesAlone) {
    TempDir dir;
    const std::string folder = dir / "backups";
    fs::create_directories(test::native_path(folder));
    put(folder + "/notes.txt", "mine");
    put(folder + "/chats-2026-11-30.json.partial", "cut short");
    for (int day = 1; day <= 9; ++day)
        ASSERT_TRUE(write_whole(begin_backup(folder, {2026, 12, day}, false), chats_file({"a"})));
    const Json kept = list_backups(folder);
    ASSERT_EQ(kept.size(), kBackupsKept);
    EXPECT_EQ(kept.front()["name"], "chats-2026-12-09.json");
    EXPECT_EQ(kept.back()["name"], "chats-2026-12-03.json");
    EXPECT_EQ(kept.front()["date"], "2026-12-09");
    EXPECT_EQ(contents(folder + "/notes.txt"), "mine");
    EXPECT_FALSE(exists(folder + "/chats-2026-11-30.json.partial"));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(test::native_path(folder)), fs::directory_iterator()),
        static_cast<std::ptrdiff_t>(kBackupsKept + 1));

    auto opened = open_backup(folder, "chats-2026-12-09.json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_part(handle_of(opened)).value()["text"], chats_file({"a"}));
    EXPECT_FALSE(open_backup(folder, "../backups/chats-2026-12-09.json"));
    EXPECT_FALSE(open_backup(folder, "notes.txt"));
}

TEST(Backups, LiveInTheHomeFoldersOrvaneFolderAndAreMadeThere) {
    TempDir dir;
    // USERPROFILE on Windows, HOME elsewhere: the same folder either way.
    test::ScopedEnv profile("USERPROFILE", test::text_of(dir.path()));
    test::ScopedEnv home("HOME", test::text_of(dir.path()));
    const std::string folder = backups_folder();
    EXPECT_EQ(folder, platform::join_path(platform::join_path(test::text_of(dir.path()), ".orvane"),
                                          "backups"));
    ASSERT_TRUE(write_whole(begin_backup(folder, {2026, 12, 18}, false), chats_file({"a"})));
    EXPECT_TRUE(exists(dir / ".orvane/backups/chats-2026-12-18.json"));
}

}  // namespace
}  // namespace orvane::chats

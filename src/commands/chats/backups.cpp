#include "commands/chats/backups.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "commands/chats/chat_files.hpp"
#include "models/folder.hpp"
#include "platform/platform.hpp"

namespace orvane::chats {

namespace fs = std::filesystem;

namespace {

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

constexpr std::string_view kPrefix = "chats-";
constexpr std::string_view kSuffix = ".json";

struct ChatsFileIds {
    std::set<std::string> chats;
    std::set<std::string> deleted;
};

// The ids of a chats file's chats and of those it says were deleted, read
// without keeping the messages.
Result<ChatsFileIds> read_ids(const std::string& path) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in) return Error{"cannot open " + path};
    // Members of a chat or of a deleted entry other than their id are
    // dropped as they are read.
    const Json::parser_callback_t keep_ids = [](int depth, Json::parse_event_t event,
                                                Json& parsed) {
        return !(event == Json::parse_event_t::key && depth >= 3 && parsed != "id");
    };
    Json file = Json::parse(in, keep_ids, false);
    if (file.is_discarded() || !file.is_object() || file.value("format", "") != "orvane-chats" ||
        !file.contains("chats") || !file["chats"].is_array())
        return Error{"it is not a whole chats file"};
    ChatsFileIds ids;
    for (const auto& chat : file["chats"])
        if (chat.is_object() && chat.contains("id") && chat["id"].is_string())
            ids.chats.insert(chat["id"].get<std::string>());
    if (file.contains("deleted") && file["deleted"].is_array())
        for (const auto& gone : file["deleted"])
            if (gone.is_object() && gone.contains("id") && gone["id"].is_string())
                ids.deleted.insert(gone["id"].get<std::string>());
    return ids;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::string backups_folder() { return platform::join_path(models::orvane_folder(), "backups"); }

Day today() {
    const std::time_t now = std::time(nullptr);
    // Commands run one at a time on the window's thread: the shared result is ours.
    const std::tm* local = std::localtime(&now);
    if (!local) return {1970, 1, 1};
    return {local->tm_year + 1900, local->tm_mon + 1, local->tm_mday};
}

std::string backup_name(const Day& day) {
    return std::string(kPrefix) + std::to_string(day.year) + "-" + two(day.month) + "-" +
           two(day.day) + std::string(kSuffix);
}

std::optional<Day> backup_day(std::string_view name) {
    if (name.size() != kPrefix.size() + 10 + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view date = name.substr(kPrefix.size(), 10);
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash != (date[i] == '-') || (!dash && (date[i] < '0' || date[i] > '9')))
            return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int n = 0;
        for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (date[i] - '0');
        return n;
    };
    Day day{number(0, 4), number(5, 2), number(8, 2)};
    if (day.month < 1 || day.month > 12 || day.day < 1 || day.day > 31) return std::nullopt;
    return day;
}

Json list_backups(const std::string& folder) {
    std::vector<std::pair<Day, Json>> found;
    auto entries = platform::list_folder(folder);
    if (entries) {
        for (const auto& entry : entries.value()) {
            const auto day = backup_day(entry.name);
            if (!day || !entry.is_regular_file) continue;
            found.emplace_back(*day, Json{{"name", entry.name},
                                          {"date", entry.name.substr(kPrefix.size(), 10)},
                                          {"bytes", entry.size}});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    Json list = Json::array();
    for (auto& [day, entry] : found) list.push_back(std::move(entry));
    return list;
}

Result<std::vector<std::string>> unexplained_losses(const std::string& previous_path,
                                                    const std::string& next_path) {
    auto next = read_ids(next_path);
    if (!next) return Error{"the backup was not written: " + next.error().message};
    std::vector<std::string> lost;
    auto previous = read_ids(previous_path);
    if (!previous) return lost;
    for (const auto& id : previous.value().chats)
        if (!next.value().chats.contains(id) && !next.value().deleted.contains(id))
            lost.push_back(id);
    return lost;
}

Result<Json> begin_backup(const std::string& folder, const Day& day, bool fewer_allowed) {
    if (auto made = platform::create_folders(folder); !made)
        return Error{"cannot make the backups folder " + folder + ": " + made.error().message};
    const Json existing = list_backups(folder);
    const std::string name = backup_name(day);
    // What a backup cut short by the end of the program left (today's is
    // written afresh).
    if (auto entries = platform::list_folder(folder)) {
        for (const auto& entry : entries.value()) {
            constexpr std::string_view partial = ".partial";
            const std::string_view n = entry.name;
            if (n.ends_with(partial) && backup_day(n.substr(0, n.size() - partial.size())) &&
                n != name + ".partial") {
                std::error_code ignored;
                fs::remove(utf8_path(platform::join_path(folder, entry.name)), ignored);
            }
        }
    }
    std::optional<std::string> previous;
    std::string previous_name;
    if (!existing.empty()) {
        previous_name = existing.front()["name"].get<std::string>();
        previous = platform::join_path(folder, previous_name);
    }

    BeforePlacing check = [previous, previous_name,
                           fewer_allowed](const std::string& written) -> Result<Unit> {
        if (!previous) return success();
        auto lost = unexplained_losses(*previous, written);
        if (!lost) return lost.error();
        if (lost.value().empty() || fewer_allowed) return success();
        const auto n = lost.value().size();
        return Error{
            "the backup was not written: " + std::to_string(n) + (n == 1 ? " chat" : " chats") +
            " in " + previous_name + (n == 1 ? " is" : " are") + " no longer here and " +
            (n == 1 ? "was" : "were") + " not deleted in Orvane; that backup is kept as it is"};
    };
    AfterPlacing rotate = [folder] {
        const Json all = list_backups(folder);
        for (std::size_t i = kBackupsKept; i < all.size(); ++i) {
            std::error_code ignored;
            fs::remove(utf8_path(platform::join_path(folder, all[i]["name"].get<std::string>())),
                       ignored);
        }
    };
    return begin_write(platform::join_path(folder, name), std::move(check), std::move(rotate));
}

Result<Json> open_backup(const std::string& folder, const std::string& name) {
    if (!backup_day(name)) return Error{"there is no backup named " + name};
    return begin_read(platform::join_path(folder, name));
}

}  // namespace orvane::chats

#pragma once

// The daily backups of every chat: chats-YYYY-MM-DD.json in the backups
// folder, the last kBackupsKept of them, each written whole or not at all.

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvane::chats {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kBackupsKept = 7;

// orvane_folder() joined with "backups".
std::string backups_folder();

struct Day {
    int year = 0, month = 0, day = 0;
    friend auto operator<=>(const Day&, const Day&) = default;
};

// The day on this computer's clock, in its time zone.
Day today();
std::string backup_name(const Day& day);
// The day of a backup's file name; nothing for any other name.
std::optional<Day> backup_day(std::string_view name);

// The backups in `folder`, newest first: [{"name", "date", "bytes"}].
Json list_backups(const std::string& folder);

// Starts today's backup in `folder` (replacing today's when there is one).
// When it is finished, it must hold every chat of the newest backup before it
// but those it names as deleted, unless `fewer_allowed`; else it is not put in
// place and the backup before stays. Older backups than the last
// kBackupsKept are removed once it is in place.
Result<Json> begin_backup(const std::string& folder, const Day& day, bool fewer_allowed);

// Opens the backup of that name in `folder` for reading.
Result<Json> open_backup(const std::string& folder, const std::string& name);

// Which chats of `previous` are missing from `next` without being named in
// its deleted list; both are chats files' text. Nothing is missing when
// `previous` cannot be read. An error when `next` is not a chats file.
Result<std::vector<std::string>> unexplained_losses(const std::string& previous_path,
                                                    const std::string& next_path);

}  // namespace orvane::chats

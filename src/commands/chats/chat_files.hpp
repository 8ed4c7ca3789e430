#pragma once

// Files of chats written and read in parts: the page hands the text over in
// calls the bridge can carry (a message is at most 1 MB), and a file is only
// ever put in place whole. Every file is named by the host (a dialog's answer
// or the backup rule); the page names a file in progress only by its handle.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvane::chats {

using Json = nlohmann::ordered_json;

// Larger files are refused before a byte is read: a chats file of this size
// is some hundred thousand chats; anything larger is not one.
inline constexpr std::uint64_t kMaxReadBytes = 256ull * 1024 * 1024;
// What one read hands the page: well under the bridge's limit once escaped.
inline constexpr std::size_t kReadPartBytes = 256 * 1024;
// Files in progress at once, of each kind; one more drops the oldest (and
// what it wrote), so that a page that went away mid-file cannot keep the
// host holding files open.
inline constexpr std::size_t kMaxOpen = 4;

// Runs just before a written file is put in place, with the path of the
// written text: an error keeps the file from being put in place, and is the
// answer.
using BeforePlacing = std::function<Result<Unit>(const std::string& written)>;
// Runs once a file is in place.
using AfterPlacing = std::function<void()>;

// Starts a file at `path` (the text goes to `path` + ".partial" beside it
// until it is whole). Answers {"handle", "name", "path"}.
Result<Json> begin_write(const std::string& path, BeforePlacing before = {},
                         AfterPlacing after = {});
Result<Unit> write_part(const std::string& handle, const std::string& text);
// Puts the file in place, replacing one of that name: {"path", "bytes"}.
Result<Json> finish_write(const std::string& handle);
// Drops a file in progress; nothing is left of it. An unknown handle is no error.
void cancel(const std::string& handle);

// Opens `path` for reading in parts: {"handle", "name", "bytes"}. A file that
// is not a regular file, or larger than kMaxReadBytes, is refused.
Result<Json> begin_read(const std::string& path);
// The next part, cut where a character ends: {"text", "done"}. The file is
// closed once done. Text that is not UTF-8 is refused.
Result<Json> read_part(const std::string& handle);

}  // namespace orvane::chats

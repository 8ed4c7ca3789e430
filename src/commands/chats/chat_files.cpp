#include "commands/chats/chat_files.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace orvane::chats {

namespace fs = std::filesystem;

namespace {

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A file in progress. One never put in place leaves nothing behind, however
// it ends: cancelled, failed, dropped for a newer one, or with the program.
struct Writing {
    std::uint64_t serial = 0;
    fs::path path;
    fs::path partial;
    std::ofstream out;
    std::uint64_t bytes = 0;
    BeforePlacing before;
    AfterPlacing after;
    bool placed = false;

    Writing() = default;
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() {
        if (placed) return;
        out.close();
        std::error_code ignored;
        fs::remove(partial, ignored);
    }
};

struct Reading {
    std::uint64_t serial = 0;
    std::ifstream in;
    std::uint64_t left = 0;
    // Bytes of a character cut by the end of the last part.
    std::string carry;
};

template <typename T>
using Open = std::map<std::string, std::unique_ptr<T>, std::less<>>;

// Commands run one at a time on the window's thread.
Open<Writing>& writings() {
    static Open<Writing> kWritings;
    return kWritings;
}
Open<Reading>& readings() {
    static Open<Reading> kReadings;
    return kReadings;
}

std::uint64_t next_serial() {
    static std::uint64_t counter = 0;
    return ++counter;
}

// A page that went away (a reload, a crash) never ends what it began: with
// kMaxOpen open, the oldest makes room.
template <typename T>
void make_room(Open<T>& open) {
    if (open.size() < kMaxOpen) return;
    auto oldest = open.begin();
    for (auto it = open.begin(); it != open.end(); ++it)
        if (it->second->serial < oldest->second->serial) oldest = it;
    open.erase(oldest);
}

Error no_such(const std::string& handle) {
    return Error{"no file in progress has the handle " + handle};
}

// Where the last whole UTF-8 character of `bytes` ends.
std::size_t whole_characters(std::string_view bytes) {
    std::size_t at = bytes.size();
    // At most three continuation bytes follow a lead byte.
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                                        : 4;
        at = length > back ? bytes.size() - back : bytes.size();
        break;
    }
    return at;
}

}  // namespace

Result<Json> begin_write(const std::string& path, BeforePlacing before, AfterPlacing after) {
    make_room(writings());
    auto w = std::make_unique<Writing>();
    w->serial = next_serial();
    w->path = utf8_path(path);
    w->partial = w->path;
    w->partial += ".partial";
    w->out.open(w->partial, std::ios::binary | std::ios::trunc);
    if (!w->out) {
        w->placed = true;  // nothing of ours is there to remove
        return Error{"cannot write in " + text_of(w->path.parent_path())};
    }
    w->before = std::move(before);
    w->after = std::move(after);
    const std::string handle = "w" + std::to_string(w->serial);
    Json answer{
        {"handle", handle}, {"name", text_of(w->path.filename())}, {"path", text_of(w->path)}};
    writings().emplace(handle, std::move(w));
    return answer;
}

Result<Unit> write_part(const std::string& handle, const std::string& text) {
    const auto found = writings().find(handle);
    if (found == writings().end()) return no_such(handle);
    Writing& w = *found->second;
    w.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!w.out) {
        const std::string where = text_of(w.path);
        writings().erase(found);
        return Error{"cannot write " + where + " (is the disk full?); nothing was saved"};
    }
    w.bytes += text.size();
    return success();
}

Result<Json> finish_write(const std::string& handle) {
    const auto found = writings().find(handle);
    if (found == writings().end()) return no_such(handle);
    const std::unique_ptr<Writing> w = std::move(found->second);
    writings().erase(found);
    w->out.flush();
    const bool written = static_cast<bool>(w->out);
    w->out.close();
    if (!written || w->out.fail())
        return Error{"cannot write " + text_of(w->path) +
                     " (is the disk full?); nothing was saved"};
    if (w->before) {
        if (auto refused = w->before(text_of(w->partial)); !refused) return refused.error();
    }
    std::error_code error;
    fs::rename(w->partial, w->path, error);
    if (error) return Error{"cannot put " + text_of(w->path) + " in place: " + error.message()};
    w->placed = true;
    if (w->after) w->after();
    return Json{{"path", text_of(w->path)}, {"bytes", w->bytes}};
}

void cancel(const std::string& handle) {
    writings().erase(handle);
    readings().erase(handle);
}

Result<Json> begin_read(const std::string& path) {
    if (readings().size() >= kMaxOpen)
        return Error{"too many files are being read; finish one first"};
    const fs::path file = utf8_path(path);
    const std::string name = text_of(file.filename());
    auto info = platform::file_info(path);
    if (!info) return Error{"cannot open " + name + ": " + info.error().message};
    if (!info.value().is_regular_file) return Error{name + " is not a file"};
    if (info.value().size > kMaxReadBytes)
        return Error{name + " is " + std::to_string(info.value().size / (1024 * 1024)) +
                     " MB, larger than any chats file (" +
                     std::to_string(kMaxReadBytes / (1024 * 1024)) + " MB at most)"};
    make_room(readings());
    auto r = std::make_unique<Reading>();
    r->serial = next_serial();
    r->in.open(file, std::ios::binary);
    if (!r->in) return Error{"cannot open " + name};
    r->left = info.value().size;
    const std::string handle = "r" + std::to_string(r->serial);
    readings().emplace(handle, std::move(r));
    return Json{{"handle", handle}, {"name", name}, {"bytes", info.value().size}};
}

Result<Json> read_part(const std::string& handle) {
    const auto found = readings().find(handle);
    if (found == readings().end()) return no_such(handle);
    Reading& r = *found->second;
    std::string part = std::move(r.carry);
    r.carry.clear();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(r.left, kReadPartBytes));
    const std::size_t had = part.size();
    part.resize(had + want);
    r.in.read(part.data() + had, static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(r.in.gcount());
    part.resize(had + got);
    r.left -= got;
    // A file that shrinks while read ends where it ends.
    const bool done = r.left == 0 || got < want;
    if (!done) {
        const std::size_t whole = whole_characters(part);
        r.carry = part.substr(whole);
        part.resize(whole);
    }
    if (!is_valid_utf8(part)) {
        readings().erase(found);
        return Error{"the file is not text (it is not UTF-8): not a chats file"};
    }
    if (done) readings().erase(found);
    return Json{{"text", std::move(part)}, {"done", done}};
}

}  // namespace orvane::chats

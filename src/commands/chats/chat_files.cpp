#include "commands/chats/chat_files.hpp"

#include <filesystem>
#include <fstream>
#include <map>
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

struct Writing {
    fs::path path;
    fs::path partial;
    std::ofstream out;
    std::uint64_t bytes = 0;
    BeforePlacing before;
    AfterPlacing after;
};

struct Reading {
    std::ifstream in;
    std::uint64_t left = 0;
    // Bytes of a character cut by the end of the last part.
    std::string carry;
};

// Commands run one at a time on the window's thread.
std::map<std::string, Writing, std::less<>>& writings() {
    static std::map<std::string, Writing, std::less<>> kWritings;
    return kWritings;
}
std::map<std::string, Reading, std::less<>>& readings() {
    static std::map<std::string, Reading, std::less<>> kReadings;
    return kReadings;
}

std::string next_handle(char kind) {
    static std::uint64_t counter = 0;
    return std::string(1, kind) + std::to_string(++counter);
}

Error no_such(const std::string& handle) {
    return Error{"no file in progress has the handle " + handle};
}

void drop(Writing& w) {
    w.out.close();
    std::error_code ignored;
    fs::remove(w.partial, ignored);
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
    if (writings().size() >= kMaxOpen)
        return Error{"too many files are being written; finish or cancel one first"};
    Writing w;
    w.path = utf8_path(path);
    w.partial = w.path;
    w.partial += ".partial";
    w.out.open(w.partial, std::ios::binary | std::ios::trunc);
    if (!w.out) return Error{"cannot write in " + text_of(w.path.parent_path())};
    w.before = std::move(before);
    w.after = std::move(after);
    const std::string handle = next_handle('w');
    Json answer{
        {"handle", handle}, {"name", text_of(w.path.filename())}, {"path", text_of(w.path)}};
    writings().emplace(handle, std::move(w));
    return answer;
}

Result<Unit> write_part(const std::string& handle, const std::string& text) {
    const auto found = writings().find(handle);
    if (found == writings().end()) return no_such(handle);
    Writing& w = found->second;
    w.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!w.out) {
        const std::string where = text_of(w.path);
        drop(w);
        writings().erase(found);
        return Error{"cannot write " + where + " (is the disk full?); nothing was saved"};
    }
    w.bytes += text.size();
    return success();
}

Result<Json> finish_write(const std::string& handle) {
    const auto found = writings().find(handle);
    if (found == writings().end()) return no_such(handle);
    Writing w = std::move(found->second);
    writings().erase(found);
    w.out.flush();
    const bool written = static_cast<bool>(w.out);
    w.out.close();
    if (!written || w.out.fail()) {
        drop(w);
        return Error{"cannot write " + text_of(w.path) + " (is the disk full?); nothing was saved"};
    }
    if (w.before) {
        if (auto refused = w.before(text_of(w.partial)); !refused) {
            drop(w);
            return refused.error();
        }
    }
    std::error_code error;
    fs::rename(w.partial, w.path, error);
    if (error) {
        drop(w);
        return Error{"cannot put " + text_of(w.path) + " in place: " + error.message()};
    }
    if (w.after) w.after();
    return Json{{"path", text_of(w.path)}, {"bytes", w.bytes}};
}

void cancel(const std::string& handle) {
    if (const auto found = writings().find(handle); found != writings().end()) {
        drop(found->second);
        writings().erase(found);
    }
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
    Reading r;
    r.in.open(file, std::ios::binary);
    if (!r.in) return Error{"cannot open " + name};
    r.left = info.value().size;
    const std::string handle = next_handle('r');
    readings().emplace(handle, std::move(r));
    return Json{{"handle", handle}, {"name", name}, {"bytes", info.value().size}};
}

Result<Json> read_part(const std::string& handle) {
    const auto found = readings().find(handle);
    if (found == readings().end()) return no_such(handle);
    Reading& r = found->second;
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

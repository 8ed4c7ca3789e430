/*
 * Works out the models folder from the user's home and picks the file in it that belongs to a
 * model id. The home comes from the environment first and from the password database after that. A
 * lookup then runs in a fixed order: the id is checked, the catalog's filename is tried, then the
 * exact custom name, then a scan of the folder. Each candidate has to pass the same presence test,
 * so an empty file is passed over at every step.
 */
#include "models_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace orvane::engine {
namespace fs = std::filesystem;

namespace {

// Decodes each sequence by its lead byte, which gives the number of continuation bytes and the
// first bits of the code point. E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC, and passes
// because three-byte forms start at 0x800. Empty text is valid.
bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        char32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before the loop below reads
        // past it.
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
        static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the count of continuation bytes: C0 80 decodes to 0, under the
        // 0x80 a two-byte form needs, so it is refused.
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> home_from(const char* name) {
    const char* value = std::getenv(name);
    // A value that is not UTF-8 counts as unset, so the caller moves on to its next source.
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string home_folder() {
    if (auto home = home_from("USERPROFILE")) return *home;
    if (auto home = home_from("HOME")) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd record{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only the null found tells. pw_dir
    // points into buffer, so it is copied into the returned string before buffer goes away.
    if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A model counts as present the way the host's listing counts it: a regular
// file (links followed) with a non-zero size.
bool present(const fs::path& file) {
    std::error_code error;
    // file_size returns the largest value on failure, which is above zero, so error has to be
    // tested after it.
    return fs::is_regular_file(file, error) && fs::file_size(file, error) > 0 && !error;
}

}  // namespace

fs::path models_folder() { return fs::path(home_folder()) / ".orvane" / "models"; }

const CatalogSource* find_catalog_source(std::string_view id) {
    for (const auto& source : catalog_sources) {
        if (source.id == id) return &source;
    }
    return nullptr;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '\'').append(text).append(1, '\'');
    return out;
}

Result<Unit> check_model_id(std::string_view id) {
    if (id.empty()) return Error{"the model id is empty"};
    // The length 3 keeps the NUL in the set; from the literal alone the view would end before it
    // and look for slashes only.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos || id == "." ||
        id == "..") {
        return Error{quoted(id) + " is not a model id (ids never contain a path)"};
    }
    return success();
}

Result<fs::path> resolve_model_file(const fs::path& folder, std::string_view id) {
    if (auto checked = check_model_id(id); !checked) return checked.error();

    std::string looked_for;
    if (const auto* source = find_catalog_source(id)) {
        fs::path file = folder / source->filename;
        if (present(file)) return file;
        looked_for = std::string(source->filename) + " or ";
    }

    const std::string custom = std::string(id) + ".gguf";
    if (fs::path exact = folder / custom; present(exact)) return exact;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Length and stem are compared first, so substr cannot start past the end of the name and
        // only the extension is left to match in any case.
        const bool same_stem = name.size() == custom.size() && name.compare(0, id.size(), id) == 0;
        if (same_stem && ascii_iequals(std::string_view(name).substr(id.size()), ".gguf") &&
            present(it->path())) {
            return it->path();
        }
    }
    looked_for += custom;

    // The pull hint is added for catalog ids only, since a custom file has no catalog entry to
    // download from.
    return Error{
        "model " + quoted(id) + " is not installed: no " + looked_for + " in " + folder.string() +
        (find_catalog_source(id) ? " (download it with: orvane pull " + std::string(id) + ")"
                                 : "")};
}

}  // namespace orvane::engine

#pragma once

// Finding and loading the installed web-view runtime, without the loader
// library its SDK ships.

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "webview2.hpp"

namespace orvane::shell::wv2 {

using Version = std::array<unsigned, 4>;

// The oldest runtime whose interfaces the shell relies on.
inline constexpr Version kOldestRuntime{86, 0, 616, 0};

// "120.0.2210.91" → {120, 0, 2210, 91}; anything else → nullopt.
std::optional<Version> parse_version(std::wstring_view text);

struct Runtime {
    std::wstring folder;   // ends in the version
    std::wstring library;  // the library inside it that creates environments
    Version version{};
};

struct RuntimeLookup {
    enum class Outcome { found, not_installed, too_old } outcome = Outcome::not_installed;
    Runtime runtime;            // when found
    std::wstring newest_old;    // when too old: the version that was seen
};

// Looks in the per-machine then the per-user install records, each by
// channel from stable to canary, and takes the first whose version is recent
// enough and whose library is there.
RuntimeLookup find_runtime();

// Loads the runtime's library. Failing here means a runtime is installed but
// does not work, which is not the same as having none.
Result<CreateEnvironmentInternal> load_runtime(const Runtime& runtime);

}  // namespace orvane::shell::wv2

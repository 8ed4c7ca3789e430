#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::workers {

// Where a worker listens: "host:port", with an IPv6 address in brackets
// ("[fe80::1]:50052").
struct Address {
    std::string host;
    std::uint16_t port = 0;
};

Result<Address> parse_address(std::string_view text);

struct Worker {
    std::string address;  // as written
    std::string name;     // "" when the user gave none
    Address where;
};

// ~/.orvane/workers.json: a JSON list of {"address": "host:port", "name": "..."}
// ("name" optional). It is the user's own data: it is read as written and
// replaced only by a whole list the user made.
std::filesystem::path workers_file();

// The entries as written, each checked (members other than "address" and
// "name" are kept). No file is an empty list; a file that is not such a list
// is an error that says where and why, and is left as it is.
Result<nlohmann::ordered_json> read_workers_json(const std::filesystem::path& file);

Result<std::vector<Worker>> read_workers(const std::filesystem::path& file);

// Checks `list` (a list of entries as above, no address twice) and replaces
// the file with it whole. A file already there that is not a list of workers
// is not replaced: the user's text is never lost to a write.
Result<Unit> write_workers_json(const std::filesystem::path& file, const nlohmann::ordered_json& list);

}  // namespace orvane::workers

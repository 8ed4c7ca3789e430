#include "workers/workers_file.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "models/folder.hpp"

namespace orvane::workers {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One entry: what is wrong with it, or "".
std::string check_entry(const Json& entry) {
    if (!entry.is_object()) return "is not an object";
    const auto address = entry.find("address");
    if (address == entry.end() || !address->is_string()) return "has no \"address\" text";
    if (auto parsed = parse_address(address->get<std::string>()); !parsed) return parsed.error().message;
    if (const auto name = entry.find("name"); name != entry.end() && !name->is_string()) {
        return "has a \"name\" that is not text";
    }
    return "";
}

// What is wrong with a whole list, or "".
std::string check_list(const Json& list) {
    if (!list.is_array()) return "it is not a list (it must look like [{\"address\": \"host:port\"}])";
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto wrong = check_entry(list[i]); !wrong.empty()) {
            return "entry " + std::to_string(i + 1) + " " + wrong;
        }
        if (!seen.insert(list[i]["address"].get<std::string>()).second) {
            return "entry " + std::to_string(i + 1) + " names " + list[i]["address"].get<std::string>() +
                   " a second time";
        }
    }
    return "";
}

}  // namespace

Result<Address> parse_address(std::string_view text) {
    const std::string shown(text);
    auto wrong = [&](std::string why) {
        return Error{"'" + shown + "' is not a worker's address (host:port): " + std::move(why)};
    };
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return wrong("an IPv6 address goes in brackets, then the port");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return wrong("the port is missing");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return wrong("an IPv6 address goes in brackets");
    }
    if (host.empty()) return wrong("the host is missing");
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
        if (!allowed) return wrong("the host holds '" + std::string(1, c) + "'");
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
        return wrong("the port must be a number from 1 to 65535");
    }
    return Address{std::string(host), static_cast<std::uint16_t>(value)};
}

fs::path workers_file() { return utf8_path(models::orvane_folder()) / "workers.json"; }

Result<Json> read_workers_json(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return Json::array();
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error{"cannot read " + text_of(file)};
    std::stringstream text;
    text << in.rdbuf();
    const Json list = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) {
        return Error{text_of(file) + " is not a list of workers: it is not valid JSON"};
    }
    if (auto wrong = check_list(list); !wrong.empty()) {
        return Error{text_of(file) + " is not a list of workers: " + wrong};
    }
    return list;
}

Result<std::vector<Worker>> read_workers(const fs::path& file) {
    auto list = read_workers_json(file);
    if (!list) return list.error();
    std::vector<Worker> workers;
    for (const auto& entry : list.value()) {
        const std::string address = entry["address"];
        workers.push_back(Worker{address, entry.value("name", ""), parse_address(address).value()});
    }
    return workers;
}

Result<Unit> write_workers_json(const fs::path& file, const Json& list) {
    if (auto wrong = check_list(list); !wrong.empty()) return Error{"the list of workers is refused: " + wrong};
    if (auto existing = read_workers_json(file); !existing) {
        return Error{existing.error().message + "; it is left as it is (fix or remove it first)"};
    }
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << list.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
        if (!out.flush()) return Error{"cannot write " + text_of(temp)};
    }
    fs::rename(temp, file, error);
    if (error) {
        fs::remove(temp, error);
        return Error{"cannot replace " + text_of(file)};
    }
    return success();
}

}  // namespace orvane::workers

// Which addresses may load in a window, and which go to the system instead.

#include <algorithm>

#include "base/text.hpp"
#include "shell.hpp"

namespace orvane::shell {

namespace {

std::string_view scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    const auto valid = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    if (!std::all_of(scheme.begin(), scheme.end(), valid)) return {};
    return scheme;
}

}  // namespace

std::string origin(const Config& config) { return config.scheme + "://" + config.host; }

std::string http_origin(const Config& config) {
    return "http://" + config.scheme + "." + config.host;
}

bool is_app_address(std::string_view url, std::string_view app_origin) {
    if (url.size() < app_origin.size() ||
        !ascii_iequals(url.substr(0, app_origin.size()), app_origin))
        return false;
    const std::string_view rest = url.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_address(std::string_view url) {
    const std::string_view raw = scheme_of(url);
    const std::string scheme = ascii_lower(raw);
    if (scheme == "mailto" || scheme == "tel") return true;
    if (scheme != "http" && scheme != "https") return false;
    // Only what the permission names, `http://*` and `https://*`, with a
    // host: the system's handler reads `http:host` or `http:///x` as it
    // pleases (a file, a search), not as the address the permission allowed.
    const std::string_view rest = url.substr(raw.size() + 1);
    return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/' && rest[2] != '?' &&
           rest[2] != '#' && rest[2] != '\\';
}

bool stays_in_document(std::string_view current, std::string_view target) {
    const auto hash = target.find('#');
    if (hash == std::string_view::npos) return false;
    return current.substr(0, current.find('#')) == target.substr(0, hash);
}

Navigation judge_navigation(std::string_view url, std::string_view app_origin) {
    if (is_app_address(url, app_origin)) return Navigation::allow;
    return is_external_address(url) ? Navigation::open_externally : Navigation::refuse;
}

Navigation judge_window_navigation(std::string_view url, std::string_view current,
                                   std::string_view app_origin, NavigationCause cause) {
    const Navigation verdict = judge_navigation(url, app_origin);
    if (verdict == Navigation::allow && cause == NavigationCause::link_or_form &&
        !stays_in_document(current, url))
        return Navigation::refuse;
    return verdict;
}

}  // namespace orvane::shell

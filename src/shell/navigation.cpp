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
    const std::string scheme = ascii_lower(scheme_of(url));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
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

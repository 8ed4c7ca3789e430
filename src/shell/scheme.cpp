// From a request the web view makes to the app's origin to the asset that
// answers it.

#include "shell.hpp"

namespace orvane::shell {

SchemeResponse answer_request(std::string_view url, std::string_view app_origin,
                              const std::function<SchemeResponse(std::string_view path)>& serve) {
    if (!serve || !is_app_address(url, app_origin))
        return SchemeResponse{404, "text/plain", "not found"};
    // The path as the web view sent it, still percent-encoded: the asset
    // lookup decodes it once.
    std::string_view path = url.substr(app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    return serve(path);
}

}  // namespace orvane::shell

/*
 * Sends one HTTP request on a fresh curl handle and gathers the whole answer in memory. A JSON
 * body makes it a POST, a null one a GET. A failed transfer is reported as text in error, beside
 * whatever part of the body had arrived, while an HTTP error status counts as an answer.
 */
#include <curl/curl.h>

#include <memory>

#include "platform/engine_system.hpp"

namespace orvane::platform {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeadersDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// curl may deliver the body in many pieces; a return value other than the piece's size would abort
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

LocalAnswer local_request(const std::string& url, const std::string* json_body,
                          std::chrono::seconds timeout) {
    LocalAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {0, "", "cannot start libcurl"};
    std::unique_ptr<curl_slist, HeadersDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The star turns proxies off for every host, so a proxy set in the environment does not get a
    // request meant for this machine.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Limits the whole request, connecting included, in seconds.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    if (json_body) {
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        // curl does not copy the body, so the caller's string must stay unchanged until the
        // transfer ends. The explicit size lets an empty body go out as a POST of length 0.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_body->size()));
    }
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) {
        answer.error = curl_easy_strerror(code);
        return answer;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<int>(status);
    return answer;
}

}  // namespace orvane::platform

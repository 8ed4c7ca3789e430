/*
 * Runs HTTP GETs through libcurl and streams each response to the caller's HttpReceiver instead of
 * keeping it. One easy handle lives as long as the client; get() resets its options each time,
 * while curl may still reuse open connections. The callbacks find the receiver through a Call on
 * get()'s stack, and the final state is folded into an HttpOutcome. get() uses the handle
 * unchecked, so ready() must have returned true first.
 */
#include <curl/curl.h>

#include "platform/engine_system.hpp"

namespace orvane::platform {

struct HttpClient::State {
    CURL* curl = nullptr;
};

HttpClient::HttpClient() : state_(std::make_unique<State>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    state_->curl = curl_easy_init();
}

// The easy handle has to go before the global cleanup that pairs with the constructor's init.
HttpClient::~HttpClient() {
    if (state_->curl) curl_easy_cleanup(state_->curl);
    curl_global_cleanup();
}

bool HttpClient::ready() const { return state_->curl != nullptr; }

namespace {

struct Call {
    CURL* curl;
    HttpReceiver* receiver;
};

// With redirects followed, the header lines of the intermediate responses arrive here too.
// Returning the full count keeps the transfer going.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    static_cast<Call*>(user)->receiver->header_line(std::string_view(data, size * count));
    return size * count;
}

// The status goes along with each chunk, so the receiver can tell a partial answer (206) from a
// full one (200) before storing bytes. When it refuses a chunk, the 0 returned makes curl stop
// with a write error, which permanent_failure() does not count as permanent.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& call = *static_cast<Call*>(user);
    long status = 0;
    curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
    return call.receiver->body(static_cast<int>(status), data, size * count) ? size * count : 0;
}

// The total is 0 while the size is unknown. Both numbers cover this transfer alone, so a resumed
// download starts again from 0 here.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    static_cast<Call*>(user)->receiver->progress(static_cast<std::uint64_t>(now),
                                                 static_cast<std::uint64_t>(total));
    return 0;
}

// True for failures that the same request would meet again, such as a malformed URL or a rejected
// certificate. Timeouts, lost connections and the rest fall to the default.
bool permanent_failure(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

// curl keeps only a pointer to the list, so it must outlive curl_easy_perform(). Freeing a null
// list does nothing.
struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
};

}  // namespace

HttpOutcome HttpClient::get(const HttpGet& request, HttpReceiver& receiver) {
    CURL* curl = state_->curl;
    Call call{curl, &receiver};
    char curl_error[CURL_ERROR_SIZE] = "";
    // A range_from of 500 gives "500-", meaning byte 500 to the end.
    const std::string range =
        request.range_from ? std::to_string(*request.range_from) + "-" : std::string();
    Slist headers;
    for (const auto& header : request.headers) {
        headers.list = curl_slist_append(headers.list, header.c_str());
    }
    // The same list limits redirects, so an https request cannot be led to plain http unless the
    // request allows it.
    const char* protocols = request.plain_http_allowed ? "http,https" : "https";

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    // There is no limit on the total time: a transfer fails only after staying below this rate for
    // the whole stall time.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    if (request.range_from) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    if (headers.list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    HttpOutcome outcome;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    outcome.status = static_cast<int>(status);
    // An HTTP error still counts as completed: a 404 gives completed with status 404, so callers
    // must look at both.
    outcome.completed = code == CURLE_OK;
    if (code != CURLE_OK) {
        outcome.permanent = permanent_failure(code);
        // curl does not fill the buffer for every failure; the generic text stands in when it is
        // empty.
        outcome.error = curl_error[0] ? curl_error : curl_easy_strerror(code);
    }
    return outcome;
}

}  // namespace orvane::platform

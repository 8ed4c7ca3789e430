/*
 * Sends one synchronous HTTP request through WinHTTP and returns the status and the whole body, or
 * status 0 with an error text when no full answer came. A JSON body makes it a POST, its absence a
 * GET. Session, connection and request handles are opened in that order, each from the one before,
 * and close in reverse order on every return. An HTTP error status such as 404 still counts as an
 * answer.
 */
#include "platform/win32/wide.hpp"

#include <winhttp.h>

#include "platform/engine_system.hpp"

namespace orvane::platform {
namespace {

class Internet {
public:
    explicit Internet(HINTERNET handle = nullptr) : handle_(handle) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (handle_) WinHttpCloseHandle(handle_);
    }
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// Call it straight after the failing call, before another one replaces the thread's last error.
// The result is built before the caller's handles close, so closing them cannot change the code.
LocalAnswer failed(const char* doing) {
    return {0, "", std::string(doing) + ": " + win32::system_text(GetLastError())};
}

}  // namespace

LocalAnswer local_request(const std::string& url, const std::string* json_body,
                          std::chrono::seconds timeout) {
    const std::wstring address = win32::to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into `address` instead of a copy. The
    // parts are not NUL-terminated, so they are always read with their lengths.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return failed("a bad address");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra part is the query: "/a?b=1" splits into "/a" and "?b=1", and the request needs
    // both.
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

    // No proxy: the server is on this computer.
    Internet session(WinHttpOpen(L"orvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed("cannot start WinHTTP");
    const int ms = static_cast<int>(timeout.count() * 1000);
    // The limit holds separately for resolving, connecting, sending and receiving, so the whole
    // call may take longer than `timeout`.
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failed("cannot connect");
    Internet call(WinHttpOpenRequest(connection.get(), json_body ? L"POST" : L"GET", path.c_str(),
                                     nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!call) return failed("cannot make the request");
    const wchar_t* headers = json_body ? L"Content-Type: application/json\r\n" : WINHTTP_NO_ADDITIONAL_HEADERS;
    const DWORD body_size = json_body ? static_cast<DWORD>(json_body->size()) : 0;
    if (!WinHttpSendRequest(call.get(), headers, json_body ? static_cast<DWORD>(-1L) : 0,
                            json_body ? const_cast<char*>(json_body->data()) : WINHTTP_NO_REQUEST_DATA,
                            body_size, body_size, 0) ||
        !WinHttpReceiveResponse(call.get(), nullptr)) {
        return failed("no answer");
    }
    LocalAnswer answer;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(call.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(call.get(), &available)) return failed("the answer broke off");
        if (available == 0) break;
        const std::size_t at = answer.body.size();
        answer.body.resize(at + available);
        DWORD got = 0;
        if (!WinHttpReadData(call.get(), answer.body.data() + at, available, &got)) {
            return failed("the answer broke off");
        }
        // Keeps only what was read: with 100 bytes held, 50 available and 30 read, the body ends
        // at 130.
        answer.body.resize(at + got);
    }
    answer.status = static_cast<int>(status);
    return answer;
}

}  // namespace orvane::platform

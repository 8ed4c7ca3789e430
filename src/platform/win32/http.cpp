/*
 * Fetches a URL with a blocking WinHTTP GET and hands the response to a receiver as it arrives.
 * One session, opened by the constructor, serves each request, while connection and request
 * handles are opened anew for each hop of a redirect chain. On a hop, the address is split and its
 * scheme checked, the request is sent and the header lines are passed on; then the loop either
 * moves to the next address or streams the body. During the body a second thread also reports
 * progress, sharing the byte count and the receiver with the reading thread under one mutex.
 * Failures come back as an outcome carrying an error text and a flag for those that are permanent.
 */
#include "platform/win32/wide.hpp"

#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/engine_system.hpp"

namespace orvane::platform {
namespace {

constexpr int most_redirects = 10;

// Sole owner of one WinHTTP handle, closed on leaving scope, so the early returns in get() need no
// cleanup of their own. Copying is deleted because two owners would close the same handle twice; a
// null handle is allowed and tests false.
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

// WinHTTP's own errors are described by its own module, not the system's.
std::string http_error_text(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
        // in buffer, hence the cast and the LocalFree below. Inserts are ignored because no
        // arguments are supplied for them. On failure length is 0 and buffer stays null, which
        // gives an empty text and so the numeric fallback.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
            GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text(buffer != nullptr ? buffer : L"", length);
        LocalFree(buffer);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
            text.pop_back();
        }
        if (!text.empty()) return win32::to_utf8(text);
        return "WinHTTP error " + std::to_string(code);
    }
    return win32::system_text(code);
}

// True for errors that lie in the address or the server's certificate. Codes not listed, timeouts
// and lost connections among them, count as passing.
bool permanent_failure(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_REDIRECT_FAILED:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
            return true;
        default:
            return false;
    }
}

// The default argument is evaluated at the call, before the body runs, so failed() must directly
// follow the call that failed: another system call in between could replace the error code.
HttpOutcome failed(DWORD code = GetLastError()) {
    HttpOutcome outcome;
    outcome.permanent = permanent_failure(code);
    outcome.error = http_error_text(code);
    return outcome;
}

// Asks twice: first without a buffer to learn the size, then for the text. Sizes are in bytes and
// the second one leaves out the terminator: a four-character value needs 10 bytes, is read into 6
// characters, reports 8 and is cut to 4. An absent header gives nullopt.
std::optional<std::wstring> header(HINTERNET request, DWORD which, const wchar_t* name = nullptr) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, which, name, text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// A Location relative to the address it came from, made absolute.
std::optional<std::wstring> resolve(const std::wstring& base, const std::wstring& location) {
    // UrlCombineW takes the capacity in characters and returns the length without the terminator.
    // A result that does not fit in 4096 fails, and get() then reports an invalid URL.
    std::wstring combined(4096, L'\0');
    DWORD length = static_cast<DWORD>(combined.size());
    if (FAILED(UrlCombineW(base.c_str(), location.c_str(), combined.data(), &length, 0))) {
        return std::nullopt;
    }
    combined.resize(length);
    return combined;
}

}  // namespace

struct HttpClient::State {
    HINTERNET session = nullptr;
};

HttpClient::HttpClient() : state_(std::make_unique<State>()) {
    // The system's proxy settings where the system can find them (Windows
    // 8.1 and later), else WinHTTP's own.
    state_->session = WinHttpOpen(L"orvane", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!state_->session) {
        state_->session = WinHttpOpen(L"orvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
}

// Defined here, where State is a complete type, as the unique_ptr needs in order to delete it.
HttpClient::~HttpClient() {
    if (state_->session) WinHttpCloseHandle(state_->session);
}

// False when both attempts to open a session failed; the constructor itself reports nothing.
bool HttpClient::ready() const { return state_->session != nullptr; }

HttpOutcome HttpClient::get(const HttpGet& request, HttpReceiver& receiver) {
    std::wstring address = win32::to_wide(request.url);
    std::wstring extra;
    // Open-ended range: a range_from of 500 sends "Range: bytes=500-", the rest from that offset.
    if (request.range_from) extra += L"Range: bytes=" + std::to_wstring(*request.range_from) + L"-\r\n";
    for (const auto& line : request.headers) extra += win32::to_wide(line) + L"\r\n";
    const std::wstring agent = win32::to_wide(request.user_agent);

    // Redirects are followed here, not by WinHTTP, so that every response of
    // the chain shows its headers (the hub's redirect carries the digest).
    for (int redirects = 0;; ++redirects) {
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        // A length of -1 with a null pointer makes WinHttpCrackUrl point into address instead of
        // copying. The pieces are not null-terminated, so they are copied by length below, before
        // address is replaced for the next hop.
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return failed();
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        // Checked on each hop, so an https address that redirects to plain http is refused too
        // unless the request allows it.
        if (!secure && !(parts.nScheme == INTERNET_SCHEME_HTTP && request.plain_http_allowed)) {
            HttpOutcome outcome;
            outcome.permanent = true;
            outcome.error = "refused to fetch " + win32::to_utf8(address) + ": only https is allowed";
            return outcome;
        }
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        Internet connection(WinHttpConnect(state_->session, host.c_str(), parts.nPort, 0));
        if (!connection) return failed();
        // Declared after the connection, so it is closed before it.
        Internet call(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         secure ? WINHTTP_FLAG_SECURE : 0));
        if (!call) return failed();
        // Must be set before the request is sent; otherwise WinHTTP would follow redirects itself
        // and the loop would not see those responses.
        DWORD feature = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(call.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
        const int connect_ms = static_cast<int>(request.connect_timeout.count() * 1000);
        const int stall_ms = static_cast<int>(request.stall_time.count() * 1000);
        // The order is resolve, connect, send, receive. Zero puts no limit on name resolution, and
        // sending shares the connect limit.
        WinHttpSetTimeouts(call.get(), 0, connect_ms, connect_ms, stall_ms);
        const std::wstring headers = L"User-Agent: " + agent + L"\r\n" + extra;
        if (!WinHttpSendRequest(call.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(call.get(), nullptr)) {
            return failed();
        }

        DWORD status = 0, size = sizeof status;
        WinHttpQueryHeaders(call.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        if (const auto raw = header(call.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF)) {
            const std::string text = win32::to_utf8(*raw);
            std::size_t at = 0;
            // The blank line that ends the headers is skipped because end equals at. For "A:
            // 1\r\nB: 2", the first line ends at 4 and the next starts at 6; no further break is
            // found, so end is 10 and at becomes 12, which ends the loop. The views point into
            // text, so a receiver must copy what it keeps.
            while (at < text.size()) {
                const std::size_t end = std::min(text.find("\r\n", at), text.size());
                if (end > at) receiver.header_line(std::string_view(text).substr(at, end - at));
                at = end + 2;
            }
        }
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                              status == 308;
        if (redirect) {
            const auto location = header(call.get(), WINHTTP_QUERY_LOCATION);
            // A redirect status without a Location falls through and is delivered like an ordinary
            // response, body included.
            if (location) {
                // Ten redirects are followed: at the eleventh, redirects is 10 and 10 + 1 exceeds
                // the limit.
                if (redirects + 1 > most_redirects) {
                    HttpOutcome outcome;
                    outcome.status = static_cast<int>(status);
                    outcome.permanent = true;
                    outcome.error = "too many redirects from " + request.url;
                    return outcome;
                }
                const auto next = resolve(address, *location);
                if (!next) return failed(ERROR_WINHTTP_INVALID_URL);
                address = *next;
                continue;
            }
        }

        HttpOutcome outcome;
        outcome.status = static_cast<int>(status);
        std::uint64_t total = 0;
        // Zero stands for an unknown length. The count covers this response alone, so for a range
        // request it is not the size of the whole file.
        if (const auto length = header(call.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
            total = std::wcstoull(length->c_str(), nullptr, 10);
        }
        std::vector<char> buffer(1 << 16);
        std::uint64_t received = 0;
        // Reads block; meanwhile the receiver still hears about progress
        // every second, as it would from a library with its own loop, so
        // that whoever watches a stalled download sees it is alive. Its calls
        // never overlap.
        std::mutex turn;
        std::condition_variable wake;
        bool finished = false;
        // Reports once immediately, then after each second. wait_for releases turn while it
        // sleeps, letting the reader in. These calls reach the receiver on this thread, not on the
        // caller's.
        std::thread ticker([&] {
            std::unique_lock<std::mutex> held(turn);
            receiver.progress(received, total);
            while (!wake.wait_for(held, std::chrono::seconds(1), [&] { return finished; })) {
                receiver.progress(received, total);
            }
        });
        // Ends the ticker however the block is left, since destroying a joinable std::thread
        // terminates the program. Setting finished under the lock keeps the wake-up from being
        // missed, and after the join no more progress calls come. It is declared after everything
        // it refers to, so it is destroyed while they still exist.
        struct StopTicker {
            std::mutex& turn;
            std::condition_variable& wake;
            bool& finished;
            std::thread& ticker;
            ~StopTicker() {
                {
                    std::lock_guard<std::mutex> held(turn);
                    finished = true;
                }
                wake.notify_all();
                ticker.join();
            }
        } stop_ticker{turn, wake, finished, ticker};
        // WinHTTP's receive timeout ends a silent line; a trickle below the
        // floor for the whole window counts as one too.
        using Clock = std::chrono::steady_clock;
        auto window_start = Clock::now();
        std::uint64_t window_bytes = 0;
        // The bytes a window must bring: at 100 bytes a second over 30 seconds, 3000.
        const std::uint64_t window_floor =
            static_cast<std::uint64_t>(request.stall_bytes_per_second) *
            static_cast<std::uint64_t>(request.stall_time.count());
        for (;;) {
            // A read waits to fill what it asks for; asking for what has come
            // hands each piece on as it arrives, as a partial file must show.
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(call.get(), &available)) {
                HttpOutcome failure = failed();
                failure.status = outcome.status;
                return failure;
            }
            DWORD got = 0;
            // Nothing available still asks for one byte, so that the read returns 0 at the end of
            // the body; 100000 available is capped at the buffer's 65536.
            const DWORD want = std::clamp<DWORD>(available, 1, static_cast<DWORD>(buffer.size()));
            if (!WinHttpReadData(call.get(), buffer.data(), want, &got)) {
                HttpOutcome failure = failed();
                failure.status = outcome.status;
                return failure;
            }
            if (got == 0) break;
            {
                std::lock_guard<std::mutex> held(turn);
                received += got;
                // A receiver that returns false stops the transfer: the outcome carries the status
                // but is neither marked completed nor given an error text.
                if (!receiver.body(static_cast<int>(status), buffer.data(), got)) return outcome;
                receiver.progress(received, total);
            }
            // Tested after a read that brought data, so a window may run longer than stall_time.
            // One that meets the floor starts the next from the current count.
            if (Clock::now() - window_start >= request.stall_time) {
                if (received - window_bytes < window_floor) {
                    outcome.error = "the transfer stalled (under " +
                                    std::to_string(request.stall_bytes_per_second) +
                                    " bytes a second)";
                    return outcome;
                }
                window_start = Clock::now();
                window_bytes = received;
            }
        }
        // Without a known length an early close cannot be told from the end, so the body counts as
        // whole.
        if (total != 0 && received < total) {
            outcome.error = "the connection closed after " + std::to_string(received) + " of " +
                            std::to_string(total) + " bytes";
            return outcome;
        }
        // Completed means that the body arrived, not that the server agreed: a 404 read to its end
        // is completed too, and the caller must look at status.
        outcome.completed = true;
        return outcome;
    }
}

}  // namespace orvane::platform

/*
 * Opens TCP connections and moves bytes over them with time limits, using non-blocking sockets
 * throughout. One function only probes whether a port accepts; the stream methods connect, then
 * send or receive exact amounts. Each operation turns its timeout into one fixed deadline, tries
 * the socket first and waits only when it would block. The Winsock headers come before wide.hpp
 * because that one includes windows.h, which can otherwise bring in the older, conflicting Winsock
 * declarations.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace {

// Winsock is started once for the life of the process and never stopped:
// other threads may be probing while the host exits.
bool winsock_ready() {
    // A static local is initialised once even when threads race here, and a failed start is
    // remembered, not retried.
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace

// Takes a numeric IPv4 address, not a host name. Bad text, a refusal, a timeout and a local socket
// error all come back as false.
bool tcp_accepts(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (InetPtonA(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) != 1) return false;

    // Not inheritable: a child started meanwhile must not keep it open.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    // Closes the socket on every return below, including the successful one: the probe keeps no
    // connection.
    struct Closer {
        SOCKET s;
        ~Closer() { closesocket(s); }
    } closer{s};

    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    // On a non-blocking socket this code means the attempt is under way; any other is a final
    // failure.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

    // A refusal shows in the exception set, an accepted connection in the
    // write set; nothing by the deadline is a timeout.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval wait{};
    // The two fields add up, with the microseconds kept below one million: 1500 ms becomes 1 s and
    // 500000 us.
    wait.tv_sec = static_cast<long>(micros / 1000000);
    wait.tv_usec = static_cast<long>(micros % 1000000);
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) return false;
    int error = 0;
    int length = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           error == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because WSAPoll takes a negative timeout as "wait for ever". A passed deadline
// gives 0, which still checks the socket once.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on the socket until the deadline: true when they came.
bool wait_for(SOCKET s, short events, Clock::time_point deadline, Io& failure) {
    WSAPOLLFD waiting{s, events, 0};
    const int ready = WSAPoll(&waiting, 1, millis_left(deadline));
    if (ready < 0) {
        failure = Io::failed;
        return false;
    }
    if (ready == 0) {
        failure = Io::timed_out;
        return false;
    }
    return true;
}

struct FreeAddresses {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

// Separates a connection that is gone, reported as closed, from other socket errors, reported as
// failed.
bool connection_lost(int code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN;
}

}  // namespace

// Tries each resolved address, IPv4 or IPv6, in the order given and returns the first that
// connects. All share one deadline, and resolving the name uses up part of it, so later addresses
// get only the time left. If none connects, the error tells why the last one tried failed.
Result<TcpStream> TcpStream::connect(std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return Error{"the network is not available"};
    const auto deadline = Clock::now() + timeout;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* found = nullptr;
    const int resolved = GetAddrInfoW(win32::to_wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
    if (resolved != 0) return Error{"cannot find " + std::string(host) + ": " + win32::system_text(resolved)};
    const std::unique_ptr<ADDRINFOW, FreeAddresses> addresses(found);

    std::string why = "no address";
    for (const ADDRINFOW* at = addresses.get(); at; at = at->ai_next) {
        const SOCKET s = WSASocketW(at->ai_family, at->ai_socktype, at->ai_protocol, nullptr, 0,
                                    WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            why = win32::system_text(WSAGetLastError());
            continue;
        }
        TcpStream stream(static_cast<std::uintptr_t>(s));
        // The socket stays non-blocking afterwards; send_all and receive_exact rely on that to
        // keep their own deadlines.
        u_long non_blocking = 1;
        if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
            why = win32::system_text(WSAGetLastError());
            continue;
        }
        if (::connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                why = win32::system_text(WSAGetLastError());
                continue;
            }
            Io failure = Io::failed;
            if (!wait_for(s, POLLWRNORM, deadline, failure)) {
                why = failure == Io::timed_out ? "timed out" : win32::system_text(WSAGetLastError());
                continue;
            }
            // The end of the wait does not prove success: a refused connection ends it too.
            // SO_ERROR holds the result of the attempt, 0 when connected.
            int error = 0;
            int length = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
                error != 0) {
                // If getsockopt itself failed, `error` is still 0 and the reason is in the last
                // Winsock error.
                why = win32::system_text(error != 0 ? error : WSAGetLastError());
                continue;
            }
        }
        // Small requests and answers: each goes out at once.
        const BOOL on = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        return stream;
    }
    return Error{why};
}

// Can be called again without harm, since the handle is reset to `none` after the first close.
void TcpStream::close() {
    if (handle_ != none) closesocket(static_cast<SOCKET>(handle_));
    handle_ = none;
}

// Returns done only when every byte was handed to the system, which does not mean the peer has
// read it. On any other result some bytes may already have gone out, and the caller is not told
// how many. A size of 0 is done at once.
Io TcpStream::send_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const SOCKET s = static_cast<SOCKET>(handle_);
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
        // send takes an int length, so large data goes in pieces of at most 1 MiB. A piece may be
        // accepted in part; the loop moves on by `sent`, not by `piece`.
        const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int sent = ::send(s, bytes, piece, 0);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            Io failure = Io::failed;
            if (!wait_for(s, POLLWRNORM, deadline, failure)) return failure;
            continue;
        }
        return connection_lost(code) ? Io::closed : Io::failed;
    }
    return Io::done;
}

// The receiving twin of send_all: fills the whole buffer or reports why not, in which case the
// buffer may be partly written.
Io TcpStream::receive_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const SOCKET s = static_cast<SOCKET>(handle_);
    auto bytes = static_cast<char*>(data);
    while (size > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const int got = ::recv(s, bytes, piece, 0);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        // The peer ended its side in order. `piece` is at least 1 here, so 0 cannot come from an
        // empty request.
        if (got == 0) return Io::closed;
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
            Io failure = Io::failed;
            if (!wait_for(s, POLLRDNORM, deadline, failure)) return failure;
            continue;
        }
        return connection_lost(code) ? Io::closed : Io::failed;
    }
    return Io::done;
}

}  // namespace orvane::platform

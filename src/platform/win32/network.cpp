#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// Winsock is started once for the life of the process and never stopped:
// other threads may be probing while the host exits.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace

bool tcp_accepts(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (InetPtonA(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) != 1) return false;

    // Not inheritable: a child started meanwhile must not keep it open.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    struct Closer {
        SOCKET s;
        ~Closer() { closesocket(s); }
    } closer{s};

    u_long non_blocking = 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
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
    wait.tv_sec = static_cast<long>(micros / 1000000);
    wait.tv_usec = static_cast<long>(micros % 1000000);
    if (select(0, nullptr, &writable, &failed, &wait) <= 0) return false;
    if (FD_ISSET(s, &failed) || !FD_ISSET(s, &writable)) return false;
    int error = 0;
    int length = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
           error == 0;
}

}  // namespace orvane::platform

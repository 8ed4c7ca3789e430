#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <stdexcept>

namespace orvane::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr int socket_type = SOCK_STREAM;
inline constexpr Socket no_socket = INVALID_SOCKET;
inline void close_socket(Socket s) { closesocket(s); }
inline void start_sockets() {
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}
#else
using Socket = int;
inline constexpr int socket_type = SOCK_STREAM | SOCK_CLOEXEC;
inline constexpr Socket no_socket = -1;
inline void close_socket(Socket s) { ::close(s); }
inline void start_sockets() {}
#endif

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A TCP listener on 127.0.0.1 at a port the system picks.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16) {
        start_sockets();
        socket_ = socket(AF_INET, socket_type, 0);
        sockaddr_in address = loopback_address(0);
        socklen_t length = sizeof address;
        if (socket_ == no_socket ||
            bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, backlog) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { close(); }

    std::uint16_t port() const { return port_; }
    // The next connection, waiting for it.
    Socket accept_client() { return ::accept(socket_, nullptr, nullptr); }
    void close() {
        if (socket_ != no_socket) close_socket(socket_);
        socket_ = no_socket;
    }

private:
    Socket socket_ = no_socket;
    std::uint16_t port_ = 0;
};

// Starts a connection to the loopback port without waiting for its outcome.
inline Socket connect_without_waiting(std::uint16_t port) {
    start_sockets();
    const Socket s = socket(AF_INET, socket_type, 0);
#ifdef _WIN32
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
#else
    fcntl(s, F_SETFL, O_NONBLOCK);
#endif
    const sockaddr_in address = loopback_address(port);
    connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return s;
}

}  // namespace orvane::test

/*
 * Makes TCP connections and moves data over non-blocking sockets. tcp_accepts() only probes
 * whether something listens, while TcpStream connects by host name and then sends or receives
 * exact amounts. Each operation fixes a deadline on the steady clock at entry, tries its socket
 * call first, and polls for the time left only when the call would block. An interrupted poll is
 * repeated with what remains, so signals do not stretch the timeout.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"

namespace orvane::platform {

// Takes a numeric IPv4 address only: there is no name lookup, so "localhost" gives false. A
// listener sees a connection that closes without sending anything.
bool tcp_accepts(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, std::string(ipv4).c_str(), &address.sin_addr) != 1) return false;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Closes the socket on every return below, success included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    // EINPROGRESS means the attempt goes on in the background; other errors are final at once.
    if (errno != EINPROGRESS) return false;

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    pollfd waiting{fd, POLLOUT, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Clamped at 0 because poll() takes a negative timeout as waiting without end.
        const int ready = poll(&waiting, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        break;
    }
    // A refused connection also wakes the poll, so being writable proves nothing; SO_ERROR holds
    // the real outcome.
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below 0, since a negative value would make
// poll() wait forever.
int millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline: true when they came.
bool wait_for(int fd, short events, Clock::time_point deadline, Io& failure) {
    // The returned events are not examined: an error or hang-up also counts as ready, and the
    // caller's next socket call or SO_ERROR query brings it to light. failure is set only when the
    // result is false.
    pollfd waiting{fd, events, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, millis_left(deadline));
        if (ready < 0 && errno == EINTR) continue;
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
}

struct FreeAddresses {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

// Tries the resolved addresses in order and returns the first that connects. All share one
// deadline, which the lookup also uses up, so a slow first address leaves less time for the next.
// If none connects, the error gives the reason of the last one tried.
Result<TcpStream> TcpStream::connect(std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved =
        getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) return Error{"cannot find " + std::string(host) + ": " + gai_strerror(resolved)};
    const std::unique_ptr<addrinfo, FreeAddresses> addresses(found);

    std::string why = "no address";
    for (const addrinfo* at = addresses.get(); at; at = at->ai_next) {
        const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        TcpStream stream(static_cast<std::uintptr_t>(fd));
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                why = std::strerror(errno);
                continue;
            }
            Io failure = Io::failed;
            if (!wait_for(fd, POLLOUT, deadline, failure)) {
                why = failure == Io::timed_out ? "timed out" : std::strerror(errno);
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                // SO_ERROR's value is the connection's own error; errno matters only when
                // getsockopt() itself failed.
                why = std::strerror(error != 0 ? error : errno);
                continue;
            }
        }
        // Small requests and answers: each goes out at once.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return stream;
    }
    return Error{why};
}

// May be called twice: the second call finds none and does nothing.
void TcpStream::close() {
    if (handle_ != none) ::close(static_cast<int>(handle_));
    handle_ = none;
}

// On any result but done, part of the data may already have gone out, and the caller is not told
// how much. The deadline matters only when the socket's buffer is full, so a zero timeout still
// sends what fits at once.
Io TcpStream::send_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const int fd = static_cast<int>(handle_);
    auto bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; this way it is an EPIPE error.
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Io failure = Io::failed;
            if (!wait_for(fd, POLLOUT, deadline, failure)) return failure;
            continue;
        }
        return errno == EPIPE || errno == ECONNRESET ? Io::closed : Io::failed;
    }
    return Io::done;
}

// Succeeds only when all size bytes have arrived. If the peer closes or time runs out midway, the
// bytes received so far are already in data. A size of 0 is done without touching the socket.
Io TcpStream::receive_exact(void* data, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const int fd = static_cast<int>(handle_);
    auto bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got > 0) {
            bytes += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        // Zero bytes mean that the peer ended the stream in order.
        if (got == 0) return Io::closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Io failure = Io::failed;
            if (!wait_for(fd, POLLIN, deadline, failure)) return failure;
            continue;
        }
        return errno == ECONNRESET ? Io::closed : Io::failed;
    }
    return Io::done;
}

}  // namespace orvane::platform

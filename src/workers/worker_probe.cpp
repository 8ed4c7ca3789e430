#include "workers/worker_probe.hpp"

#include <array>
#include <cstring>

#include "platform/platform.hpp"

namespace orvane::workers {
namespace {

// The worker's protocol (llama.cpp's RPC backend, version 6): a request is
// one command byte, its size as 8 bytes and its data; an answer is its size
// as 8 bytes and its data. Every number is little-endian. The first request
// must be the greeting.
constexpr std::uint8_t command_hello = 14;
constexpr std::uint8_t command_device_count = 15;
constexpr std::uint8_t command_device_memory = 11;
constexpr std::uint8_t protocol_major = 6;
constexpr std::size_t capabilities_size = 24;  // transport upgrades offered: none
constexpr std::size_t hello_answer_size = 4 + capabilities_size;

void put_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <std::size_t N>
std::uint64_t get_le(const std::array<std::uint8_t, N>& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

class Exchange {
public:
    Exchange(platform::TcpStream& stream, std::chrono::milliseconds timeout)
        : stream_(stream), timeout_(timeout) {}

    // Sends a request and reads an answer of exactly `answer.size()` bytes.
    template <std::size_t N>
    platform::Io ask(std::uint8_t command, const void* data, std::size_t size,
                     std::array<std::uint8_t, N>& answer, bool& wrong_size) {
        std::array<std::uint8_t, 9> head{};
        head[0] = command;
        put_u64(head.data() + 1, size);
        if (auto io = stream_.send_all(head.data(), head.size(), timeout_); io != platform::Io::done) return io;
        if (size > 0) {
            if (auto io = stream_.send_all(data, size, timeout_); io != platform::Io::done) return io;
        }
        std::array<std::uint8_t, 8> length{};
        if (auto io = stream_.receive_exact(length.data(), length.size(), timeout_); io != platform::Io::done) {
            return io;
        }
        wrong_size = get_le(length, 0, 8) != N;
        if (wrong_size) return platform::Io::failed;
        return stream_.receive_exact(answer.data(), answer.size(), timeout_);
    }

private:
    platform::TcpStream& stream_;
    std::chrono::milliseconds timeout_;
};

Report failed(Report::State state, std::string detail) {
    Report report;
    report.state = state;
    report.detail = std::move(detail);
    return report;
}

}  // namespace

const char* state_name(Report::State state) {
    switch (state) {
        case Report::State::ready: return "ready";
        case Report::State::busy: return "busy";
        case Report::State::unreachable: return "unreachable";
        case Report::State::not_a_worker: return "not_a_worker";
    }
    return "unreachable";
}

Report probe_worker(const Address& where, ProbeTimeouts timeouts) {
    auto connected = platform::TcpStream::connect(where.host, where.port, timeouts.connect);
    if (!connected) return failed(Report::State::unreachable, "no connection: " + connected.error().message);
    platform::TcpStream& stream = connected.value();
    Exchange exchange(stream, timeouts.answer);

    bool wrong_size = false;
    const std::array<std::uint8_t, capabilities_size> offer{};
    std::array<std::uint8_t, hello_answer_size> hello{};
    switch (exchange.ask(command_hello, offer.data(), offer.size(), hello, wrong_size)) {
        case platform::Io::done: break;
        case platform::Io::timed_out:
            return failed(Report::State::busy,
                          "it took the connection but did not answer: it is lending itself to another "
                          "server (a worker serves one at a time)");
        default:
            return failed(Report::State::not_a_worker,
                          wrong_size ? "what listens there does not speak the worker's protocol"
                                     : "what listens there closed the connection without answering");
    }
    Report report;
    report.version = std::to_string(hello[0]) + "." + std::to_string(hello[1]) + "." + std::to_string(hello[2]);
    if (hello[0] != protocol_major) {
        return failed(Report::State::not_a_worker,
                      "it speaks version " + report.version + " of the worker's protocol; this engine speaks " +
                          std::to_string(protocol_major) + ".x (use the same version of Orvane on both)");
    }

    std::array<std::uint8_t, 4> count{};
    if (exchange.ask(command_device_count, nullptr, 0, count, wrong_size) != platform::Io::done) {
        return failed(Report::State::not_a_worker, "it did not say how many devices it lends");
    }
    report.devices = static_cast<std::uint32_t>(get_le(count, 0, 4));
    for (std::uint32_t device = 0; device < report.devices; ++device) {
        std::array<std::uint8_t, 4> request{};
        for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(device >> (8 * i));
        std::array<std::uint8_t, 16> memory{};
        if (exchange.ask(command_device_memory, request.data(), request.size(), memory, wrong_size) !=
            platform::Io::done) {
            return failed(Report::State::not_a_worker, "it did not say how much memory it lends");
        }
        report.free_bytes += get_le(memory, 0, 8);
        report.total_bytes += get_le(memory, 8, 8);
    }
    report.state = Report::State::ready;
    return report;
}

}  // namespace orvane::workers

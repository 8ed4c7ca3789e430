#include "workers/worker_probe.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// What is left of `step` before `deadline`; at least a millisecond, so that
// a step past the deadline fails as timed out rather than waits forever.
std::chrono::milliseconds within(std::chrono::milliseconds step, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(std::chrono::milliseconds(1), std::min(step, left));
}

class Exchange {
public:
    Exchange(platform::TcpStream& stream, std::chrono::milliseconds timeout, Clock::time_point deadline,
             bool& out_of_time)
        : stream_(stream), timeout_(timeout), deadline_(deadline), out_of_time_(out_of_time) {}

    // Sends a request and reads an answer of exactly `answer.size()` bytes.
    template <std::size_t N>
    platform::Io ask(std::uint8_t command, const void* data, std::size_t size,
                     std::array<std::uint8_t, N>& answer, bool& wrong_size) {
        const auto timeout = within(timeout_, deadline_);
        const platform::Io io = ask_within(command, data, size, answer, wrong_size, timeout);
        // A step cut short by the whole check's limit is the limit's doing.
        if (io == platform::Io::timed_out && timeout < timeout_) out_of_time_ = true;
        return io;
    }

private:
    template <std::size_t N>
    platform::Io ask_within(std::uint8_t command, const void* data, std::size_t size,
                            std::array<std::uint8_t, N>& answer, bool& wrong_size,
                            std::chrono::milliseconds timeout) {
        std::array<std::uint8_t, 9> head{};
        head[0] = command;
        put_u64(head.data() + 1, size);
        if (auto io = stream_.send_all(head.data(), head.size(), timeout); io != platform::Io::done) return io;
        if (size > 0) {
            if (auto io = stream_.send_all(data, size, timeout); io != platform::Io::done) return io;
        }
        std::array<std::uint8_t, 8> length{};
        if (auto io = stream_.receive_exact(length.data(), length.size(), timeout); io != platform::Io::done) {
            return io;
        }
        wrong_size = get_le(length, 0, 8) != N;
        if (wrong_size) return platform::Io::failed;
        return stream_.receive_exact(answer.data(), answer.size(), timeout);
    }

private:
    platform::TcpStream& stream_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
    bool& out_of_time_;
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

namespace {

Report probe_within(const Address& where, ProbeTimeouts timeouts, Clock::time_point deadline,
                    bool& out_of_time) {
    auto connected = platform::TcpStream::connect(where.host, where.port, within(timeouts.connect, deadline));
    if (!connected) return failed(Report::State::unreachable, "no connection: " + connected.error().message);
    platform::TcpStream& stream = connected.value();
    Exchange exchange(stream, timeouts.answer, deadline, out_of_time);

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
    if (report.devices > max_devices) {
        return failed(Report::State::not_a_worker,
                      "it says it lends " + std::to_string(report.devices) + " devices, more than any computer has");
    }
    for (std::uint32_t device = 0; device < report.devices; ++device) {
        std::array<std::uint8_t, 4> request{};
        for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(device >> (8 * i));
        std::array<std::uint8_t, 16> memory{};
        if (exchange.ask(command_device_memory, request.data(), request.size(), memory, wrong_size) !=
            platform::Io::done) {
            return failed(Report::State::not_a_worker, "it did not say how much memory it lends");
        }
        const std::uint64_t free = get_le(memory, 0, 8), total = get_le(memory, 8, 8);
        if (free > UINT64_MAX - report.free_bytes || total > UINT64_MAX - report.total_bytes) {
            return failed(Report::State::not_a_worker, "it says it lends more memory than can be counted");
        }
        report.free_bytes += free;
        report.total_bytes += total;
    }
    report.state = Report::State::ready;
    return report;
}

}  // namespace

// The check runs on a thread of its own: the name lookup has no time limit
// of its own, and the caller waits for the whole check no longer than its
// limit. A check given up on ends by itself (every step after the deadline
// times out at once; only a hanging lookup lasts longer) and its report is
// dropped.
Report probe_worker(const Address& where, ProbeTimeouts timeouts) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Report> report;
        bool out_of_time = false;
    };
    const auto shared = std::make_shared<Shared>();
    const auto deadline = Clock::now() + timeouts.whole;
    std::thread([shared, where, timeouts, deadline] {
        bool out_of_time = false;
        Report report = probe_within(where, timeouts, deadline, out_of_time);
        const std::lock_guard lock(shared->mutex);
        shared->report = std::move(report);
        shared->out_of_time = out_of_time;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // A little past the deadline, for a check that reaches it on its own.
    if (shared->done.wait_until(lock, deadline + std::chrono::milliseconds(250),
                                [&] { return shared->report.has_value(); }) &&
        !shared->out_of_time) {
        return std::move(*shared->report);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeouts.whole).count() / 1000.0;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", seconds);
    return failed(Report::State::unreachable,
                  std::string("no answer within ") + limit + " s (finding the address or the answers took too long)");
}

}  // namespace orvane::workers

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/platform.hpp"
#include "support/loopback.hpp"
#include "support/system_fixtures.hpp"
#include "workers/worker_probe.hpp"
#include "workers/workers_file.hpp"

namespace orvane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::Socket;

TEST(WorkerAddress, HostAndPortAsUsersWriteThem) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        std::uint16_t port;
    };
    const Case cases[] = {
        {"192.168.1.20:50052", "192.168.1.20", 50052},
        {"studio.local:1", "studio.local", 1},
        {"[fe80::1%eth0]:50052", "fe80::1%eth0", 50052},
        {"[::1]:65535", "::1", 65535},
        {"192.168.1.20", nullptr, 0},
        {"host:0", nullptr, 0},
        {"host:65536", nullptr, 0},
        {"host:50052x", nullptr, 0},
        {":50052", nullptr, 0},
        {"::1:50052", nullptr, 0},
        {"[::1]50052", nullptr, 0},
        {"a b:50052", nullptr, 0},
        {"host;rm:50052", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_address(c.text);
        if (c.host == nullptr) {
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_NE(parsed.error().message.find("is not a worker's address"), std::string::npos) << c.text;
        } else {
            ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
            EXPECT_EQ(parsed.value().host, c.host);
            EXPECT_EQ(parsed.value().port, c.port);
        }
    }
}

class WorkersFile : public testing::Test {
protected:
    test::TempDir dir_;
    fs::path file_ = dir_.path() / "workers.json";
};

TEST_F(WorkersFile, NoFileIsNoWorkersAndAListIsKeptAsWritten) {
    ASSERT_TRUE(read_workers_json(file_).ok());
    EXPECT_EQ(read_workers_json(file_).value(), Json::array());

    const Json list = Json::parse(R"([{"address": "studio:50052", "name": "Studio", "gpu": "none"},
                                      {"address": "[::1]:50053"}])");
    ASSERT_TRUE(write_workers_json(file_, list).ok());
    EXPECT_EQ(read_workers_json(file_).value(), list) << "members of the user's own are kept";
    const auto workers = read_workers(file_);
    ASSERT_TRUE(workers.ok());
    ASSERT_EQ(workers.value().size(), 2u);
    EXPECT_EQ(workers.value()[0].name, "Studio");
    EXPECT_EQ(workers.value()[1].name, "");
    EXPECT_EQ(workers.value()[1].where.host, "::1");
}

TEST_F(WorkersFile, AFileThatIsNoListSaysWhyAndIsNeverWrittenOver) {
    const std::pair<const char*, const char*> cases[] = {
        {"[{\"address\": \"studio:50052\"", "it is not valid JSON"},
        {"{\"address\": \"studio:50052\"}", "it is not a list"},
        {"[\"studio:50052\"]", "entry 1 is not an object"},
        {"[{\"name\": \"Studio\"}]", "entry 1 has no \"address\" text"},
        {"[{\"address\": \"studio\"}]", "'studio' is not a worker's address"},
        {"[{\"address\": \"a:1\"}, {\"address\": \"a:1\"}]", "entry 2 names a:1 a second time"},
        {"[{\"address\": \"a:1\", \"name\": 7}]", "entry 1 has a \"name\" that is not text"},
    };
    for (const auto& [text, why] : cases) {
        test::write_file(file_, text);
        const auto read = read_workers(file_);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_NE(read.error().message.find(test::text_of(file_) + " is not a list of workers"), std::string::npos)
            << read.error().message;
        EXPECT_NE(read.error().message.find(why), std::string::npos) << read.error().message;

        const auto written = write_workers_json(file_, Json::parse(R"([{"address": "b:2"}])"));
        ASSERT_FALSE(written.ok()) << text;
        EXPECT_NE(written.error().message.find("left as it is"), std::string::npos) << written.error().message;
        EXPECT_EQ(test::read_file(file_), text) << "the user's text is kept";
    }
}

TEST_F(WorkersFile, AListWithAWrongEntryIsRefusedBeforeAnythingIsWritten) {
    ASSERT_TRUE(write_workers_json(file_, Json::parse(R"([{"address": "a:1"}])")).ok());
    const std::string before = test::read_file(file_);
    const auto refused = write_workers_json(file_, Json::parse(R"([{"address": "a:1"}, {"address": "b"}])"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("'b' is not a worker's address"), std::string::npos);
    EXPECT_EQ(test::read_file(file_), before);
}

// A stand-in at the other end of a probe: it takes one connection and does
// what `serve` says with it.
class FakeWorker {
public:
    explicit FakeWorker(std::function<void(Socket)> serve)
        : thread_([this, serve = std::move(serve)] {
              const Socket client = listener_.accept_client();
              accepted_ = true;
              if (client == test::no_socket) return;
              serve(client);
              test::close_socket(client);
          }) {}
    ~FakeWorker() {
        // A probe that never connected leaves the thread waiting: come by once.
        if (!accepted_) (void)platform::TcpStream::connect("127.0.0.1", listener_.port(), std::chrono::seconds(2));
        thread_.join();
        listener_.close();
    }
    Address address() const { return {"127.0.0.1", listener_.port()}; }

private:
    test::LoopbackListener listener_;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

bool read_exact(Socket s, void* data, std::size_t size) {
    auto bytes = static_cast<char*>(data);
    while (size > 0) {
        const auto got = recv(s, bytes, static_cast<int>(size), 0);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(Socket s, const std::vector<std::uint8_t>& bytes) {
    send(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
}

std::vector<std::uint8_t> le(std::uint64_t value, int width) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

std::vector<std::uint8_t> answer(std::vector<std::uint8_t> body) {
    auto out = le(body.size(), 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Reads one request: its command byte and its data.
bool request(Socket s, std::uint8_t& command, std::vector<std::uint8_t>& data) {
    std::array<std::uint8_t, 9> head{};
    if (!read_exact(s, head.data(), head.size())) return false;
    command = head[0];
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t{head[1 + i]} << (8 * i);
    data.resize(size);
    return size == 0 || read_exact(s, data.data(), size);
}

// A worker of the given protocol version, lending two devices.
void speak(Socket s, std::uint8_t major) {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;
    while (request(s, command, data)) {
        if (command == 14) {
            std::vector<std::uint8_t> hello{major, 0, 0, 0};
            hello.resize(28, 0);
            write_all(s, answer(hello));
        } else if (command == 15) {
            write_all(s, answer(le(2, 4)));
        } else if (command == 11) {
            const std::uint64_t gib = std::uint64_t{1} << 30;
            const bool first = data.size() == 4 && data[0] == 0;
            auto body = le(first ? gib : 3 * gib, 8);
            const auto total = le(first ? 2 * gib : 4 * gib, 8);
            body.insert(body.end(), total.begin(), total.end());
            write_all(s, answer(body));
        }
    }
}

TEST(WorkerProbe, TellsAWorkerFromABusyOneAndFromWhatIsNoWorker) {
    const ProbeTimeouts quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
    {
        FakeWorker worker([](Socket s) { speak(s, 6); });
        const auto report = probe_worker(worker.address(), quick);
        EXPECT_EQ(state_name(report.state), std::string("ready")) << report.detail;
        EXPECT_EQ(report.version, "6.0.0");
        EXPECT_EQ(report.devices, 2u);
        EXPECT_EQ(report.free_bytes, std::uint64_t{4} << 30);
        EXPECT_EQ(report.total_bytes, std::uint64_t{6} << 30);
    }
    {
        FakeWorker worker([](Socket s) { speak(s, 5); });
        const auto report = probe_worker(worker.address(), quick);
        EXPECT_EQ(state_name(report.state), std::string("not_a_worker"));
        EXPECT_NE(report.detail.find("version 5.0.0"), std::string::npos) << report.detail;
    }
    {
        // Takes the connection and the greeting, and answers nothing while it
        // serves someone else.
        FakeWorker worker([](Socket s) {
            std::array<char, 33> greeting{};
            read_exact(s, greeting.data(), greeting.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        });
        const auto report = probe_worker(worker.address(), quick);
        EXPECT_EQ(state_name(report.state), std::string("busy")) << report.detail;
    }
    {
        // It reads what it was sent before it answers and closes, as a web
        // server does: closing with the greeting unread would reset the
        // connection, and the answer could be lost with it.
        FakeWorker worker([](Socket s) {
            std::array<char, 33> greeting{};
            read_exact(s, greeting.data(), greeting.size());
            write_all(s, {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'});
        });
        const auto report = probe_worker(worker.address(), quick);
        EXPECT_EQ(state_name(report.state), std::string("not_a_worker"));
        EXPECT_NE(report.detail.find("does not speak"), std::string::npos) << report.detail;
    }
    {
        FakeWorker worker([](Socket) {});
        const auto report = probe_worker(worker.address(), quick);
        EXPECT_EQ(state_name(report.state), std::string("not_a_worker")) << report.detail;
    }
    std::uint16_t closed_port = 0;
    {
        test::LoopbackListener listener;
        closed_port = listener.port();
    }
    const auto report = probe_worker({"127.0.0.1", closed_port}, quick);
    EXPECT_EQ(state_name(report.state), std::string("unreachable"));
    EXPECT_NE(report.detail.find("no connection"), std::string::npos) << report.detail;
}

// A peer that says what it likes: `devices`, each lending `bytes`, each
// answer after `delay`; it answers 1,000 memory questions at most, counted in
// `asked`.
void claim(Socket s, std::uint32_t devices, std::uint64_t bytes, std::chrono::milliseconds delay,
           std::atomic<int>& asked) {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;
    while (request(s, command, data)) {
        std::this_thread::sleep_for(delay);
        if (command == 14) {
            std::vector<std::uint8_t> hello{6, 0, 0, 0};
            hello.resize(28, 0);
            write_all(s, answer(hello));
        } else if (command == 15) {
            write_all(s, answer(le(devices, 4)));
        } else if (command == 11) {
            if (++asked > 1000) return;
            auto body = le(bytes, 8);
            const auto total = le(bytes, 8);
            body.insert(body.end(), total.begin(), total.end());
            write_all(s, answer(body));
        }
    }
}

TEST(WorkerProbe, EndsWithinItsLimitAndBelievesNoImpossibleAnswer) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::uint32_t devices;
        std::uint64_t bytes;
        std::chrono::milliseconds delay;
        const char* state;
        const char* detail;
        int most_asked;
    };
    const Case cases[] = {
        {"every device a 32-bit count can name", 4294967295u, 1u << 30, 0ms, "not_a_worker",
         "it says it lends 4294967295 devices, more than any computer has", 0},
        {"three devices of 2^63 bytes", 3, std::uint64_t{1} << 63, 0ms, "not_a_worker",
         "it says it lends more memory than can be counted", 2},
        {"a hundred devices, each answered slowly", 100, 1u << 30, 50ms, "unreachable",
         "no answer within 1 s (finding the address or the answers took too long)", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> asked{0};
        const auto started = std::chrono::steady_clock::now();
        Report report;
        {
            FakeWorker worker([&](Socket s) { claim(s, c.devices, c.bytes, c.delay, asked); });
            report = probe_worker(worker.address(), {2000ms, 300ms, 1000ms});
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        }
        EXPECT_EQ(state_name(report.state), std::string(c.state));
        EXPECT_EQ(report.detail, c.detail);
        EXPECT_LE(asked.load(), c.most_asked);
    }
}

}  // namespace
}  // namespace orvane::workers

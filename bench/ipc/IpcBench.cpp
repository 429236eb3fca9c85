// Calls over the service socket against a bare Unix-socket ping-pong of the same frames.
//
// A forked service process listens on a service socket in a temporary runtime folder and answers every call
// at once on its connection's thread (the cost of the layer, not of any work). Beside it a forked echo
// process answers each frame it reads on a bare Unix stream socket, the floor that any protocol over this
// socket pays (the same frame sizes, one read and one write per side, no framing, threads or bookkeeping).
// Measured, for a small call ("status" with "{}", answered with 64 bytes of JSON):
// - round trip: --calls=N (default 20000) calls one after the other on one connection, each timed;
//   p50 and p99 in microseconds;
// - throughput: 8 clients, each on its own connection, calling one after the other for --seconds=S (default
// 3);
//   calls per second in all.
// Prints both sides and our figures as a ratio of the bare socket's.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/Message.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ServiceConnection.h"
#include "platform/ipc/ServiceListener.h"
#include "platform/ipc/UnixSocket.h"

namespace {

using namespace nimbret;
using namespace nimbret::ipc;
using Clock = std::chrono::steady_clock;

constexpr const char* kIdentifier = "org.nimbret.bench.ipc";
constexpr int kClients = 8;
const Bytes kPayload{'{', '}'};
const Bytes kAnswer = [] {
    std::string json = R"({"ready":true,"indexed":0,"waiting":0,"modelID":"bench-model-000000000"})";
    json.resize(64, ' ');
    return Bytes(json.begin(), json.end());
}();

class Answering : public ExportedObject {
  public:
    void receive(std::string, Bytes, ReplyHandle reply) override { reply.succeed(kAnswer); }
};

class Delegate : public ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(Connection& connection) override {
        connection.setExportedObject(std::make_shared<Answering>());
        connection.resume();
        return true;
    }
};

[[noreturn]] void runService() {
    Delegate delegate;
    auto listener = ServiceListener::service(kIdentifier);
    listener->setDelegate(&delegate);
    listener->resume();
    serveForever();
}

// Reads exactly `size` bytes; false at the end of the stream.
bool readExactly(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got <= 0) return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

// The bare peer: for every call frame it reads whole, it writes a reply frame of the same size as ours.
[[noreturn]] void runEcho(const std::filesystem::path& socket) {
    UniqueFd listening = listenOn(socket);
    const Bytes callFrame = encodeFrame(CallMessage{1, "status", kPayload});
    const Bytes replyFrame = encodeFrame(ReplyMessage{1, kAnswer, std::nullopt});
    for (;;) {
        int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, size = callFrame.size(), replyFrame] {
            std::vector<std::uint8_t> buffer(size);
            while (readExactly(fd, buffer.data(), size) && sendAll(fd, replyFrame)) {
            }
            ::close(fd);
        }).detach();
    }
}

// One client of either kind: makes one call and waits for its answer.
class Client {
  public:
    virtual ~Client() = default;
    virtual void roundTrip() = 0;
};

class ServiceClient : public Client {
  public:
    ServiceClient() : connection_(ServiceConnection::Options{.identifier = kIdentifier}) {
        connection_.resume();
    }
    void roundTrip() override {
        if (!connection_.callAndWait("status", kPayload).data) std::abort();
    }

  private:
    ServiceConnection connection_;
};

class BareClient : public Client {
  public:
    explicit BareClient(const std::filesystem::path& socket)
        : call_(encodeFrame(CallMessage{1, "status", kPayload})),
          reply_(encodeFrame(ReplyMessage{1, kAnswer, std::nullopt}).size()) {
        int error = 0;
        fd_ = connectTo(socket, error);
        if (!fd_) std::abort();
    }
    void roundTrip() override {
        if (!sendAll(fd_.get(), call_) || !readExactly(fd_.get(), reply_.data(), reply_.size())) std::abort();
    }

  private:
    UniqueFd fd_;
    Bytes call_;
    Bytes reply_;
};

struct Latencies {
    double p50, p99;
};

Latencies roundTrips(Client& client, int calls) {
    for (int i = 0; i < 1000; ++i) client.roundTrip();  // warm up
    std::vector<double> micros(std::size_t(calls), 0.0);
    for (auto& m : micros) {
        auto start = Clock::now();
        client.roundTrip();
        m = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    std::sort(micros.begin(), micros.end());
    return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

template <class Make>
double callsPerSecond(Make make, double seconds) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(make());
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (auto& client : clients) {
        threads.emplace_back([&, c = client.get()] {
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                c->roundTrip();
                ++mine;
            }
            calls += mine;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return double(calls.load()) / elapsed;
}

bool waitForSocket(const std::filesystem::path& socket) {
    for (int i = 0; i < 2000; ++i) {
        int error = 0;
        if (connectTo(socket, error)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 20000;
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind("--calls=", 0) == 0) calls = std::max(100, std::stoi(argument.substr(8)));
        if (argument.rfind("--seconds=", 0) == 0) seconds = std::max(0.1, std::stod(argument.substr(10)));
    }
    auto runtime =
        std::filesystem::temp_directory_path() / ("nimbret-ipc-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto bareSocket = runtime / "bare.sock";

    // Both peers are forked before this process starts a thread.
    pid_t service = ::fork();
    if (service == 0) runService();
    pid_t echo = ::fork();
    if (echo == 0) runEcho(bareSocket);
    if (!waitForSocket(serviceSocketPath(kIdentifier)) || !waitForSocket(bareSocket)) {
        std::fprintf(stderr, "the peers did not start\n");
        return 1;
    }

    ServiceClient ours;
    BareClient bare(bareSocket);
    Latencies oursLatency = roundTrips(ours, calls);
    Latencies bareLatency = roundTrips(bare, calls);
    std::printf("round trip of a small call (%d calls, %zu-byte call frame, %zu-byte reply frame):\n", calls,
                encodeFrame(CallMessage{1, "status", kPayload}).size(),
                encodeFrame(ReplyMessage{1, kAnswer, std::nullopt}).size());
    std::printf("  service socket  p50 %7.1f us  p99 %7.1f us\n", oursLatency.p50, oursLatency.p99);
    std::printf("  bare socket     p50 %7.1f us  p99 %7.1f us\n", bareLatency.p50, bareLatency.p99);
    std::printf("  ratio (ours / bare)  p50 %.2f  p99 %.2f\n", oursLatency.p50 / bareLatency.p50,
                oursLatency.p99 / bareLatency.p99);

    double oursRate = callsPerSecond([] { return std::make_unique<ServiceClient>(); }, seconds);
    double bareRate = callsPerSecond([&] { return std::make_unique<BareClient>(bareSocket); }, seconds);
    std::printf("throughput, %d clients on their own connections for %.1f s each side:\n", kClients, seconds);
    std::printf("  service socket  %9.0f calls/s\n", oursRate);
    std::printf("  bare socket     %9.0f calls/s\n", bareRate);
    std::printf("  ratio (ours / bare)  %.2f\n", oursRate / bareRate);

    ::kill(service, SIGTERM);
    ::kill(echo, SIGTERM);
    ::waitpid(service, nullptr, 0);
    ::waitpid(echo, nullptr, 0);
    std::filesystem::remove_all(runtime);
    return 0;
}

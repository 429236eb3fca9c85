#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the download tests and benchmarks. It serves GET requests for the
// resources it is given, with ETag, Last-Modified, Accept-Ranges and byte ranges (206), and can misbehave on
// request: ignore ranges (200), send a body without its length (ended by closing the connection), redirect,
// answer 404 or 500, answer with something that is not HTTP, or cut a response off mid-body. It listens on a
// port of its own choosing (or the one it is given), serves each connection on its own thread (keep-alive),
// and stops when destroyed or, at the latest, `lifetime` after it started, so a test that forgets it does not
// leave it running.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbret::testsupport {

class LoopbackHttpServer {
  public:
    enum class Behaviour { normal, ignoreRange, noLength, redirect, notFound, serverError, notHTTP };

    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    // Listens on `port`, or on a free port when it is 0; throws std::system_error when it cannot.
    explicit LoopbackHttpServer(std::chrono::seconds lifetime = std::chrono::seconds(300),
                                std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path` (which starts with "/").
    std::string url(const std::string& path) const;

    // Serves `body` at `path`, with the given validators (an ETag made from the body's length otherwise).
    void serve(const std::string& path, std::string body, std::optional<std::string> etag = std::nullopt);
    // Serves the file's contents at `path`, read anew for each request (sent with sendfile).
    void serveFile(const std::string& path, const std::filesystem::path& file);
    // Changes the validator of a resource served from memory.
    void setETag(const std::string& path, std::string etag);

    // How every request is answered from now on.
    void setBehaviour(Behaviour behaviour);
    // The next `times` responses with a body (for `path` only, when given) close the connection after
    // `bytes` bytes of it.
    void cutOffAfter(std::int64_t bytes, int times = 1, std::optional<std::string> path = std::nullopt);
    // While held, requests are received and recorded but not answered; releasing answers them.
    void holdResponses(bool hold);

    // The requests received so far, in order.
    std::vector<Request> requests() const;

  private:
    struct Resource {
        std::string body;
        std::optional<std::filesystem::path> file;
        std::string etag;
        std::string lastModified;
    };

    void acceptLoop();
    void serveConnection(int socket);
    // Answers one request; false when the connection must end.
    bool answer(int socket, const Request& request);

    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_;  // guarded by mutex_
    Behaviour behaviour_ = Behaviour::normal;    // guarded by mutex_
    std::int64_t cutOffBytes_ = 0;               // guarded by mutex_
    int cutOffs_ = 0;                            // guarded by mutex_
    std::optional<std::string> cutOffPath_;      // guarded by mutex_
    bool holding_ = false;                       // guarded by mutex_
    std::condition_variable released_;
    std::vector<Request> requests_;     // guarded by mutex_
    std::vector<int> connections_;      // guarded by mutex_: open sockets, shut down on stop
    std::vector<std::thread> threads_;  // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace nimbret::testsupport

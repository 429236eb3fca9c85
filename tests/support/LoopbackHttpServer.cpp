/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads requests,
 * records them and answers them in turn. The setters and those threads meet in state guarded by
 * mutex_; an answer copies what it needs under the lock and sends without it, so a slow client
 * does not block the test. The destructor relies on stopping_, released_ and the list of open
 * sockets to wake whatever thread is waiting before it joins them.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace nimbret::testsupport {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Sends everything or returns false. The kernel may take only part, so the loop advances by what
// went out: 4 of 10 bytes sent leaves 6. MSG_NOSIGNAL turns a departed client into an error
// instead of SIGPIPE.
bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendFileRange(int socket, const std::filesystem::path& path, std::int64_t first, std::int64_t count) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    off_t offset = first;
    bool ok = true;
    while (count > 0) {
        // The kernel advances offset itself, so only count is adjusted here. One call asks for at
        // most 1 GiB, and a larger range takes several.
        ssize_t sent = ::sendfile(socket, file, &offset,
                                  static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 30)));
        // Zero means the file ended before count bytes were sent. Reporting failure closes the
        // connection, so the client does not wait for bytes that were announced but never come.
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            ok = false;
            break;
        }
        count -= sent;
    }
    ::close(file);
    return ok;
}

// "bytes=first-" or "bytes=first-last"; nothing for anything else.
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> parseRange(const std::string& value) {
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    auto spec = value.substr(6);
    auto dash = spec.find('-');
    // A range without a start ("bytes=-500") or a list of ranges counts as not understood, and
    // answer then sends the whole body with 200. "bytes=100-" gives 100 and no end, "bytes=0-99"
    // gives 0 and 99.
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    // std::stoll throws on text that is not a number and on overflow; both mean no range.
    try {
        std::int64_t first = std::stoll(spec.substr(0, dash));
        std::optional<std::int64_t> last;
        if (dash + 1 < spec.size()) last = std::stoll(spec.substr(dash + 1));
        return std::make_pair(first, last);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// The lookup is exact, and serveConnection stores names in lower case, so `name` must be in lower
// case too.
std::optional<std::string> LoopbackHttpServer::Request::header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

LoopbackHttpServer::LoopbackHttpServer(std::chrono::seconds lifetime, std::uint16_t port)
    : deadline_(std::chrono::steady_clock::now() + lifetime) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    // With port 0 the kernel picks one at bind, so the real number has to be read back before url
    // can be used.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since the loop reads listener_ and deadline_. The socket already listens, so a
    // client may connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        // Setting the flag under the mutex keeps a thread in answer from missing it between
        // testing its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    released_.notify_all();
    // Once the acceptor has ended, no connection or thread can be added to the lists handled
    // below.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int socket : connections_) ::shutdown(socket, SHUT_RDWR);
        // The threads are joined outside the lock because each takes mutex_ at its end to remove
        // its socket; joining them with the lock held would deadlock.
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttpServer::serve(const std::string& path, std::string body, std::optional<std::string> etag) {
    std::lock_guard lock(mutex_);
    // Must be built before the body is moved away. Five bytes give the tag "5-1" in quotes, so two
    // bodies of equal length share a tag unless the caller passes one.
    auto tag = etag.value_or("\"" + std::to_string(body.size()) + "-1\"");
    resources_[path] =
        Resource{std::move(body), std::nullopt, std::move(tag), "Wed, 21 Oct 2026 07:28:00 GMT"};
}

void LoopbackHttpServer::serveFile(const std::string& path, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    // The tag keeps the size the file has now, while answer measures the file again for each
    // request. A missing file throws here, before anything is registered.
    auto tag = "\"" + std::to_string(std::filesystem::file_size(file)) + "-f\"";
    resources_[path] = Resource{"", file, std::move(tag), "Wed, 21 Oct 2026 07:28:00 GMT"};
}

void LoopbackHttpServer::setETag(const std::string& path, std::string etag) {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a path that was not registered.
    resources_.at(path).etag = std::move(etag);
}

void LoopbackHttpServer::setBehaviour(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
}

void LoopbackHttpServer::cutOffAfter(std::int64_t bytes, int times, std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    cutOffBytes_ = bytes;
    cutOffs_ = times;
    cutOffPath_ = std::move(path);
}

void LoopbackHttpServer::holdResponses(bool hold) {
    {
        std::lock_guard lock(mutex_);
        holding_ = hold;
    }
    released_.notify_all();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
        pollfd entry{listener_, POLLIN, 0};
        // Waiting at most 50 ms at a time lets the loop notice stopping_ and the deadline; a bare
        // accept would block until a client came.
        if (::poll(&entry, 1, 50) <= 0) continue;
        int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        // A connection that sends nothing for a minute ends, so no thread waits forever.
        timeval timeout{60, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Head and body go out in separate writes, and this keeps small ones from being delayed.
        int yes = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so that thread finds the socket to remove when it ends.
        connections_.push_back(socket);
        threads_.emplace_back([this, socket] { serveConnection(socket); });
    }
}

void LoopbackHttpServer::serveConnection(int socket) {
    // sendfile takes no MSG_NOSIGNAL: a client that leaves mid-body must not end the process that serves.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    // The mask holds for this thread only. With the signal blocked, sendfile fails with EPIPE and
    // sendFileRange returns false.
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    std::string buffer;
    char chunk[8192];
    bool open = true;
    while (open && !stopping_) {
        auto end = buffer.find("\r\n\r\n");
        // Without a complete head, more is read. The connection ends when the client closes, the
        // receive times out or fails, or the buffer has passed 64 KiB.
        if (end == std::string::npos) {
            ssize_t received = ::recv(socket, chunk, sizeof chunk, 0);
            if (received <= 0 || buffer.size() > 64 * 1024) break;
            buffer.append(chunk, static_cast<std::size_t>(received));
            continue;
        }
        Request request;
        std::string head = buffer.substr(0, end);
        // What follows the blank line stays in the buffer as the start of the next request, so
        // requests sent back to back are answered in order.
        buffer.erase(0, end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        auto firstSpace = line.find(' ');
        // If no space was found, firstSpace + 1 wraps to 0, and this search finds none either; the
        // check below covers both.
        auto secondSpace = line.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) break;
        request.method = line.substr(0, firstSpace);
        request.path = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Each round takes one field, from behind a line break to the next or to the end of the
        // head. In "GET /a HTTP/1.1\r\nHost: x" lineEnd is 15, the field starts at 17, and the
        // missing next break ends the loop.
        while (lineEnd != std::string::npos) {
            std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string field =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            auto colon = field.find(':');
            if (colon == std::string::npos) continue;
            auto value = field.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // A repeated field replaces the earlier value.
            request.headers[lower(field.substr(0, colon))] = value;
        }
        {
            // Recorded before answering, so a test can see a request through requests() while its
            // response is held.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        open = answer(socket, request) && lower(request.header("connection").value_or("")) != "close";
    }
    ::shutdown(socket, SHUT_RDWR);
    // Removal and close share one lock. Otherwise the destructor could shut down a descriptor
    // number that was already closed and reused.
    std::lock_guard lock(mutex_);
    connections_.erase(std::remove(connections_.begin(), connections_.end(), socket), connections_.end());
    ::close(socket);
}

bool LoopbackHttpServer::answer(int socket, const Request& request) {
    Behaviour behaviour;
    std::optional<Resource> resource;
    // -1 means no cut, because 0 is a valid cut: the head is sent and no byte of the body.
    std::int64_t cutOff = -1;
    {
        std::unique_lock lock(mutex_);
        // The wait gives up the lock, so setters still work while responses are held. The settings
        // are read afterwards, so a change made during the hold applies to the held requests.
        // Stopping also ends the wait, or the destructor could not join this thread.
        released_.wait(lock, [&] { return !holding_ || stopping_; });
        behaviour = behaviour_;
        // The query plays no part in the lookup: "/a?moved" finds the resource "/a".
        auto path = request.path.substr(0, request.path.find('?'));
        if (auto it = resources_.find(path); it != resources_.end()) resource = it->second;
        if (cutOffs_ > 0 && resource && (!cutOffPath_ || *cutOffPath_ == path) &&
            (behaviour == Behaviour::normal || behaviour == Behaviour::ignoreRange)) {
            --cutOffs_;
            cutOff = cutOffBytes_;
        }
    }
    // `extra` holds whole header lines, each with its own line break. The length is announced, so
    // the connection can stay open after such an answer.
    const auto simple = [&](int code, const std::string& reason, const std::string& extra) {
        std::string body = reason + "\n";
        std::string text = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + extra +
                           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
        return sendAll(socket, text.data(), text.size());
    };
    if (behaviour == Behaviour::notHTTP) {
        // Another protocol's greeting, as a server of another service on the catalogue's port would send.
        const std::string greeting = "SSH-2.0-OpenSSH_9.2\r\n";
        sendAll(socket, greeting.data(), greeting.size());
        return false;
    }
    if (request.method != "GET") return simple(405, "Method Not Allowed", "");
    // The target is redirected again for as long as this behaviour is set.
    if (behaviour == Behaviour::redirect)
        return simple(302, "Found", "Location: " + url(request.path + "?moved") + "\r\n");
    if (behaviour == Behaviour::serverError) return simple(500, "Internal Server Error", "");
    if (behaviour == Behaviour::notFound || !resource) return simple(404, "Not Found", "");

    const std::int64_t size = resource->file
                                  ? static_cast<std::int64_t>(std::filesystem::file_size(*resource->file))
                                  : static_cast<std::int64_t>(resource->body.size());
    std::int64_t first = 0;
    std::int64_t last = size - 1;
    bool partial = false;
    auto range = request.header("range");
    auto ifRange = request.header("if-range");
    // A client resuming with an outdated validator gets the whole body with 200, so it cannot join
    // parts of two versions.
    const bool validatorHolds = !ifRange || *ifRange == resource->etag || *ifRange == resource->lastModified;
    if (range && validatorHolds && behaviour == Behaviour::normal) {
        if (auto parsed = parseRange(*range)) {
            // Positions count from 0, so for 100 bytes "bytes=100-" already lies past the end.
            if (parsed->first >= size) {
                return simple(416, "Range Not Satisfiable",
                              "Content-Range: bytes */" + std::to_string(size) + "\r\n");
            }
            first = parsed->first;
            // Both ends are inclusive, and an end past the body is cut back: of 100 bytes,
            // "bytes=90-200" becomes 90 to 99, a length of 10, reported as "bytes 90-99/100".
            last = std::min(parsed->second.value_or(size - 1), size - 1);
            partial = true;
        }
    }
    const std::int64_t length = last - first + 1;
    // Without a length the body ends where the connection does.
    const bool announcesLength = behaviour != Behaviour::noLength;
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + resource->etag +
            "\r\nLast-Modified: " + resource->lastModified + "\r\n";
    if (announcesLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (partial) {
        head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                std::to_string(size) + "\r\n";
    }
    head += "\r\n";
    if (!sendAll(socket, head.data(), head.size())) return false;
    // The head has announced the full length, so a cut shows as a body that is too short: with
    // length 1000 and a cut at 300, the client is promised 1000 bytes and gets 300.
    const std::int64_t count = cutOff >= 0 ? std::min(cutOff, length) : length;
    const bool sent = resource->file
                          ? sendFileRange(socket, *resource->file, first, count)
                          : sendAll(socket, resource->body.data() + first, static_cast<std::size_t>(count));
    // False makes serveConnection close the socket, which completes a cut and marks the end of a
    // body sent without a length.
    return sent && cutOff < 0 && announcesLength;
}

}  // namespace nimbret::testsupport

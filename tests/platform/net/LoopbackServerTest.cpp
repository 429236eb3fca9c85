// The loopback HTTP server of the download tests and the demonstration's catalogue: a client that leaves in
// the middle of a file's body ends neither the server nor the process it serves in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/net/HttpSession.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {
namespace {

// Connects to the server, asks for `path`, reads a little of the answer and leaves: it stops sending first,
// so the server's connection is half closed when the reset comes, the way that makes its next write raise
// SIGPIPE.
void leaveMidBody(const LoopbackHttpServer& server, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    char chunk[4096];
    ASSERT_GT(::recv(fd, chunk, sizeof chunk, MSG_WAITALL), 0);
    ::shutdown(fd, SHUT_WR);
    ::usleep(20'000);
    ::close(fd);
}

TEST(LoopbackServer, AClientLeavingMidBodyLeavesTheServerServing) {
    TemporaryFolder folder;
    const auto file = folder.write("model.bin", std::string(32 << 20, 'm'));
    LoopbackHttpServer server;
    server.serveFile("/models/m/model.bin", file);
    for (int client = 0; client < 3; ++client) leaveMidBody(server, "/models/m/model.bin");

    net::HttpSession::Configuration configuration;
    configuration.temporaryDirectory = folder / "transfers";
    configuration.allowsLoopbackHTTP = true;
    net::HttpSession session(configuration);
    const auto result =
        session.download(net::HttpRequest(*URL::parse(server.url("/models/m/model.bin"))), nullptr, 32 << 20);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(std::filesystem::file_size(result.location), std::uintmax_t(32 << 20));
}

}  // namespace
}  // namespace nimbret::testsupport

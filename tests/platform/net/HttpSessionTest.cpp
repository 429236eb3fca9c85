// The HTTP session against the local test server: whole transfers, resumption with Range and If-Range, the
// answers that start a file over, redirects that are never followed, and the addresses a session refuses.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/crypto/Sha256.h"
#include "platform/net/HttpSession.h"
#include "platform/net/ResumeData.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolder.h"

namespace nimbret::net {
namespace {

using testsupport::LoopbackHttpServer;
using testsupport::TemporaryFolder;

std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
    return text;
}

struct RecordingDelegate : DownloadDelegate {
    std::vector<std::int64_t> totals;
    std::int64_t expected = 0;
    void didWriteData(std::int64_t, std::int64_t totalBytesWritten,
                      std::int64_t totalBytesExpected) override {
        totals.push_back(totalBytesWritten);
        expected = totalBytesExpected;
    }
};

class HttpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
#ifndef NIMBRET_ALLOW_LOOPBACK_HTTP
        GTEST_SKIP() << "built without plain HTTP to loopback addresses";
#endif
        server.serve("/models/m/model.bin", body);
    }

    HttpSession::Configuration configuration() const {
        HttpSession::Configuration result;
        result.temporaryDirectory = temporary.path();
        result.allowsLoopbackHTTP = true;
        return result;
    }

    HttpRequest request(const std::string& path = "/models/m/model.bin") const {
        HttpRequest result(*URL::parse(server.url(path)));
        result.setHeader("Accept-Encoding", "identity");
        return result;
    }

    // Cuts the next response off after `bytes` and returns the failed transfer's resume data.
    std::string cutTransfer(HttpSession& session, std::int64_t bytes) {
        server.cutOffAfter(bytes);
        try {
            session.download(request());
        } catch (const TransferError& error) {
            EXPECT_EQ(error.code(), TransferError::Code::connectionLost);
            EXPECT_TRUE(error.resumeData());
            return error.resumeData().value_or("");
        }
        ADD_FAILURE() << "the cut transfer succeeded";
        return "";
    }

    const std::string body = pattern(3 * 1024 * 1024 + 17);
    TemporaryFolder temporary;
    LoopbackHttpServer server;
};

TEST_F(HttpSessionTest, DownloadsAWholeResourceWithTheCallersHeadersAndProgress) {
    HttpSession session(configuration());
    RecordingDelegate delegate;
    const auto result = session.download(request(), &delegate);
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.location.parent_path(), temporary.path());
    EXPECT_EQ(contents(result.location), body);
    ASSERT_FALSE(delegate.totals.empty());
    EXPECT_TRUE(std::is_sorted(delegate.totals.begin(), delegate.totals.end()));
    EXPECT_EQ(delegate.totals.back(), std::int64_t(body.size()));
    EXPECT_EQ(delegate.expected, std::int64_t(body.size()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
    EXPECT_FALSE(requests[0].header("cookie"));
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_FALSE(requests[0].header("range"));
}

TEST_F(HttpSessionTest, AnswersOtherThanSuccessEndTheTransferWithTheirResponse) {
    struct Case {
        LoopbackHttpServer::Behaviour behaviour;
        int status;
    };
    HttpSession session(configuration());
    for (auto [behaviour, status] : {Case{LoopbackHttpServer::Behaviour::redirect, 302},
                                     Case{LoopbackHttpServer::Behaviour::notFound, 404},
                                     Case{LoopbackHttpServer::Behaviour::serverError, 500}}) {
        server.setBehaviour(behaviour);
        const auto before = server.requests().size();
        const auto result = session.download(request());
        EXPECT_EQ(result.response.statusCode, status);
        EXPECT_EQ(server.requests().size(), before + 1) << "a redirect is never followed";
        std::filesystem::remove(result.location);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(HttpSessionTest, AnAnswerThatIsNotHTTPFailsAsSuch) {
    HttpSession session(configuration());
    server.setBehaviour(LoopbackHttpServer::Behaviour::notHTTP);
    try {
        session.download(request());
        ADD_FAILURE() << "an answer that is not HTTP was taken";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.code(), TransferError::Code::notHTTP);
        EXPECT_STREQ(error.what(), "The server's answer wasn't HTTP.");
        EXPECT_FALSE(error.resumeData());
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(HttpSessionTest, NoFileGrowsPastTheExpectedLength) {
    struct Case {
        const char* name;
        LoopbackHttpServer::Behaviour behaviour;
        std::int64_t length;  // the length expected for the body of 3 MiB + 17 bytes
        std::int64_t mostWritten;
    };
    const auto size = std::int64_t(body.size());
    HttpSession session(configuration());
    for (const auto& [name, behaviour, length, mostWritten] :
         {Case{"a longer length announced", LoopbackHttpServer::Behaviour::normal, size / 4, 0},
          Case{"a shorter length announced", LoopbackHttpServer::Behaviour::normal, size + 1, 0},
          Case{"more bytes without a length", LoopbackHttpServer::Behaviour::noLength, size / 4, size / 4}}) {
        SCOPED_TRACE(name);
        server.setBehaviour(behaviour);
        RecordingDelegate delegate;
        try {
            session.download(request(), &delegate, length);
            ADD_FAILURE() << "downloaded";
        } catch (const TransferError& error) {
            EXPECT_EQ(error.code(), TransferError::Code::wrongLength);
            EXPECT_FALSE(error.resumeData());
        }
        EXPECT_LE(delegate.totals.empty() ? 0 : delegate.totals.back(), mostWritten);
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
    // The length the answer tells, or the bytes that come without one, as expected.
    for (auto behaviour : {LoopbackHttpServer::Behaviour::normal, LoopbackHttpServer::Behaviour::noLength}) {
        server.setBehaviour(behaviour);
        const auto result = session.download(request(), nullptr, size);
        EXPECT_EQ(contents(result.location), body);
        std::filesystem::remove(result.location);
    }
    // A continuation whose resource has another length in all.
    server.setBehaviour(LoopbackHttpServer::Behaviour::normal);
    RecordingDelegate delegate;
    try {
        session.download(cutTransfer(session, 1'000'000), &delegate, size - 1);
        ADD_FAILURE() << "resumed";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.code(), TransferError::Code::wrongLength);
    }
    EXPECT_TRUE(delegate.totals.empty());
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(HttpSessionTest, ACutTransferResumesWithRangeAndIfRange) {
    HttpSession session(configuration());
    const auto data = cutTransfer(session, 1'000'000);
    const auto record = ResumeData::decode(data);
    EXPECT_EQ(record.received, 1'000'000);
    EXPECT_EQ(record.url.absoluteString(), server.url("/models/m/model.bin"));
    EXPECT_EQ(std::filesystem::file_size(record.partialFile), 1'000'000u);

    RecordingDelegate delegate;
    const auto result = session.download(data, &delegate);
    EXPECT_EQ(result.response.statusCode, 206);
    EXPECT_EQ(result.location, record.partialFile);
    EXPECT_EQ(contents(result.location), body);
    EXPECT_GT(delegate.totals.front(), 1'000'000) << "the count includes the bytes resumed from";
    EXPECT_EQ(delegate.totals.back(), std::int64_t(body.size()));
    const auto last = server.requests().back();
    EXPECT_EQ(last.header("range"), "bytes=1000000-");
    EXPECT_EQ(last.header("if-range"), record.etag);
}

TEST_F(HttpSessionTest, AnyAnswerButTheAskedRangeStartsTheFileOver) {
    // A server that ignores ranges, and a resource that changed since (If-Range fails), both answer 200.
    for (bool changeResource : {false, true}) {
        SCOPED_TRACE(changeResource ? "changed resource" : "ranges ignored");
        HttpSession session(configuration());
        const auto data = cutTransfer(session, 500'000);
        if (changeResource) {
            server.setETag("/models/m/model.bin", "\"other\"");
        } else {
            server.setBehaviour(LoopbackHttpServer::Behaviour::ignoreRange);
        }
        RecordingDelegate delegate;
        const auto result = session.download(data, &delegate);
        EXPECT_EQ(result.response.statusCode, 200);
        EXPECT_EQ(contents(result.location), body);
        EXPECT_LE(delegate.totals.front(), 512 * 1024) << "counted from the start";
        std::filesystem::remove(result.location);
        server.setBehaviour(LoopbackHttpServer::Behaviour::normal);
        server.setETag("/models/m/model.bin", "\"same\"");
    }
}

TEST_F(HttpSessionTest, ACutResumedTransferGivesResumeDataForEverythingSoFar) {
    HttpSession session(configuration());
    const auto first = cutTransfer(session, 300'000);
    server.cutOffAfter(200'000);
    try {
        session.download(first);
        FAIL() << "the second transfer was cut too";
    } catch (const TransferError& error) {
        ASSERT_TRUE(error.resumeData());
        EXPECT_EQ(ResumeData::decode(*error.resumeData()).received, 500'000);
        EXPECT_EQ(contents(session.download(*error.resumeData()).location), body);
    }
}

TEST_F(HttpSessionTest, RefusesResumeDataItCannotUse) {
    HttpSession session(configuration());
    const auto data = cutTransfer(session, 100'000);
    auto record = ResumeData::decode(data);
    const auto expectBadResumeData = [&](const std::string& text) {
        try {
            session.download(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const TransferError& error) {
            EXPECT_EQ(error.code(), TransferError::Code::badResumeData);
        }
    };
    expectBadResumeData("{}");
    auto foreign = record;
    foreign.partialFile = temporary.path() / "model.bin";
    std::ofstream(foreign.partialFile) << "keep me";
    expectBadResumeData(foreign.encoded());
    EXPECT_EQ(contents(foreign.partialFile), "keep me") << "a file that is not the session's is left alone";
    auto longer = record;
    longer.received = 200'000;
    expectBadResumeData(longer.encoded());
    expectBadResumeData(data);  // the short partial file was removed by the attempt above
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpSessionTest, RefusesEverythingButHTTPSAndAllowedLoopbackHTTP) {
    auto strict = configuration();
    strict.allowsLoopbackHTTP = false;
    HttpSession refusing(strict);
    HttpSession session(configuration());
    const auto expectRefused = [](HttpSession& on, const std::string& address) {
        try {
            on.download(HttpRequest(*URL::parse(address)));
            ADD_FAILURE() << "accepted " << address;
        } catch (const TransferError& error) {
            EXPECT_EQ(error.code(), TransferError::Code::unsupportedURL) << address;
        }
    };
    expectRefused(refusing, server.url("/models/m/model.bin"));
    for (const std::string& address :
         {std::string("http://192.0.2.1/models/m/model.bin"), std::string("http://localhost:1/x"),
          std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
          "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/models/m/model.bin",
          std::string("https://user@example.invalid/x")}) {
        expectRefused(session, address);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(HttpSessionTest, AServerThatNeverAnswersTimesOut) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    auto quick = configuration();
    quick.requestTimeout = std::chrono::seconds(1);
    HttpSession session(quick);
    try {
        session.download(
            HttpRequest(*URL::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x")));
        ADD_FAILURE() << "no time-out";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.code(), TransferError::Code::timedOut);
        EXPECT_FALSE(error.resumeData());
        EXPECT_EQ(std::string(error.what()), "The request timed out.");
    }
    ::close(listener);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(HttpSessionTest, ComputesTheDigestWhileReceivingAlsoForResumedAndRestartedFiles) {
    auto hashing = configuration();
    hashing.computesSha256 = true;
    HttpSession session(hashing);
    const auto expected = hexDigest(Sha256::of(body));
    EXPECT_EQ(session.download(request()).sha256, expected);
    EXPECT_EQ(session.download(cutTransfer(session, 700'000)).sha256, expected) << "resumed with a 206";
    const auto data = cutTransfer(session, 400'000);
    server.setBehaviour(LoopbackHttpServer::Behaviour::ignoreRange);
    EXPECT_EQ(session.download(data).sha256, expected) << "started over with a 200";
    HttpSession plain(configuration());
    EXPECT_FALSE(plain.download(request()).sha256);
}

TEST_F(HttpSessionTest, AnInvalidatedSessionTransfersNothing) {
    HttpSession session(configuration());
    session.invalidateAndCancel();
    try {
        session.download(request());
        FAIL();
    } catch (const TransferError& error) {
        EXPECT_EQ(error.code(), TransferError::Code::cancelled);
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nimbret::net

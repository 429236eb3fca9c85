/*
 * Downloads resources into temporary files through one reused libcurl handle, with resuming and an
 * optional SHA-256. Both download() overloads prepare a Transfer, fresh or from resume data, and
 * perform() runs it under the session's mutex, so transfers of a session run one after another.
 * libcurl hands header lines to the response head and then body bytes to onBody(), where the first
 * bytes make beginBody() choose between continuing the file and starting over. perform() returns
 * the closed file or throws a TransferError, which carries resume data when the partial file is
 * kept; otherwise the file is removed.
 */
#include "platform/net/HttpSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <curl/curl.h>

#include "platform/crypto/Sha256Pipeline.h"
#include "platform/net/ResumeData.h"

namespace nimbret::net {

namespace {

// isTemporaryFile() recognises files by this prefix, so changing it makes existing partial files
// and their resume data unusable.
constexpr std::string_view temporaryPrefix = ".download-";
constexpr long receiveBufferSize = 512 * 1024;

#ifdef NIMBRET_ALLOW_LOOPBACK_HTTP
// Plain HTTP needs this build setting and the session's allowsLoopbackHTTP together.
constexpr bool loopbackHTTPBuilt = true;
#else
constexpr bool loopbackHTTPBuilt = false;
#endif

void initialiseLibrary() {
    // The static runs the global set-up once per process, even when several threads make sessions
    // at once. A failure is remembered and thrown again on later calls.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK)
        throw TransferError(TransferError::Code::other, std::nullopt, curl_easy_strerror(code));
}

bool isLoopbackHost(std::string_view host) {
    if (host == "[::1]") return true;
    in_addr address{};
    const std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The scheme a URL may use in this session ("https", or "http" for an allowed loopback address), or nothing
// when it is refused: another scheme, credentials in it, or a text that is no URL.
std::optional<std::string> allowedScheme(const URL& url, bool allowsLoopbackHTTP) {
    CURLU* parts = curl_url();
    if (!parts) return std::nullopt;
    std::optional<std::string> result;
    char* scheme = nullptr;
    char* host = nullptr;
    char* user = nullptr;
    // libcurl's own parser splits the URL, so this check and the transfer agree on scheme and
    // host. Any user part makes the last call return something other than CURLUE_NO_USER and so
    // refuses the URL.
    if (curl_url_set(parts, CURLUPART_URL, url.absoluteString().c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_USER, &user, 0) == CURLUE_NO_USER) {
        const std::string_view name(scheme);
        if (name == "https") {
            result = "https";
        } else if (name == "http" && loopbackHTTPBuilt && allowsLoopbackHTTP && isLoopbackHost(host)) {
            result = "http";
        }
    }
    // curl_free accepts null, so parts that were never fetched because the chain stopped early
    // need no test.
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_url_cleanup(parts);
    return result;
}

// Gives only a first answer: perform() replaces it when the transfer's flags know the cause
// better, since a callback that stops a transfer shows up here merely as CURLE_WRITE_ERROR.
TransferError::Code codeFor(CURLcode code) {
    using Code = TransferError::Code;
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return Code::unsupportedURL;
        // The scheme was checked before the transfer: curl refuses a protocol only for the answer, one
        // without a status line (HTTP/0.9) or of another protocol.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return Code::notHTTP;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Code::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return Code::cannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return Code::timedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Code::connectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            return Code::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return Code::serverCertificateUntrusted;
        case CURLE_WRITE_ERROR:
            return Code::cannotWriteFile;
        default:
            return Code::other;
    }
}

// Writes the whole buffer; false on failure.
bool writeAll(int descriptor, const char* data, std::size_t size) {
    // write() may take fewer bytes than offered, so the loop goes on with the rest. An
    // interruption by a signal before anything was written is simply retried.
    while (size > 0) {
        ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// One transfer's state, shared with libcurl's callbacks.
struct HttpSession::Transfer {
    HttpRequest request;
    std::filesystem::path file;
    // Open while not negative, and closed by the destructor. Code that closes it earlier must set
    // it back to -1, or the number would be closed twice, possibly after another file has received
    // it.
    int descriptor = -1;
    std::int64_t offset = 0;   // bytes of a resumed partial file asked to be kept (Range start)
    std::int64_t written = 0;  // bytes the file holds now
    // The resource's length, when the caller knows it: the file never grows past it.
    std::optional<std::int64_t> length;
    // Lets perform() notice an answer whose body was empty.
    bool bodyStarted = false;
    bool writeFailed = false;
    bool wrongLength = false;  // the answer's length or the bytes received disagree with `length`
    HttpResponseHead head;
    DownloadDelegate* delegate = nullptr;
    const std::atomic<bool>* invalidated = nullptr;
    // The complete length of the resource as the answer announces it, or -1 while unknown; passed
    // on to the delegate.
    std::int64_t expected = -1;
    bool computesSha256 = false;
    std::optional<Sha256Pipeline> digest;  // of the bytes the file holds, while computesSha256

    explicit Transfer(HttpRequest request) : request(std::move(request)) {}
    ~Transfer() {
        if (descriptor >= 0) ::close(descriptor);
    }

    // Called once before the first body byte: decides whether the partial file is continued.
    bool beginBody() {
        bodyStarted = true;
        const auto& response = head.response();
        const auto rangeField = response.value("Content-Range");
        const auto contentRange = rangeField ? parseContentRange(*rangeField) : std::nullopt;
        // With -1, a missing or unreadable Content-Range can neither equal the offset nor pass the
        // test for a range below.
        const std::int64_t rangeFirst = contentRange ? contentRange->first : -1;
        const std::int64_t rangeLength = contentRange ? contentRange->length.value_or(-1) : -1;
        if (computesSha256) digest.emplace();
        // Bytes may be appended only if the part starts exactly where the file ends. With 1000
        // bytes kept, "bytes 1000-4999/5000" continues the file and makes the expected length
        // 5000. A 200, which a server sends when the If-Range validator no longer matches, goes to
        // the other branch.
        if (offset > 0 && response.statusCode == 206 && rangeFirst == offset) {
            written = offset;
            expected = rangeLength;
            if (announcesWrongLength(response.statusCode)) return false;
            // The kept bytes must enter the digest before the first new ones, as SHA-256 depends
            // on their order.
            return !digest || hashKeptBytes();
        } else {
            // Not the continuation asked for: the body is the resource (or an error page) from its start.
            offset = 0;
            written = 0;
            // Only a file that holds bytes is truncated: on ext4, truncating a file to nothing marks it to
            // be written back when it is closed, which would make closing a fresh download wait for the
            // start of writing its whole body out to disk.
            const off_t held = ::lseek(descriptor, 0, SEEK_END);
            if (held < 0) return false;
            // The lseek above left the position at the old end. Without going back to 0, the new
            // body would be written behind a gap of zero bytes.
            if (held > 0 && (::ftruncate(descriptor, 0) != 0 || ::lseek(descriptor, 0, SEEK_SET) != 0))
                return false;
            auto length = response.value("Content-Length");
            // The Content-Length of a 206 covers only the part sent, so the complete length has to
            // come from Content-Range.
            if (response.statusCode == 206 && rangeFirst >= 0) {
                expected = rangeLength;
            } else if (length) {
                char* end = nullptr;
                long long value = std::strtoll(length->c_str(), &end, 10);
                // "1234" gives 1234, while "12 34" or "-5" leaves the length unknown.
                expected = (end && *end == '\0' && value >= 0) ? value : -1;
            }
            if (announcesWrongLength(response.statusCode)) return false;
        }
        return true;
    }

    // Whether an answer with the resource announces a length other than the one expected; marks it so.
    bool announcesWrongLength(int statusCode) {
        // A length unknown on either side is no mismatch, and the length of an error page says
        // nothing about the resource.
        if (!length || expected < 0 || (statusCode != 200 && statusCode != 206)) return false;
        wrongLength = expected != *length;
        return wrongLength;
    }

    // Hands the bytes a resumed file starts with to the digest.
    bool hashKeptBytes() {
        std::vector<char> buffer(1 << 20);
        for (std::int64_t position = 0; position < offset;) {
            const auto count = std::min<std::int64_t>(offset - position, std::int64_t(buffer.size()));
            // pread leaves the file position alone; it must stay at the offset, where the new body
            // bytes are written next.
            const ssize_t got = ::pread(descriptor, buffer.data(), static_cast<std::size_t>(count), position);
            // Zero means that the file ended before the offset. That has to fail, or the digest
            // would cover fewer bytes than the file is taken to hold.
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                return false;
            }
            digest->update(buffer.data(), static_cast<std::size_t>(got));
            position += got;
        }
        return true;
    }

    // libcurl aborts when a callback reports fewer bytes than it was given. Lines that addLine()
    // ignores therefore still count as taken.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        self.head.addLine(std::string_view(data, size * count));
        return size * count;
    }

    // Returning 0 for a non-empty block makes libcurl stop the transfer; the flag set just before
    // tells perform() why.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
        auto& self = *static_cast<Transfer*>(context);
        const std::size_t bytes = size * count;
        if (!self.bodyStarted && !self.beginBody()) {
            self.writeFailed = true;
            return 0;
        }
        // Checked before writing, so the file never passes the known length: with 90 of 100 bytes
        // held, a block of 16 is refused whole.
        if (self.length && self.written + static_cast<std::int64_t>(bytes) > *self.length) {
            self.wrongLength = true;
            return 0;
        }
        if (!writeAll(self.descriptor, data, bytes)) {
            self.writeFailed = true;
            return 0;
        }
        // Digest and count move on only after the block was written in full, so both describe
        // bytes that the file really holds.
        if (self.digest) self.digest->update(data, bytes);
        self.written += static_cast<std::int64_t>(bytes);
        if (self.delegate)
            self.delegate->didWriteData(static_cast<std::int64_t>(bytes), self.written, self.expected);
        return bytes;
    }

    // A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl calls this also
    // while no data moves, so cancelling reaches a stalled transfer too.
    static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& self = *static_cast<Transfer*>(context);
        return self.invalidated->load() ? 1 : 0;
    }

    // Resume data for what the file holds, when the server allows continuing it.
    std::optional<std::string> resumeData() const {
        const auto& response = head.response();
        // Only the body of a 200 or 206 is the resource; the bytes of an error page must not be
        // continued later.
        if (written <= 0 || (response.statusCode != 200 && response.statusCode != 206)) return std::nullopt;
        auto ranges = response.value("Accept-Ranges");
        // A 206 proves by itself that the server serves ranges, so it needs no Accept-Ranges
        // field.
        const bool acceptsRanges =
            response.statusCode == 206 || (ranges && ranges->find("bytes") != std::string::npos);
        if (!acceptsRanges) return std::nullopt;
        ResumeData record{request.url, written, response.value("ETag"), response.value("Last-Modified"),
                          file};
        // The validator becomes the If-Range field on resuming. Without one, new bytes could be
        // joined to those of an older state of the resource.
        if (!record.validator()) return std::nullopt;
        return record.encoded();
    }
};

// Asks a short-lived handle for libcurl's default certificate file and directory. The result is
// empty when libcurl can't be set up, and a location that libcurl has no value for is left out.
std::vector<std::filesystem::path> HttpSession::certificateLocations() {
    std::vector<std::filesystem::path> locations;
    try {
        initialiseLibrary();
    } catch (const TransferError&) {
        return locations;
    }
    CURL* curl = curl_easy_init();
    if (!curl) return locations;
    for (const CURLINFO info : {CURLINFO_CAINFO, CURLINFO_CAPATH}) {
        char* location = nullptr;
        // The handle owns this string, so it is copied into a path before the handle is cleaned
        // up.
        if (curl_easy_getinfo(curl, info, &location) == CURLE_OK && location)
            locations.emplace_back(location);
    }
    curl_easy_cleanup(curl);
    return locations;
}

HttpSession::HttpSession(Configuration configuration) : configuration_(std::move(configuration)) {
    initialiseLibrary();
    handle_ = curl_easy_init();
    if (!handle_) throw TransferError(TransferError::Code::other, std::nullopt, "curl_easy_init failed");
}

HttpSession::~HttpSession() {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// A file qualifies when it lies directly in the temporary directory and its name is the prefix
// plus the six characters from mkostemp, 10 + 6 = 16 in all. Paths are compared as written,
// without resolving links or "..".
bool HttpSession::isTemporaryFile(const std::filesystem::path& file) const {
    const auto name = file.filename().string();
    return file.parent_path() == configuration_.temporaryDirectory &&
           name.size() == temporaryPrefix.size() + 6 && name.rfind(temporaryPrefix, 0) == 0;
}

// Takes no lock and can't tell the file of a running transfer from an abandoned one, so it belongs
// at a time when no transfer uses the directory. Resume data that can't be decoded protects no
// file.
void HttpSession::removeAbandonedFiles(const std::vector<std::string>& resumeDataKept) const {
    std::vector<std::filesystem::path> kept;
    for (const auto& data : resumeDataKept) {
        try {
            kept.push_back(ResumeData::decode(data).partialFile);
        } catch (const std::invalid_argument&) {
            // Names nothing that could be kept.
        }
    }
    std::error_code error;
    // With the error argument, a missing directory gives an empty iteration instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(configuration_.temporaryDirectory, error)) {
        const auto& file = entry.path();
        if (!isTemporaryFile(file) || std::find(kept.begin(), kept.end(), file) != kept.end()) continue;
        std::error_code ignored;
        if (entry.is_regular_file(ignored)) std::filesystem::remove(file, ignored);
    }
}

void HttpSession::invalidateAndCancel() {
    // Set without the mutex, which perform() holds for a whole transfer; waiting for it would
    // delay the cancelling until the transfer had ended. perform() also refuses later downloads
    // while the flag is set.
    invalidated_ = true;
}

DownloadResult HttpSession::download(const HttpRequest& request, DownloadDelegate* delegate,
                                     std::optional<std::int64_t> length) {
    // The descriptor stays -1, which tells perform() to create a new file.
    Transfer transfer(request);
    transfer.length = length;
    return perform(transfer, delegate);
}

DownloadResult HttpSession::download(std::string_view resumeData, DownloadDelegate* delegate,
                                     std::optional<std::int64_t> length) {
    std::optional<ResumeData> record;
    try {
        record = ResumeData::decode(resumeData);
    } catch (const std::invalid_argument& error) {
        throw TransferError(TransferError::Code::badResumeData, std::nullopt, error.what());
    }
    // Only a partial file this session's kind wrote is continued (or, on another answer, overwritten).
    if (!isTemporaryFile(record->partialFile)) {
        throw TransferError(TransferError::Code::badResumeData, std::nullopt, "foreign partial file");
    }
    HttpRequest request(record->url);
    // With 1000 bytes received this sends "bytes=1000-": positions count from 0, so the first byte
    // asked for is the first one not yet held.
    request.setHeader("Range", "bytes=" + std::to_string(record->received) + "-");
    // Asks for the part only if the resource is unchanged; otherwise the server sends all of it,
    // and beginBody() starts the file over.
    request.setHeader("If-Range", *record->validator());
    Transfer transfer(std::move(request));
    transfer.file = record->partialFile;
    // Reading is needed to hash the kept bytes. O_NOFOLLOW makes the call fail on a symbolic link,
    // so the truncation below can't reach a file elsewhere.
    transfer.descriptor = ::open(transfer.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (transfer.descriptor < 0) {
        throw TransferError(TransferError::Code::badResumeData, std::nullopt, std::strerror(errno));
    }
    // Keep exactly the recorded bytes, so the continuation starts where the record says.
    const off_t end = ::lseek(transfer.descriptor, 0, SEEK_END);
    // A file of 1200 bytes with 1000 recorded is cut to 1000. A shorter one is refused first,
    // since ftruncate would fill it up with zeros, and is deleted. The last lseek also places the
    // position where the body goes on.
    if (end < record->received || ::ftruncate(transfer.descriptor, record->received) != 0 ||
        ::lseek(transfer.descriptor, 0, SEEK_END) != record->received) {
        ::close(transfer.descriptor);
        transfer.descriptor = -1;
        std::error_code ignored;
        std::filesystem::remove(transfer.file, ignored);
        throw TransferError(TransferError::Code::badResumeData, std::nullopt,
                            "partial file shorter than recorded");
    }
    transfer.offset = record->received;
    transfer.written = record->received;
    transfer.length = length;
    return perform(transfer, delegate);
}

// The mutex is held to the end because the libcurl handle serves one transfer at a time. The
// transfer comes in either without a file or with an open partial file positioned at its end.
DownloadResult HttpSession::perform(Transfer& transfer, DownloadDelegate* delegate) {
    std::lock_guard lock(mutex_);
    // Works at any stage: it skips a descriptor already closed and a file not yet created. For a
    // resumed transfer it deletes the earlier partial file too.
    const auto removeFile = [&] {
        if (transfer.descriptor >= 0) ::close(transfer.descriptor);
        transfer.descriptor = -1;
        if (!transfer.file.empty()) {
            std::error_code ignored;
            std::filesystem::remove(transfer.file, ignored);
        }
    };
    if (invalidated_) {
        removeFile();
        throw TransferError(TransferError::Code::cancelled);
    }
    const auto scheme = allowedScheme(transfer.request.url, configuration_.allowsLoopbackHTTP);
    if (!scheme) {
        removeFile();
        throw TransferError(TransferError::Code::unsupportedURL);
    }
    if (transfer.descriptor < 0) {
        std::error_code error;
        // The error isn't looked at here; if the directory is missing, mkostemp fails next and its
        // reason is thrown.
        std::filesystem::create_directories(configuration_.temporaryDirectory, error);
        std::string pattern = (configuration_.temporaryDirectory / temporaryPrefix).string() + "XXXXXX";
        // Replaces the six X characters in place, so the pattern holds the real file name
        // afterwards.
        transfer.descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);  // opened for reading and writing
        if (transfer.descriptor < 0) {
            throw TransferError(TransferError::Code::cannotWriteFile, std::nullopt, std::strerror(errno));
        }
        transfer.file = pattern;
    }
    transfer.delegate = delegate;
    transfer.invalidated = &invalidated_;
    transfer.computesSha256 = configuration_.computesSha256;

    CURL* curl = static_cast<CURL*>(handle_);
    // Clears the options of the previous transfer, including pointers to its Transfer, but keeps
    // open connections for reuse. Whatever a transfer needs must therefore be set again below.
    curl_easy_reset(curl);
    const long waitSeconds =
        static_cast<long>(std::min(transfer.request.timeout, configuration_.requestTimeout).count());
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : transfer.request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, transfer.request.url.absoluteString().c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme->c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A redirect comes back as an ordinary answer with its 3xx status. Only the original URL has
    // passed allowedScheme(), so no other address is contacted.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // This sets the lowest version accepted; newer TLS versions are still negotiated.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Loopback addresses are reached directly, even when the environment names a proxy.
    if (*scheme == "http") curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, waitSeconds);
    // Together with the next option this ends a transfer that stays below one byte per second for
    // waitSeconds. A slow transfer that keeps moving is limited only by the resource time-out.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, waitSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(configuration_.resourceTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default, and without them onProgress() would never see a
    // cancellation.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    // libcurl only borrows the list, so it must live until the transfer has ended.
    curl_slist_free_all(headers);
    // An empty body calls no write callback; the file must still say what the answer was.
    if (code == CURLE_OK && !transfer.bodyStarted && !transfer.beginBody()) transfer.writeFailed = true;

    // Any status counts as success here, a 404 as well; the caller has to look at the status in
    // the result.
    if (code == CURLE_OK && transfer.head.hasStatus() && !transfer.writeFailed) {
        // A delayed write error may surface only on closing, so the result is checked before the
        // file is handed out.
        const bool closed = ::close(transfer.descriptor) == 0;
        transfer.descriptor = -1;
        if (!closed) {
            removeFile();
            throw TransferError(TransferError::Code::cannotWriteFile);
        }
        std::optional<std::string> sha256;
        if (transfer.digest) sha256 = hexDigest(transfer.digest->finish());
        return {transfer.file, transfer.head.response(), std::move(sha256)};
    }

    TransferError::Code failure = codeFor(code);
    if (transfer.writeFailed) failure = TransferError::Code::cannotWriteFile;
    if (code == CURLE_ABORTED_BY_CALLBACK || invalidated_) failure = TransferError::Code::cancelled;
    if (code == CURLE_OK) failure = TransferError::Code::connectionLost;  // no status line came
    // Tested last because a wrong length also stops the transfer through a failing callback, and
    // its own code should win over the write error that this causes.
    if (transfer.wrongLength) failure = TransferError::Code::wrongLength;
    std::optional<std::string> resume;
    // After these failures the file is given up: its content can't be relied on, or the caller has
    // cancelled the download.
    if (failure != TransferError::Code::cancelled && failure != TransferError::Code::cannotWriteFile &&
        failure != TransferError::Code::wrongLength) {
        resume = transfer.resumeData();
    }
    // The file stays on disk for a later resume and is from now on known only through the resume
    // data in the exception.
    if (resume) {
        ::close(transfer.descriptor);
        transfer.descriptor = -1;
    } else {
        removeFile();
    }
    throw TransferError(failure, std::move(resume), curl_easy_strerror(code));
}

}  // namespace nimbret::net

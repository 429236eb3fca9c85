#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/DownloadDelegate.h"
#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"
#include "platform/net/TransferError.h"

namespace nimbret::net {

struct HttpSessionConfiguration {
    // The longest wait for a connection, and for the next bytes once connected.
    std::chrono::seconds requestTimeout{60};
    // The longest a whole transfer may take.
    std::chrono::seconds resourceTimeout{86'400};
    // Where downloads are written (created when missing). Their files are named ".download-" + 6 characters;
    // resume data is only taken back for a partial file of that form in this folder.
    std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path();
    // Whether plain HTTP to a loopback address (127.0.0.0/8, [::1]) is allowed besides HTTPS. Honoured only
    // in builds made with NIMBRET_ALLOW_LOOPBACK_HTTP (test builds); elsewhere every transfer is HTTPS.
    bool allowsLoopbackHTTP = false;
    // Whether each download's SHA-256 digest is computed while its bytes arrive (on a job beside the
    // transfer; a resumed file's kept bytes are read back into it), so no second pass over the file is
    // needed.
    bool computesSha256 = false;
};

// Where a finished download lies and the response it came with. The file belongs to the caller, who moves or
// deletes it.
struct DownloadResult {
    std::filesystem::path location;
    HttpResponse response;
    // With computesSha256: the digest of the file's bytes as 64 lowercase hexadecimal digits.
    std::optional<std::string> sha256;
};

// An ephemeral HTTP session on libcurl: no cookies, no credentials (none from .netrc, URLs carrying them are
// refused), no cache; HTTPS with certificate and host checks (TLS 1.2 at least); redirects are never
// followed, so a transfer ends with the redirect response itself; compressed encodings are not decoded.
// Connections are kept for the session's next transfers. One transfer runs at a time: `download` from two
// threads waits. `invalidateAndCancel` is safe from any thread.
class HttpSession {
  public:
    using Configuration = HttpSessionConfiguration;

    explicit HttpSession(Configuration configuration = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The certificate authorities' bundle file and folder that sessions verify servers against, as libcurl
    // names them by default (either may be missing, and they may be links); none when libcurl can't start.
    // Safe for concurrent use.
    static std::vector<std::filesystem::path> certificateLocations();

    // Downloads the resource into a new file of the temporary folder and returns it with the response,
    // whatever the response's status. Throws TransferError when no response was received completely; its
    // resume data is set when the server named a validator and accepted byte ranges, and then the partial
    // file is kept for it, else removed.
    // `length`, when given, is the resource's length in bytes, and no file grows past it: an answer with the
    // resource (200, or 206) that announces another length fails before any of its bytes is written, and any
    // body fails as soon as the file would pass the length; both with code wrongLength, the file removed and
    // no resume data.
    DownloadResult download(const HttpRequest& request, DownloadDelegate* delegate = nullptr,
                            std::optional<std::int64_t> length = std::nullopt);

    // Continues the transfer that `resumeData` describes, asking for the bytes after those of its partial
    // file (Range) provided the resource still has the recorded validator (If-Range). A 206 answer appends to
    // the partial file; any other answer starts the file over with its body. Throws TransferError with code
    // badResumeData when the data cannot be decoded or its partial file is gone or not one of this session's,
    // and like `download` otherwise.
    DownloadResult download(std::string_view resumeData, DownloadDelegate* delegate = nullptr,
                            std::optional<std::int64_t> length = std::nullopt);

    // Removes the files of this session's temporary-name form in its temporary folder that none of
    // `resumeDataKept` names as its partial file: what transfers left behind when their process ended while
    // they ran. Call it only while no session transfers into that folder. Failures are ignored.
    void removeAbandonedFiles(const std::vector<std::string>& resumeDataKept) const;

    // Cancels the transfer that runs (it fails with code cancelled and no resume data) and every later one.
    void invalidateAndCancel();

  private:
    struct Transfer;
    // Whether `file` is named as this session's temporary files are, in its temporary folder.
    bool isTemporaryFile(const std::filesystem::path& file) const;
    DownloadResult perform(Transfer& transfer, DownloadDelegate* delegate);

    const Configuration configuration_;
    std::atomic<bool> invalidated_{false};
    std::mutex mutex_;  // held for a whole transfer
    void* handle_;      // guarded by mutex_: the libcurl easy handle, reused so connections are kept
};

}  // namespace nimbret::net

#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace nimbret::net {

// A transfer that did not end with a response: no connection, a time-out, a refused address, a cut-off
// body, a cancelled session. `what()` is the user-facing description. When the part already received can be
// continued, `resumeData()` holds the opaque data that `HttpSession::download(resumeData:)` takes.
class TransferError : public std::runtime_error {
  public:
    enum class Code {
        unsupportedURL,  // not HTTPS, or plain HTTP where it is not allowed
        cannotFindHost,
        cannotConnect,
        timedOut,
        connectionLost,  // the connection ended before the whole body came
        notHTTP,         // the server's answer is no HTTP response
        secureConnectionFailed,
        serverCertificateUntrusted,
        cannotWriteFile,
        wrongLength,  // the resource is longer or shorter than the caller expects
        cancelled,
        badResumeData,
        other,
    };

    TransferError(Code code, std::optional<std::string> resumeData = std::nullopt, std::string detail = "");

    Code code() const { return code_; }
    const std::optional<std::string>& resumeData() const { return resumeData_; }
    // What the transfer library said, for logs; may be empty.
    const std::string& detail() const { return detail_; }

    // The user-facing description of a code.
    static std::string description(Code code);

  private:
    Code code_;
    std::optional<std::string> resumeData_;
    std::string detail_;
};

}  // namespace nimbret::net

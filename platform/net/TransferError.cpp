/*
 * Builds the exception for a failed transfer. The constructor passes the fixed text for the code
 * to std::runtime_error, so what() depends on the code alone. The library's own words stay apart
 * in the detail, out of the user-facing message.
 */
#include "platform/net/TransferError.h"

#include <utility>

namespace nimbret::net {

// The base is built before the members, so the text comes from the parameter, not from code_;
// description() can run this early because it is static.
TransferError::TransferError(Code code, std::optional<std::string> resumeData, std::string detail)
    : std::runtime_error(description(code)),
      code_(code),
      resumeData_(std::move(resumeData)),
      detail_(std::move(detail)) {}

std::string TransferError::description(Code code) {
    // Without a default label, compilers can warn when a new code has no text here.
    switch (code) {
        case Code::unsupportedURL:
            return "The URL isn't supported.";
        case Code::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Code::cannotConnect:
            return "Could not connect to the server.";
        case Code::timedOut:
            return "The request timed out.";
        case Code::connectionLost:
            return "The network connection was lost.";
        case Code::notHTTP:
            return "The server's answer wasn't HTTP.";
        case Code::secureConnectionFailed:
            return "A secure connection to the server cannot be made.";
        case Code::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case Code::cannotWriteFile:
            return "The downloaded file couldn't be written.";
        case Code::wrongLength:
            return "The downloaded file doesn't have the expected size.";
        case Code::cancelled:
            return "The transfer was cancelled.";
        case Code::badResumeData:
            return "The transfer can't be resumed.";
        case Code::other:
            break;
    }
    return "The transfer failed.";
}

}  // namespace nimbret::net

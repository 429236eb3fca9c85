#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbret::net {

// The head of one HTTP response: its status code and header fields, in the order received.
struct HttpResponse {
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first field named `name` (compared without regard to ASCII case), or nothing.
    std::optional<std::string> value(std::string_view name) const;
};

// The first, last and complete length of a "Content-Range: bytes first-last/length" field ("*" for an unknown
// length gives no length).
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> length;

    bool operator==(const ContentRange&) const = default;
};

// Parses a Content-Range value; nothing when it is not a satisfied byte range (first <= last < length).
std::optional<ContentRange> parseContentRange(std::string_view value);

// Assembles a response head from the header lines a server sends, one line at a time, as the transfer
// library hands them over. A status line ("HTTP/1.1 200 OK", "HTTP/2 206") starts a new head, so interim
// responses (100 Continue) are replaced by the final one; the empty line ends a head. Lines that are neither
// a status line nor a "name: value" field are ignored, as are fields before any status line and fields whose
// value holds a control character other than a tab. Values are trimmed of surrounding spaces and tabs;
// obsolete line folding is not joined. Not safe for concurrent use.
class HttpResponseHead {
  public:
    // Adds one line, with or without its CR LF ending. Lines and the head are bounded: a head that grows past
    // `maxFields` fields or a line longer than `maxLineLength` is cut there (the extra is dropped).
    void addLine(std::string_view line);

    // Whether a status line has been seen.
    bool hasStatus() const { return response_.statusCode != 0; }
    // Whether the head ended (the empty line after a status line).
    bool isComplete() const { return complete_; }
    const HttpResponse& response() const { return response_; }

    static constexpr std::size_t maxFields = 256;
    static constexpr std::size_t maxLineLength = 16 * 1024;

  private:
    HttpResponse response_;
    bool complete_ = false;
};

}  // namespace nimbret::net

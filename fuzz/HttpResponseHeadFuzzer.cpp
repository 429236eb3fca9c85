// The head of an HTTP response as a server sends it, line by line: the head keeps at most its bounds, every
// field it keeps has a token name and a trimmed value, and a Content-Range it accepts is a satisfied range.

#include <string>
#include <string_view>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/net/HttpResponse.h"

namespace nimbret::fuzz {

// Seeds the head parser with whole, chained and malformed heads, then feeds it each input line by
// line and checks what it kept. The checks run wherever the input stops, so they must hold for an
// unfinished head too.
void writeSeeds(const Seeds& seeds) {
    seeds.add("partial",
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n"
              "ETag: \"abc\"\r\nAccept-Ranges: bytes\r\nContent-Length: 100\r\n\r\n");
    // An interim response followed by the final one in the same stream, the second with a
    // lower-case field name and no reason phrase.
    seeds.add(
        "continue",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 200\r\nlast-modified: Wed, 21 Oct 2026 07:28:00 GMT\r\n\r\n");
    seeds.add("redirect",
              "HTTP/1.1 302 Found\r\nLocation: https://example.org/x\r\nX-Odd:  \t spaced \t\r\n\r\n");
    // Each line breaks a rule: a two-digit status, a field without a colon, a field without a
    // name, and a Content-Range that gives no range; no blank line ends the head.
    seeds.add("broken", "HTTP/1.1 20 OK\r\nETag early\r\n: no name\r\nContent-Range: bytes */5\r\n");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret::net;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    HttpResponseHead head;
    std::size_t start = 0;
    // The bound includes size() itself, so empty input still passes one empty line, and "a\n"
    // passes "a\n" and then an empty line before the break.
    while (start <= input.size()) {
        const auto end = input.find('\n', start);
        // The + 1 keeps the line feed in the line; only the last piece can lack one.
        const auto line =
            input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start + 1);
        head.addLine(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }

    const auto& response = head.response();
    NIMBRET_PROMISE(!head.isComplete() || head.hasStatus());
    NIMBRET_PROMISE(response.statusCode == 0 || (response.statusCode >= 100 && response.statusCode <= 999));
    NIMBRET_PROMISE(response.headers.size() <= HttpResponseHead::maxFields);
    for (const auto& [name, value] : response.headers) {
        NIMBRET_PROMISE(!name.empty() && name.size() < HttpResponseHead::maxLineLength);
        NIMBRET_PROMISE(name.find_first_of(" \t:\r\n") == std::string::npos);
        NIMBRET_PROMISE(value.size() < HttpResponseHead::maxLineLength);
        NIMBRET_PROMISE(value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                          value.back() != ' ' && value.back() != '\t'));
        NIMBRET_PROMISE(value.find_first_of("\r\n") == std::string::npos);
        // Looks the field up by its kept name. Only presence is checked, since a repeated name
        // need not give back this very value.
        NIMBRET_PROMISE(response.value(name).has_value());
    }

    // Parsing the whole input as a range as well reaches the range parser without a well-formed
    // head around it.
    for (const auto& text : {std::string(input), response.value("Content-Range").value_or("")}) {
        if (const auto range = parseContentRange(text)) {
            NIMBRET_PROMISE(range->first >= 0 && range->first <= range->last);
            // Positions count from zero, so last must stay below a known length: 199 of 1000
            // passes, 1000 of 1000 would not.
            NIMBRET_PROMISE(!range->length || range->last < *range->length);
        }
    }
    return 0;
}

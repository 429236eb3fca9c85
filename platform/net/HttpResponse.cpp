/*
 * Assembles response heads from single lines and reads byte ranges out of Content-Range values.
 * addLine() sorts a line into status line, end of head or field, and value() later searches the
 * collected fields. Malformed input is dropped or answered with nothing instead of raising an
 * error, so callers must handle absence. The character tests compare ASCII ranges directly and
 * don't depend on the locale.
 */
#include "platform/net/HttpResponse.h"

#include <charconv>

namespace nimbret::net {

namespace {

char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A token character of a field name (RFC 9110): visible ASCII except separators.
bool isTokenCharacter(char c) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, so below ' ') or
    // unsigned (they are above 127).
    if (c <= ' ' || c >= 127) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// A non-negative decimal number of at most 18 digits, so that it fits a signed 64-bit integer.
std::optional<std::int64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "HTTP/" version SP three digits [SP reason]; the status code, or nothing.
std::optional<int> statusCode(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return std::nullopt;
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(space + 1);
    if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return std::nullopt;
    // "HTTP/2 206" passes without a reason, while a fourth digit as in "HTTP/1.1 2000" is refused.
    if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
    int code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    // Refusing codes below 100 also keeps 0 free to mean that no status line came, which
    // hasStatus() relies on.
    if (code < 100) return std::nullopt;
    return code;
}

}  // namespace

std::optional<std::string> HttpResponse::value(std::string_view name) const {
    for (const auto& [field, text] : headers) {
        if (equalsIgnoringCase(field, name)) return text;
    }
    return std::nullopt;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trimmed(value);
    if (value.size() < 6 || !equalsIgnoringCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    value = trimmed(value.substr(6));
    auto dash = value.find('-');
    auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = decimal(value.substr(0, dash));
    auto last = decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    auto length = value.substr(slash + 1);
    if (length != "*") {
        range.length = decimal(length);
        // The last position is inclusive, so "0-99/100" is accepted and "0-99/99" is refused.
        if (!range.length || *range.length <= *last) return std::nullopt;
    }
    return range;
}

void HttpResponseHead::addLine(std::string_view line) {
    if (line.size() > maxLineLength) line = line.substr(0, maxLineLength);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (auto code = statusCode(line)) {
        response_ = HttpResponse{*code, {}};
        complete_ = false;
        return;
    }
    if (!hasStatus()) return;
    if (line.empty()) {
        complete_ = true;
        return;
    }
    // Fields that follow the empty line, such as trailers after the body, are left out until
    // another status line starts a new head.
    if (complete_ || response_.headers.size() >= maxFields) return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    auto name = line.substr(0, colon);
    for (char c : name) {
        // This also drops "Name : x" and folded lines, because a space is no token character.
        if (!isTokenCharacter(c)) return;
    }
    const auto value = trimmed(line.substr(colon + 1));
    // A control character inside a value (a bare CR, a NUL) makes the field malformed: keeping it could carry
    // it into a later request's header (an entity tag sent back in If-Range).
    for (unsigned char c : value) {
        // The byte is unsigned here, so values from 0x80 up are kept and not mistaken for control
        // characters.
        if ((c < 0x20 && c != '\t') || c == 0x7f) return;
    }
    response_.headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace nimbret::net

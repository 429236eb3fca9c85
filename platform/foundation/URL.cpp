/*
 * Checks, builds and takes apart URLs held as plain text. parse admits text by its characters and
 * escapes alone, without splitting it into parts; scheme() and path() find their part anew at each
 * call. Builders percent-encode what they are given before joining it, and path() decodes only
 * after cutting, so an encoded delimiter is not mistaken for a real one.
 */
#include "platform/foundation/URL.h"

#include <unistd.h>

#include <cctype>
#include <climits>

namespace nimbret {

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "%" is not accepted here, so parse has to check escapes itself before it asks about a character.
bool isURLCharacter(unsigned char c) {
    static constexpr std::string_view reserved = ":/?#[]@!$&'()*+,;=";
    return isUnreserved(c) || reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

// The digit's value from 0 to 15, or -1, which callers test before they combine two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters left as they are in a path: the unreserved ones, the separator and the sub-delimiters
// that a path may hold.
constexpr std::string_view pathAllowed = "/!$&'()*+,;=:@";

std::string currentFolder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return "/";
    return buffer;
}

}  // namespace

// An escape needs two hexadecimal digits after the "%": "%41" passes, while "a%2" is refused
// because index 1 + 2 reaches the size 3.
std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
            i += 2;
        } else if (!isURLCharacter(c)) {
            return std::nullopt;
        }
    }
    return URL(std::string(text));
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        std::string base = currentFolder();
        if (base.back() != '/') base.push_back('/');
        absolute = base + absolute;
    }
    if (isDirectory && absolute.back() != '/') absolute.push_back('/');
    return URL("file://" + percentEncoded(absolute, pathAllowed));
}

std::string URL::scheme() const {
    auto colon = text_.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(text_[i]);
        // A character no scheme may hold before the first colon means that the colon belongs to
        // something else, as in "/a:b", which has no scheme.
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return "";
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return std::isalpha(static_cast<unsigned char>(scheme.front())) ? scheme : "";
}

std::string URL::path() const {
    std::string_view rest(text_);
    auto schemeText = scheme();
    // Lower-casing keeps the length, so the scheme's size plus one for the colon is what to skip
    // in the original text.
    if (!schemeText.empty()) rest.remove_prefix(schemeText.size() + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // The query and fragment are cut off before decoding; the other way round, a "%3F" in a file
    // name would end the path.
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    return percentDecoded(rest);
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    std::string text = text_;
    if (text.empty() || text.back() != '/') text.push_back('/');
    // "/" is missing from the kept characters, so "a/b" is added as "a%2Fb" and remains one
    // component.
    text += percentEncoded(component, "!$&'()*+,;=:@");
    if (isDirectory) text.push_back('/');
    return URL(std::move(text));
}

std::optional<URL> URLComponents::url() const {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char ch : scheme) {
        auto c = static_cast<unsigned char>(ch);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    std::string text = scheme + "://" + host;
    for (std::size_t i = 0; i < queryItems.size(); ++i) {
        text += i == 0 ? '?' : '&';
        text += percentEncoded(queryItems[i].name);
        text += '=';
        text += percentEncoded(queryItems[i].value);
    }
    // The scheme is checked above and the query items are encoded, so this parse is what refuses a
    // host with a forbidden character, such as a space.
    return URL::parse(text);
}

std::string percentEncoded(std::string_view text, std::string_view alsoAllowed) {
    return percentEncodedKeepingAlphanumerics(text, "-._~" + std::string(alsoAllowed));
}

std::string percentEncodedKeepingAlphanumerics(std::string_view text, std::string_view kept) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, because a byte above 0x7F held in a signed char would give a negative index
        // into digits: 0xE9 must give "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || kept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// Decodes in one pass and does not look at its own output again, so "%2541" gives "%41" and not
// "A".
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high << 4 | low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace nimbret

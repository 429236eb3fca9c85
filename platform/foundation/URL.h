#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbret {

// A URL kept as its absolute text, which is also its JSON form. Only texts made of the characters a URL may
// hold (RFC 3986, with well-formed percent escapes) are URLs; anything else is refused at parse time.
class URL {
  public:
    // The URL for `text`, or nothing when the text is empty or holds a character a URL may not hold.
    static std::optional<URL> parse(std::string_view text);

    // The file URL of `path` ("file://" + percent-encoded path). A relative path is taken from the current
    // working folder. `isDirectory`, or a path that ends in "/", gives a URL ending in "/".
    static URL fileURL(std::string_view path, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    // The scheme in lower case ("file", "https", ...), or the empty text when there is none.
    std::string scheme() const;
    bool isFileURL() const { return scheme() == "file"; }
    // For a file URL, the percent-decoded path; for any other URL, the decoded path part after the authority.
    std::string path() const;

    // This URL with `component` appended as one percent-encoded path component.
    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;

    auto operator<=>(const URL&) const = default;

  private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// One "name=value" pair of a URL's query.
struct URLQueryItem {
    std::string name;
    std::string value;
};

// A URL built from its parts: scheme "://" host, then "?" and the query items joined by "&" when there are
// any. Query names and values are percent-encoded as query values (every byte but ASCII letters, digits and
// "-._~"), so no text in them can end its item, add another or reach the fragment.
struct URLComponents {
    std::string scheme;
    std::string host;
    std::vector<URLQueryItem> queryItems;

    // The URL these parts form, or nothing when the scheme is not a scheme (a letter, then letters, digits,
    // "+", "-" or ".") or the host holds a character that no URL may hold. The host is used as given.
    std::optional<URL> url() const;
};

// Percent-encodes every byte of `text` that is neither an ASCII letter, digit or one of "-._~" nor in
// `alsoAllowed`, as "%XX" with upper-case hexadecimal digits.
std::string percentEncoded(std::string_view text, std::string_view alsoAllowed = "");

// Percent-encodes every byte of `text` that is neither an ASCII letter or digit nor in `kept`, as "%XX" with
// upper-case hexadecimal digits.
std::string percentEncodedKeepingAlphanumerics(std::string_view text, std::string_view kept);

// Decodes "%XX" escapes; a malformed escape is kept as it stands.
std::string percentDecoded(std::string_view text);

}  // namespace nimbret

template <>
struct std::hash<nimbret::URL> {
    std::size_t operator()(const nimbret::URL& url) const noexcept {
        return std::hash<std::string>{}(url.absoluteString());
    }
};

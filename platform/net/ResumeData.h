#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/URL.h"

namespace nimbret::net {

// What a session needs to continue a transfer that failed part-way: the resource's address, how many bytes
// of it the partial file holds, the validators the server gave with it and where the partial file lies. Its
// JSON text ({"url", "received", "etag", "lastModified", "partialFile"}, absent validators left out) is the
// opaque resume data that a failed transfer hands out and a new one takes back.
struct ResumeData {
    URL url;
    std::int64_t received = 0;
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
    std::filesystem::path partialFile;

    bool operator==(const ResumeData&) const = default;

    // The If-Range value: the entity tag when it is a strong one, else the Last-Modified date, else nothing
    // (the resource cannot be resumed safely).
    std::optional<std::string> validator() const;

    std::string encoded() const;

    // Decodes resume data, refusing anything a session could not use safely: text that is not the record,
    // a URL that does not parse, a negative count, a validator holding a control character, no usable
    // validator, or a partial file path that is not absolute or names no file (a trailing "/", "." or "..").
    // Throws std::invalid_argument naming the reason.
    static ResumeData decode(std::string_view data);
};

}  // namespace nimbret::net

/*
 * Converts a resume record to JSON text and back, and picks the validator for a conditional
 * request. Encoding writes the fields unchecked; decoding first parses them, then checks their
 * values, so a record from decode() has a usable validator. The keys must stay the same on both
 * sides.
 */
#include "platform/net/ResumeData.h"

#include <stdexcept>

#include "platform/json/Json.h"

namespace nimbret::net {

namespace {

bool hasControlCharacter(std::string_view text) {
    // Unsigned, since with a signed char bytes from 0x80 up would be negative and count as control
    // characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ResumeData::validator() const {
    // A weak entity tag ("W/...") may not be used in If-Range.
    if (etag && !etag->empty() && etag->rfind("W/", 0) != 0) return etag;
    // An empty date counts as absent, like an empty tag.
    if (lastModified && !lastModified->empty()) return lastModified;
    return std::nullopt;
}

std::string ResumeData::encoded() const {
    json::Json object = json::Json::object();
    json::put(object, "url", url);
    json::put(object, "received", received);
    json::put(object, "etag", etag);
    json::put(object, "lastModified", lastModified);
    json::put(object, "partialFile", partialFile.string());
    return json::dump(object);
}

ResumeData ResumeData::decode(std::string_view data) {
    std::optional<ResumeData> decoded;
    try {
        auto object = json::parse(data);
        decoded.emplace(ResumeData{
            json::required<URL>(object, "url"), json::required<std::int64_t>(object, "received"),
            json::optional<std::string>(object, "etag"), json::optional<std::string>(object, "lastModified"),
            json::required<std::string>(object, "partialFile")});
    } catch (const std::exception& error) {
        // Parse and field errors leave as the one exception type that callers are promised.
        throw std::invalid_argument(std::string("Resume data is not readable: ") + error.what());
    }
    ResumeData& record = *decoded;
    if (record.received < 0) throw std::invalid_argument("Resume data counts a negative length");
    // A line break inside a validator could end its request header early and start another.
    if ((record.etag && hasControlCharacter(*record.etag)) ||
        (record.lastModified && hasControlCharacter(*record.lastModified))) {
        throw std::invalid_argument("Resume data holds a malformed validator");
    }
    // For example, the tag W/"a" without a date is refused here.
    if (!record.validator()) throw std::invalid_argument("Resume data has no validator");
    const auto& file = record.partialFile;
    const auto name = file.filename();
    if (!file.is_absolute() || name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("Resume data names no partial file");
    }
    // The record is a reference into the local optional, so without the move it would be copied.
    return std::move(record);
}

}  // namespace nimbret::net

#include "platform/json/Json.h"

namespace nimbret::json {

namespace {

std::string describePath(const std::string& reason, const std::string& path) {
    return path.empty() ? reason : reason + " (at " + path + ")";
}

// Refuses `text` when its brackets outside strings nest deeper than maximumDepth. Up to the first syntax
// error this is the parser's own nesting, so the parser never goes deeper than the scan lets it.
void checkDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumDepth) {
                throw DecodingError("The given data was not valid JSON at byte " + std::to_string(i) +
                                    ": arrays and objects nested deeper than " +
                                    std::to_string(maximumDepth) + " levels.");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

DecodingError::DecodingError(const std::string& reason, std::string path)
    : std::runtime_error(describePath(reason, path)), reason_(reason), path_(std::move(path)) {}

DecodingError DecodingError::under(std::string_view key) const {
    std::string joined(key);
    if (!path_.empty()) joined += path_.front() == '[' ? path_ : "." + path_;
    return DecodingError(reason_, joined);
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "a dictionary";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "an unsupported value";
    }
}

void typeMismatch(std::string_view expected, const Json& found) {
    throw DecodingError("Expected to decode " + std::string(expected) + " but found " + describe(found) +
                        " instead.");
}

void requireObject(const Json& value) {
    if (!value.is_object()) typeMismatch("a dictionary", value);
}

Json parse(std::string_view text) {
    checkDepth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // The parser counts bytes from 1; the offset is that of the byte it stopped at, from 0.
        const std::size_t offset = error.byte > 0 ? error.byte - 1 : 0;
        throw DecodingError("The given data was not valid JSON at byte " + std::to_string(offset) + ": " +
                            error.what());
    } catch (const Json::exception& error) {
        // A number beyond a double's range ("1e999") is reported as out_of_range, without an offset.
        throw DecodingError("The given data was not valid JSON: " + std::string(error.what()));
    }
}

std::string dump(const Json& value) {
    // Invalid UTF-8 in a text is replaced rather than thrown: the record was valid when it was made.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

UUID Coder<UUID>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    auto id = UUID::parse(text);
    if (!id) throw DecodingError("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

URL Coder<URL>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    auto url = URL::parse(text);
    if (!url) throw DecodingError("Invalid URL string.");
    return *url;
}

}  // namespace nimbret::json

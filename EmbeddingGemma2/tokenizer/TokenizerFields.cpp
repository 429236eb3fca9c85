/*
 * Typed access to JSON members that turns a missing or mistyped value into a load error naming the
 * section. The required readers and the optional one look the key up through one tolerant lookup,
 * check the type, and report through one failure helper.
 */
#include "EmbeddingGemma2/tokenizer/TokenizerFields.h"

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"

namespace nimbret::tokenizer_fields {

namespace {

// Being [[noreturn]], it lets callers dereference the looked-up pointer right after their check.
[[noreturn]] void fail(std::string_view where, std::string_view what) {
    throw TokenizerLoadError(modelfiles::tokenizer, std::string(where) + " " + std::string(what));
}

}  // namespace

// The pointer leads into `section` itself, as do the references requiredArray and requiredObject
// return, so the document must outlive them.
const nlohmann::json* member(const nlohmann::json& section, std::string_view key) {
    if (!section.is_object()) return nullptr;
    auto it = section.find(key);
    return it == section.end() ? nullptr : &*it;
}

std::string requiredString(const nlohmann::json& section, std::string_view key, std::string_view where) {
    const nlohmann::json* value = member(section, key);
    if (!value || !value->is_string()) fail(where, "needs a string \"" + std::string(key) + "\"");
    return value->get<std::string>();
}

const nlohmann::json& requiredArray(const nlohmann::json& section, std::string_view key,
                                    std::string_view where) {
    const nlohmann::json* value = member(section, key);
    if (!value || !value->is_array()) fail(where, "needs an array \"" + std::string(key) + "\"");
    return *value;
}

const nlohmann::json& requiredObject(const nlohmann::json& section, std::string_view key,
                                     std::string_view where) {
    const nlohmann::json* value = member(section, key);
    if (!value || !value->is_object()) fail(where, "needs an object \"" + std::string(key) + "\"");
    return *value;
}

bool optionalBool(const nlohmann::json& section, std::string_view key, bool fallback,
                  std::string_view where) {
    const nlohmann::json* value = member(section, key);
    // An explicit null counts as absent, but a value of another type, such as the string "true",
    // fails instead of falling back.
    if (!value || value->is_null()) return fallback;
    if (!value->is_boolean()) fail(where, "needs a Boolean \"" + std::string(key) + "\"");
    return value->get<bool>();
}

std::string literalPattern(const nlohmann::json& section, std::string_view where) {
    const nlohmann::json& pattern = requiredObject(section, "pattern", where);
    // The mere presence of "Regex" is refused, whatever its value and even beside a "String".
    if (member(pattern, "Regex")) fail(where, "with a regular expression pattern is not supported");
    const std::string text = requiredString(pattern, "String", std::string(where) + " pattern");
    if (text.empty()) fail(where, "has an empty pattern");
    return text;
}

}  // namespace nimbret::tokenizer_fields

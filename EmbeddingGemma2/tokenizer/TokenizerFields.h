#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Readers of the members of a tokenizer.json section that fail with a TokenizerLoadError naming the section
// ("tokenizer.json: Replace normalizer needs a string \"content\""). `where` names the section in that text.
namespace nimbret::tokenizer_fields {

// The member `key` of `section`, or nullptr when `section` is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json& section, std::string_view key);

std::string requiredString(const nlohmann::json& section, std::string_view key, std::string_view where);
const nlohmann::json& requiredArray(const nlohmann::json& section, std::string_view key,
                                    std::string_view where);
const nlohmann::json& requiredObject(const nlohmann::json& section, std::string_view key,
                                     std::string_view where);

// A Boolean member; `fallback` when it is absent or null.
bool optionalBool(const nlohmann::json& section, std::string_view key, bool fallback, std::string_view where);

// The literal text of the member "pattern" ({"String": text}); a regular expression or an empty text is
// refused.
std::string literalPattern(const nlohmann::json& section, std::string_view where);

}  // namespace nimbret::tokenizer_fields

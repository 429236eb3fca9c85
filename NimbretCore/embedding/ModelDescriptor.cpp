/*
 * Loads model descriptors from JSON, checks them and adds up their sizes. Loading and checking are
 * separate steps: bundled() goes through read(), which only decodes, and validate() then applies
 * the text patterns defined at the top. The coders at the end serve both the bundled resource and
 * the installation marker.
 */
#include "NimbretCore/embedding/ModelDescriptor.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "generated/BuildSettings.h"
#include "platform/files/FileSystem.h"
#include "platform/files/ResourceBundle.h"
#include "platform/json/Fields.h"

namespace nimbret {

namespace {

// A descriptor names a handful of files; anything near this size is not one.
constexpr std::size_t maximumDescriptorBytes = 1 << 20;

// Compares plain ranges instead of calling std::isalnum, whose answer depends on the locale and
// which is undefined for negative char values.
bool isASCIILetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ^[a-zA-Z0-9-]+$
bool isIdentifier(std::string_view text) {
    // std::all_of is true for an empty range, so emptiness needs its own test.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isASCIILetterOrDigit(c) || c == '-'; });
}

// ^[a-zA-Z0-9_-]+\.[a-zA-Z0-9]+$
bool isFileName(std::string_view text) {
    // Splitting at the first dot is enough to refuse a second one: "a.b.c" gives the extension
    // "b.c", whose dot is no letter or digit.
    auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
    auto stem = text.substr(0, dot);
    auto extension = text.substr(dot + 1);
    return std::all_of(stem.begin(), stem.end(),
                       [](char c) { return isASCIILetterOrDigit(c) || c == '_' || c == '-'; }) &&
           std::all_of(extension.begin(), extension.end(), isASCIILetterOrDigit);
}

// ^[a-f0-9]{64}$
bool isDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::string_view ModelDescriptor::cataloguePrefix() {
    return NIMBRET_MODEL_CATALOGUE;
}

ModelDescriptor ModelDescriptor::bundled() {
    return read(files::coreResourceBundle() / "model-download.json");
}

ModelDescriptor ModelDescriptor::read(const std::filesystem::path& file, const files::FileSystem& disk) {
    // The limit of 1 << 20 bytes (1 MiB) goes to the read itself, so an oversized file is refused
    // before any JSON is parsed.
    return json::decodeText<ModelDescriptor>(disk.readFile(file, maximumDescriptorBytes));
}

void ModelDescriptor::validate(std::string_view prefix) const {
    // The address is compared as whole text, so the prefix must bring its own closing slash: with
    // "x/models/" and the id "m-1", only "x/models/m-1/" passes.
    if (files.empty() || !isIdentifier(id) || baseURL.absoluteString() != std::string(prefix) + id + "/") {
        throw ModelAssetError::invalidDescriptor();
    }
    // The views point into the names held by `files`, which stay unchanged for the whole of this
    // const call.
    std::set<std::string_view> names;
    for (const auto& file : files) {
        if (!names.insert(file.name).second) throw ModelAssetError::invalidDescriptor();
    }
    for (const auto& file : files) {
        if (!isFileName(file.name) || file.size < 1 || !isDigest(file.sha256)) {
            throw ModelAssetError::invalidDescriptor();
        }
    }
}

std::int64_t ModelDescriptor::totalBytes() const {
    // The start value sets the type of the running sum; a plain 0 would make it an int and cut
    // totals above 2 GiB.
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t sum, const File& file) { return sum + file.size; });
}

namespace json {

// One table serves encode and decode, so a field's name can't differ between the two directions.
constexpr auto fileFields = std::tuple{
    json::field("name", &ModelDescriptor::File::name),
    json::field("size", &ModelDescriptor::File::size),
    json::field("sha256", &ModelDescriptor::File::sha256),
};

Json Coder<ModelDescriptor::File>::encode(const ModelDescriptor::File& value) {
    return encodeFields(value, fileFields);
}

ModelDescriptor::File Coder<ModelDescriptor::File>::decode(const Json& value) {
    return decodeFields<ModelDescriptor::File>(value, fileFields);
}

constexpr auto descriptorFields = std::tuple{
    json::field("id", &ModelDescriptor::id),
    json::field("baseURL", &ModelDescriptor::baseURL),
    json::field("files", &ModelDescriptor::files),
};

Json Coder<ModelDescriptor>::encode(const ModelDescriptor& value) {
    return encodeFields(value, descriptorFields);
}

ModelDescriptor Coder<ModelDescriptor>::decode(const Json& value) {
    // A URL has no default value; the placeholder is replaced, as every member is read.
    return decodeFields(value, descriptorFields, ModelDescriptor{"", URL::fileURL("/"), {}});
}

}  // namespace json

}  // namespace nimbret

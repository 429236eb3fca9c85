#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileSystem.h"
#include "platform/foundation/URL.h"
#include "platform/json/Json.h"

namespace nimbret {

// What a complete model is: its identifier (also its folder's name in the model store), the catalogue folder
// its files are fetched from (a file's address is baseURL followed by its name), and each file's name, exact
// size and SHA-256 digest, in download order. One descriptor is part of the build, the core resource
// "model-download.json"; the download service and the engine read the same one. Its JSON form, also that of
// the "verified.json" marker, is {"id", "baseURL", "files": [{"name", "size", "sha256"}]}.
struct ModelDescriptor {
    struct File {
        std::string name;  // a plain file name, no folders
        std::int64_t size;
        std::string sha256;  // 64 lowercase hexadecimal digits

        bool operator==(const File&) const = default;
    };

    std::string id;
    URL baseURL;
    std::vector<File> files;

    bool operator==(const ModelDescriptor&) const = default;

    // The catalogue prefix of this build (the CMake setting NIMBRET_MODEL_CATALOGUE): the address of the
    // catalogue's models folder, ending in "/models/".
    static std::string_view cataloguePrefix();

    // Reads and decodes "model-download.json" from the core resource bundle, anew on each call. Read and
    // decoding failures are thrown unchanged (files::FileError, json::DecodingError). Does not validate.
    static ModelDescriptor bundled();

    // Reads and decodes a descriptor file through `disk`. Throws files::FileError when it cannot be read or
    // is too large to be one, and json::DecodingError when it is not a descriptor.
    static ModelDescriptor read(const std::filesystem::path& file,
                                const files::FileSystem& disk = files::system());

    // Throws ModelAssetError::invalidDescriptor() unless: there is at least one file; the id is letters,
    // digits and hyphens; baseURL is exactly `cataloguePrefix` + id + "/"; the file names are pairwise
    // different; and every file has a name of letters, digits, underscores or hyphens with exactly one dot
    // followed by letters or digits, a size of at least 1, and a digest of 64 lowercase hexadecimal digits.
    // Each pattern must match the whole text.
    void validate(std::string_view cataloguePrefix) const;
    // validate with the build's catalogue prefix.
    void validate() const { validate(ModelDescriptor::cataloguePrefix()); }

    // The sum of the files' sizes (0 for no files).
    std::int64_t totalBytes() const;
};

namespace json {
template <>
struct Coder<ModelDescriptor::File> {
    static Json encode(const ModelDescriptor::File& value);
    static ModelDescriptor::File decode(const Json& value);
};
template <>
struct Coder<ModelDescriptor> {
    static Json encode(const ModelDescriptor& value);
    static ModelDescriptor decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

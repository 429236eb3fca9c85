#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileSystem.h"

namespace nimbret {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation (OpenSSL EVP). Not safe for concurrent use; one per computation.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Ends the computation; the object may not be updated afterwards.
    Sha256Digest finish();

    // The digest of `bytes` in one step.
    static Sha256Digest of(std::string_view bytes);

    // The digest of the regular file `file`'s bytes, read through `disk` in pieces of `pieceBytes` (> 0), so
    // a file of any size passes through bounded memory. Failures to open or read are files::FileError.
    static Sha256Digest ofFile(const std::filesystem::path& file, std::size_t pieceBytes,
                               const files::FileSystem& disk = files::system());

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The digest's bytes in order, each as exactly two lowercase hexadecimal digits ("%02x").
std::vector<std::string> hexString(const Sha256Digest& digest);

// The 64-character lowercase hexadecimal text of a digest: hexString joined without separator.
std::string hexDigest(const Sha256Digest& digest);

}  // namespace nimbret

/*
 * Feeds bytes to an OpenSSL digest context and formats the result as hexadecimal text. The
 * one-step functions build a local object, pass it the bytes or the successive pieces of a file,
 * and finish it once. A step that OpenSSL refuses becomes a std::runtime_error.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace nimbret {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(context_->md);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->md);
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty input skips OpenSSL, so a null pointer with size 0 is accepted.
    if (size > 0 && EVP_DigestUpdate(context_->md, data, size) != 1)
        throw std::runtime_error("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

Sha256Digest Sha256::of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

Sha256Digest Sha256::ofFile(const std::filesystem::path& file, std::size_t pieceBytes,
                            const files::FileSystem& disk) {
    auto reader = disk.openSequential(file);
    Sha256 hash;
    const auto piece = std::make_unique<char[]>(pieceBytes);
    while (std::size_t count = reader->read(piece.get(), pieceBytes)) hash.update(piece.get(), count);
    return hash.finish();
}

std::vector<std::string> hexString(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    // The high four bits come first and a leading zero stays: 0x0A gives "0a".
    for (auto byte : digest) out.push_back({digits[byte >> 4], digits[byte & 0x0F]});
    return out;
}

std::string hexDigest(const Sha256Digest& digest) {
    std::string text;
    for (const auto& pair : hexString(digest)) text += pair;
    return text;
}

}  // namespace nimbret

#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbret::testsupport {

// A copy of some bytes that ends exactly where an inaccessible page begins, so that reading even one byte
// past the end crashes the test instead of going unnoticed.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::span<const std::uint8_t> bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::span<const std::uint8_t> span() const { return {data_, size_}; }

  private:
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace nimbret::testsupport

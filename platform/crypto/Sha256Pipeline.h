#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/concurrency/Job.h"
#include "platform/crypto/Sha256.h"

namespace nimbret {

// A SHA-256 computation that runs beside its producer: `update` copies the bytes into blocks that a job of
// its own hashes, so a producer that receives data (a download) does not wait for the hashing unless more
// than `maxBlocks` blocks are still to be hashed. The digest is that of all bytes in the order given. One
// producer; not safe for concurrent calls.
class Sha256Pipeline {
  public:
    explicit Sha256Pipeline(std::size_t blockSize = 1 << 20, std::size_t maxBlocks = 16);
    // Stops the job (what is still queued is dropped) and waits for it.
    ~Sha256Pipeline();
    Sha256Pipeline(const Sha256Pipeline&) = delete;
    Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

    void update(const void* data, std::size_t size);

    // Waits until every byte is hashed and returns the digest; the pipeline takes no more bytes.
    Sha256Digest finish();

  private:
    void hashBlocks();
    void handOver();  // queues the block being filled

    const std::size_t blockSize_;
    const std::size_t maxBlocks_;
    std::vector<char> filling_;  // producer's: the block being filled
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queued_;  // guarded by mutex_: full blocks, oldest first
    std::vector<std::vector<char>> spare_;  // guarded by mutex_: hashed blocks to fill again
    bool ending_ = false;                   // guarded by mutex_: no more blocks come
    bool dropping_ = false;                 // guarded by mutex_: stop without hashing the rest
    Sha256Digest digest_{};                 // written by the job before it ends
    Job<void> job_;
};

}  // namespace nimbret

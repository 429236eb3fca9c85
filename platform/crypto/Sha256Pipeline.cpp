/*
 * Splits the producer's bytes into blocks and passes them through a bounded queue to one job,
 * which hashes them in arrival order. One mutex guards the queue, the spare blocks and the stop
 * flags, and one condition variable signals changes in both directions. Finishing queues the last
 * partial block, announces the end and waits for the job, after which the digest is read without
 * the lock.
 */
#include "platform/crypto/Sha256Pipeline.h"

#include <cstring>

namespace nimbret {

Sha256Pipeline::Sha256Pipeline(std::size_t blockSize, std::size_t maxBlocks)
    : blockSize_(blockSize), maxBlocks_(maxBlocks) {
    filling_.reserve(blockSize_);
    // Started last, because the job may use the other members at once.
    job_ = spawn([this] { hashBlocks(); });
}

Sha256Pipeline::~Sha256Pipeline() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        dropping_ = true;
    }
    changed_.notify_all();
    job_.wait();
}

void Sha256Pipeline::update(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const std::size_t room = blockSize_ - filling_.size();
        const std::size_t count = std::min(room, size);
        filling_.insert(filling_.end(), bytes, bytes + count);
        bytes += count;
        size -= count;
        if (filling_.size() == blockSize_) handOver();
    }
}

void Sha256Pipeline::handOver() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() < maxBlocks_; });
    queued_.push_back(std::move(filling_));
    if (spare_.empty()) {
        filling_ = std::vector<char>();
        filling_.reserve(blockSize_);
    } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
        // Clearing keeps the capacity, so a reused block needs no new allocation.
        filling_.clear();
    }
    changed_.notify_all();
}

Sha256Digest Sha256Pipeline::finish() {
    if (!filling_.empty()) handOver();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    job_.wait();
    return digest_;
}

void Sha256Pipeline::hashBlocks() {
    Sha256 hash;
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !queued_.empty() || ending_; });
        if (dropping_) return;
        // An empty queue here means ending_ is set, so a normal end comes only after the queue is
        // drained.
        if (queued_.empty()) break;
        auto block = std::move(queued_.front());
        queued_.pop_front();
        changed_.notify_all();
        // Hashing runs unlocked so that the producer can queue blocks meanwhile.
        lock.unlock();
        hash.update(block.data(), block.size());
        lock.lock();
        if (spare_.size() < 2) spare_.push_back(std::move(block));
    }
    digest_ = hash.finish();
}

}  // namespace nimbret

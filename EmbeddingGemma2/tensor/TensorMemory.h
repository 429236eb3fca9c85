#pragma once

#include <cstddef>

namespace nimbret {

// The memory figures of the tensor layer, from our own accounting. On first use an allocator is installed
// as libtorch's CPU allocator; it counts every buffer it hands out and keeps freed buffers in a cache for
// reuse by the next allocation of about the same size (forward passes repeat the same shapes), up to the
// cache limit. Buffers that existed before the first use (or that libtorch makes outside its allocator, such
// as mapped weights files) are not counted.
//
// All functions are safe for concurrent use from any thread.
class TensorMemory {
  public:
    // Installs the accounting allocator if it is not installed yet. Every other function does this too.
    static void install();

    // Caps the bytes held in the cache (freed buffers kept for reuse); returns the previous limit. Lowering
    // it releases cached buffers until the cache fits. The initial limit is the machine's physical memory.
    static std::size_t setCacheLimit(std::size_t bytes);
    static std::size_t cacheLimit();
    // Returns every cached buffer to the system, and with them the C heap's free memory: the C library keeps
    // freed blocks in its arenas (one for each thread that allocated) rather than giving them back, and a
    // forward pass frees large buffers on every thread of its team.
    static void clearCache();

    // Bytes of the buffers in use (handed out and not yet freed).
    static std::size_t activeBytes();
    // The largest `activeBytes` seen since the start or the last `resetPeak`.
    static std::size_t peakBytes();
    static void resetPeak();
    // Bytes of the buffers held in the cache.
    static std::size_t cacheBytes();
};

}  // namespace nimbret

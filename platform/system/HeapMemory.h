#pragma once

namespace nimbret {

// Gives the C heap's free memory back to the system. The C library keeps the blocks a program frees in its
// arenas (one for each thread that allocated, up to eight a core) for reuse, resident until it is told to
// return them; a process that goes to rest after a burst of work calls this. Safe to call from any thread.
void returnFreeHeapMemory() noexcept;

}  // namespace nimbret

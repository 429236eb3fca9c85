#pragma once

namespace nimbret {

// Keeps the C library's heap thresholds where they start, for the whole process: blocks from 128 KiB up
// are mapped on their own and unmapped when freed, and an arena returns its free top once it passes
// 128 KiB. Left to itself, the library raises both as soon as a large block is freed (up to 32 and 64 MiB),
// and from then on the arena of every thread that allocated keeps up to that much free memory resident,
// which returnFreeHeapMemory cannot give back (the C library trims the top of its main arena only). Called
// once, as the process starts.
void keepHeapThresholds() noexcept;

// Gives the C heap's free memory back to the system. The C library keeps the blocks a program frees in its
// arenas (one for each thread that allocated, up to eight a core) for reuse, resident until it is told to
// return them; a process that goes to rest after a burst of work calls this. Safe to call from any thread.
void returnFreeHeapMemory() noexcept;

}  // namespace nimbret

/*
 * Takes a snapshot of this process's memory from the kernel's status file and the C library's heap
 * counters, and sizes a weights file by its number of values.
 */
#include "ProcessMemory.h"

#include <malloc.h>

#include <fstream>
#include <sstream>
#include <string>

#include "EmbeddingGemma2/tensor/Safetensors.h"

namespace nimbret::bench {

ProcessMemory ProcessMemory::now() {
    ProcessMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        std::size_t value = 0;  // in KiB, but for the count of threads
        // Lines whose second field is no number are skipped; "VmRSS: 1234 kB" gives 1234 * 1024 =
        // 1263616 bytes.
        if (!(fields >> key >> value)) continue;
        const std::size_t bytes = value * 1024;
        if (key == "VmRSS:")
            memory.resident = bytes;
        else if (key == "VmHWM:")
            memory.peakResident = bytes;
        else if (key == "RssAnon:")
            memory.anonymous = bytes;
        else if (key == "RssFile:")
            memory.fileBacked = bytes;
        else if (key == "Threads:")
            memory.threads = value;
    }
    const struct mallinfo2 heap = ::mallinfo2();
    // Blocks mapped on their own are not part of uordblks, so the sum counts nothing twice.
    memory.heapInUse = heap.uordblks + heap.hblkhd;
    return memory;
}

void ProcessMemory::resetPeak() {
    // The temporary stream closes within this statement, so the kernel has the request before the
    // return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t sixteenBitBytes(const std::filesystem::path& weights) {
    std::size_t values = 0;
    for (const auto& [name, tensor] : readSafetensors(weights).tensors)
        values += static_cast<std::size_t>(tensor.values.numel());
    return values * 2;
}

}  // namespace nimbret::bench

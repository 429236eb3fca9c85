#pragma once

#include <cstddef>
#include <filesystem>

namespace nimbret::bench {

// This process's memory as the kernel counts it, from /proc/self/status, in bytes: the resident set now and
// its peak so far, and the anonymous and file-backed shares of the resident set (file-backed: the pages of
// the libraries' code and read-only data that were read from their files). Fields the kernel does not
// report read as 0. Beside them, the bytes the C heap has handed out and not taken back (its arenas and its
// own mappings, as the C library counts them), and the number of the process's threads (each holds the
// touched part of its stack).
struct ProcessMemory {
    std::size_t resident = 0;      // VmRSS
    std::size_t peakResident = 0;  // VmHWM
    std::size_t anonymous = 0;     // RssAnon
    std::size_t fileBacked = 0;    // RssFile
    std::size_t heapInUse = 0;
    std::size_t threads = 0;  // Threads

    static ProcessMemory now();
    // Starts the peak afresh from the resident set now (through /proc/self/clear_refs); where the kernel
    // does not allow it, the peak keeps counting from the process's start.
    static void resetPeak();
};

// The bytes of every tensor in the safetensors file at 2 bytes per value: what its weights take in 16 bits,
// whatever type the file stores them in.
std::size_t sixteenBitBytes(const std::filesystem::path& weights);

inline double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace nimbret::bench

#include "ProcessMemory.h"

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
        std::size_t kibibytes = 0;
        if (!(fields >> key >> kibibytes)) continue;
        const std::size_t bytes = kibibytes * 1024;
        if (key == "VmRSS:")
            memory.resident = bytes;
        else if (key == "VmHWM:")
            memory.peakResident = bytes;
        else if (key == "RssAnon:")
            memory.anonymous = bytes;
        else if (key == "RssFile:")
            memory.fileBacked = bytes;
    }
    return memory;
}

void ProcessMemory::resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t sixteenBitBytes(const std::filesystem::path& weights) {
    std::size_t values = 0;
    for (const auto& [name, tensor] : readSafetensors(weights).tensors)
        values += static_cast<std::size_t>(tensor.values.numel());
    return values * 2;
}

}  // namespace nimbret::bench

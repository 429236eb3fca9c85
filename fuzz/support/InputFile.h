#pragma once

// The fuzzer's input as a file, for parsers that read files. Each process writes into a folder of its own
// under the system's temporary folder (TMPDIR), removed when the process exits normally.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nimbret::fuzz {

// Replaces the file `name` of this process's folder with `bytes` and returns its path.
std::filesystem::path writeInputFile(const std::string& name, std::span<const std::uint8_t> bytes);
std::filesystem::path writeInputFile(const std::string& name, std::string_view bytes);

// This process's folder (created on first use), for parsers that read a folder.
const std::filesystem::path& inputFolder();

}  // namespace nimbret::fuzz

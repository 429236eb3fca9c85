#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "NimbretCore/embedding/ModelDescriptor.h"
#include "platform/files/FileSystem.h"

// Where the model store is and what an installed model is. The download service writes the store; the engine
// only reads it. Every function is free of shared state and safe to call from any job; checksum and matches
// block while they read the file. Files are reached through `disk`.
namespace nimbret::ModelAssets {

// The marker that the download service writes into a model's folder as the last step of an installation: a
// copy of the descriptor.
inline constexpr std::string_view markerName = "verified.json";

// How much of a file is read at a time while it is hashed (2 MiB).
inline constexpr std::size_t checksumReadSize = 2 * 1024 * 1024;

// The download service's identifier: the bundle prefix + ".nimbret.downloader".
std::string downloaderID();

// The models root: "Nimbret/Models" in the download service's Application Support folder (its data
// container, files::serviceContainer). Computed anew on each call; nothing is created.
std::filesystem::path root();

// `root` / the descriptor's id.
std::filesystem::path folder(const ModelDescriptor& descriptor, const std::filesystem::path& root);

// The SHA-256 digest of the file's bytes as 64 lowercase hexadecimal digits, read in pieces of
// checksumReadSize. Throws files::FileError when the file cannot be opened or read.
std::string checksum(const std::filesystem::path& file, const files::FileSystem& disk = files::system());

// Whether the file has the entry's size and digest. The size is checked first, so a file of another size is
// never read. Every failure is false.
bool matches(const ModelDescriptor::File& entry, const std::filesystem::path& file,
             const files::FileSystem& disk = files::system()) noexcept;

// Whether the model is installed under `root`: its folder's marker decodes to a descriptor equal to this one
// (same files in the same order) and every file has its size. No digest is computed: the marker stands for a
// verification already done. Every failure is false.
bool isInstalled(const ModelDescriptor& descriptor, const std::filesystem::path& root,
                 const files::FileSystem& disk = files::system()) noexcept;

}  // namespace nimbret::ModelAssets

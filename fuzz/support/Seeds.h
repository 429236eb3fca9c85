#pragma once

// The seeds a harness's corpus starts from. Each harness writes its own with the test support's writers when
// it is run as `<harness> --write-seeds=<folder>` (it then writes them and stops), so no binary seed is kept
// in the repository.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nimbret::fuzz {

class Seeds {
  public:
    // Creates `folder` if needed.
    explicit Seeds(std::filesystem::path folder);

    // Writes the seed `name` with `bytes`.
    void add(const std::string& name, std::string_view bytes) const;
    void add(const std::string& name, std::span<const std::uint8_t> bytes) const;

    // Where the seed `name` goes, for writers that write a file themselves.
    std::filesystem::path file(const std::string& name) const { return folder_ / name; }

  private:
    std::filesystem::path folder_;
};

// Defined by each harness: writes its seeds.
void writeSeeds(const Seeds& seeds);

}  // namespace nimbret::fuzz

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbret::testsupport {

// Builds WAV files byte by byte so that tests can produce every malformed variant.
class WavFile {
  public:
    // A "RIFF" / "WAVE" header with a RIFF size patched in by bytes().
    WavFile();

    // Appends a chunk with `body`; an odd-sized body gets its pad byte unless `pad` is false.
    WavFile& chunk(std::string_view tag, const std::vector<std::uint8_t>& body, bool pad = true);
    // Appends a "fmt " chunk; the defaults describe mono 16 kHz PCM16.
    WavFile& format(std::uint16_t tag = 1, std::uint16_t channels = 1, std::uint32_t rate = 16000,
                    std::uint16_t blockAlign = 2, std::uint16_t bitsPerSample = 16, std::size_t size = 16);
    // Appends a "data" chunk of little-endian 16-bit samples.
    WavFile& data(const std::vector<std::int16_t>& samples);
    // Appends raw bytes (for truncated chunks).
    WavFile& raw(const std::vector<std::uint8_t>& bytes);
    // Overwrites the byte at `offset`.
    WavFile& set(std::size_t offset, char value);

    std::vector<std::uint8_t> bytes() const;
    void write(const std::filesystem::path& file) const;

  private:
    std::vector<std::uint8_t> bytes_;
};

// Little-endian PCM16 of a sum of sines (`frequencies` in Hz, each of amplitude `amplitude`) at 16 kHz.
std::vector<std::int16_t> tone(std::size_t count, const std::vector<double>& frequencies, double amplitude);

}  // namespace nimbret::testsupport

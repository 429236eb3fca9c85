#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "EmbeddingGemma2/audio/PreparedAudio.h"

// The input side of the audio path, on the CPU without the tensor library: reading a mono 16 kHz PCM16 WAV
// file and turning samples into log-mel frames. Every function is pure and safe to call from any thread; the
// window and the mel filter bank are computed once per process on first use.
namespace nimbret::AudioProcessor {

inline constexpr int sampleRate = 16000;
inline constexpr std::size_t minimumSamples = 161;
inline constexpr std::size_t maximumSamples = 480000;  // 30 seconds

// The samples of a RIFF WAV file of mono 16-bit PCM at 16000 samples per second, each as sample / 32768.
// Files under 44 or over 2,000,000 bytes, other formats, truncated chunks and clips outside 161…480000
// samples fail with EmbeddingError; a read failure is thrown as files::FileError.
std::vector<float> loadWAV(const std::filesystem::path& file);

// Log-mel frames of `samples` (hop 160, window 320, 512-point spectrum, 128 HTK mel filters over 0–8000 Hz,
// ln(energy + 0.001)). Requires a rate of 16000 and 161…480000 finite samples within ±1, else fails with
// EmbeddingError. The result always has at least one valid frame.
PreparedAudio prepare(std::span<const float> samples, int sampleRate);

}  // namespace nimbret::AudioProcessor

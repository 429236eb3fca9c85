/*
 * Reads a WAV clip into float samples and turns samples into log-mel frames. loadWAV checks the
 * container chunk by chunk and scales the PCM values; its result meets the length and range that
 * prepare demands, so the two can be chained at 16000 Hz. prepare cuts the samples into
 * overlapping windows, runs fft on each and weighs the spectrum with the mel filters. The window
 * and filters come from tables(), the one piece of shared state, which is constant once built.
 */
#include "EmbeddingGemma2/audio/AudioProcessor.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret::AudioProcessor {
namespace {

// 12 bytes of RIFF header, 8 + 16 for a minimal format chunk and 8 for a data chunk header make
// 44. The minimum also keeps the tag reads at offsets 0 and 8 in bounds.
constexpr std::size_t minimumFileBytes = 44;
// The longest clip takes 480000 × 2 = 960000 bytes, so the rest is room for other chunks.
constexpr std::size_t maximumFileBytes = 2'000'000;

constexpr std::size_t hop = 160;
constexpr std::size_t windowLength = 320;
constexpr std::size_t fftLength = 512;
constexpr std::size_t spectrumBins = fftLength / 2 + 1;  // 257
constexpr std::size_t melBins = PreparedAudio::melBins;
constexpr double melTop = 2840.023046708319;  // 2595 × log10(1 + 8000 / 700): 8000 Hz on the HTK mel scale
// Keeps the logarithm finite when a filter collects no energy: silence gives ln(0.001) ≈ −6.91.
constexpr float logFloor = 0.001f;

[[noreturn]] void invalid(const char* message) {
    throw EmbeddingError::invalid(message);
}

// The file's bytes, or nothing when it holds more than maximumFileBytes. A plain read rather than a mapping:
// the file is small, and a mapping would fault if it shrank under us. An oversized file is not read whole.
std::optional<std::string> readClip(const std::filesystem::path& file) {
    try {
        return files::system().readFile(file, maximumFileBytes);
    } catch (const files::FileError& error) {
        // Only "too large" becomes an empty result, which loadWAV reports as an EmbeddingError;
        // other failures stay FileErrors.
        if (error.error() == EFBIG) return std::nullopt;
        throw;
    }
}

// Assembles the little-endian value byte by byte, so neither the host's byte order nor the
// alignment of p matters.
std::uint16_t u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t u32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift; a top byte of 128 or more shifted by 24
    // would not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The array bound of 5 admits just four-character literals plus their terminator. The caller must
// ensure that four bytes are readable at p.
bool tagIs(const unsigned char* p, const char (&tag)[5]) {
    return std::memcmp(p, tag, 4) == 0;
}

struct Tables {
    std::array<double, windowLength> window;
    // filterBank[l * melBins + k]: the weight of spectrum bin l in mel filter k.
    std::vector<float> filterBank;
};

Tables makeTables() {
    Tables tables;
    for (std::size_t k = 0; k < windowLength; ++k) {
        // Dividing by windowLength rather than windowLength − 1 gives the periodic Hann window: 0
        // at k = 0, 1 at k = 160, and no second zero at k = 319.
        tables.window[k] =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / windowLength);
    }
    // Filter k rises from edges[k] to its peak at edges[k + 1] and falls to edges[k + 2], hence
    // two edges more than filters. The edges are evenly spaced in mel and converted back to Hz,
    // from 0 to 8000.
    std::array<double, melBins + 2> edges;
    for (std::size_t j = 0; j < edges.size(); ++j) {
        double mel = static_cast<double>(j) * melTop / static_cast<double>(melBins + 1);
        edges[j] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
    }
    tables.filterBank.assign(spectrumBins * melBins, 0.0f);
    for (std::size_t l = 0; l < spectrumBins; ++l) {
        // Bins lie 16000 / 512 = 31.25 Hz apart, so bin 32 is 1000 Hz and the last one, 256, is
        // 8000 Hz.
        double frequency = static_cast<double>(l) * sampleRate / static_cast<double>(fftLength);
        for (std::size_t k = 0; k < melBins; ++k) {
            double rising = (frequency - edges[k]) / (edges[k + 1] - edges[k]);
            double falling = (edges[k + 2] - frequency) / (edges[k + 2] - edges[k + 1]);
            // The smaller slope is the triangle's height, and it is negative outside the triangle,
            // where the weight becomes 0. Filter 0 ends near 27.9 Hz, below bin 1, so all its
            // weights are 0.
            tables.filterBank[l * melBins + k] = static_cast<float>(std::max(0.0, std::min(rising, falling)));
        }
    }
    return tables;
}

const Tables& tables() {
    static const Tables computed = makeTables();  // thread-safe initialisation of a local static
    return computed;
}

// In-place iterative radix-2 transform of fftLength values.
void fft(std::array<std::complex<double>, fftLength>& values) {
    // Puts the values into bit-reversed order, which the in-place passes below need. j counts like
    // i but with its bits mirrored: i = 1, 2, 3 gives j = 256, 128, 384. Swapping only when i < j
    // keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < fftLength; ++i) {
        std::size_t bit = fftLength >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(values[i], values[j]);
    }
    // Nine passes merge transforms of length / 2 into transforms of length, from 2 up to 512. The
    // negative angle makes this the forward transform, and the result is not scaled.
    for (std::size_t length = 2; length <= fftLength; length <<= 1) {
        double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < fftLength; start += length) {
            std::complex<double> twiddle(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                std::complex<double> even = values[start + k];
                // Both inputs are read before either output is written, because the outputs
                // overwrite the same two slots.
                std::complex<double> odd = values[start + k + length / 2] * twiddle;
                values[start + k] = even + odd;
                values[start + k + length / 2] = even - odd;
                twiddle *= step;
            }
        }
    }
}

}  // namespace

std::vector<float> loadWAV(const std::filesystem::path& file) {
    const std::optional<std::string> bytes = readClip(file);
    const std::size_t size = bytes ? bytes->size() : 0;
    if (!bytes || size < minimumFileBytes) invalid("WAV size is invalid or exceeds clip limit");
    const auto* base = reinterpret_cast<const unsigned char*>(bytes->data());
    if (!tagIs(base, "RIFF") || !tagIs(base + 8, "WAVE")) invalid("Expected RIFF WAV");

    bool haveFormat = false;
    const unsigned char* data = nullptr;
    std::size_t dataBytes = 0;
    std::size_t offset = 12;
    // Chunks may come in any order, and a repeated one replaces the earlier. offset stays below
    // size, since the loop breaks otherwise, so the unsigned subtraction can't wrap; fewer than 8
    // trailing bytes are ignored.
    while (size - offset >= 8) {
        const unsigned char* chunk = base + offset;
        const std::size_t bodySize = u32(chunk + 4);
        const std::size_t bodyStart = offset + 8;
        // Compares with the bytes left instead of adding bodySize to an offset, so a huge declared
        // size can't overflow the check.
        if (bodySize > size - bodyStart) invalid("Truncated WAV chunk");
        const unsigned char* body = base + bodyStart;
        if (tagIs(chunk, "fmt ")) {
            // The size test comes first because the fields reach up to byte 15 of the body. They
            // are format 1 (PCM), one channel, the rate, 2 bytes per sample frame and 16 bits.
            if (bodySize < 16 || u16(body) != 1 || u16(body + 2) != 1 || u32(body + 4) != sampleRate ||
                u16(body + 12) != 2 || u16(body + 14) != 16) {
                invalid("Only mono 16kHz PCM16 WAV is supported; resample/downmix explicitly");
            }
            haveFormat = true;
        } else if (tagIs(chunk, "data")) {
            // Points into bytes, which must therefore live until the samples are converted.
            data = body;
            dataBytes = bodySize;
        }
        // An odd-sized body is followed by one pad byte; the pad may be missing at the very end.
        std::size_t next = bodyStart + bodySize + (bodySize & 1);
        if (next >= size) break;
        offset = next;
    }
    if (!haveFormat || data == nullptr || dataBytes % 2 != 0) invalid("Missing WAV PCM data");

    const std::size_t count = dataBytes / 2;
    if (count < minimumSamples || count > maximumSamples) {
        invalid("Audio must contain 161...480000 samples (up to 30 seconds)");
    }
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The cast to int16 restores the sign: bytes 00 80 read as 32768, become −32768 and yield
        // −1.0. The largest value, 32767, stays just below 1.
        samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(data + 2 * i))) / 32768.0f;
    }
    return samples;
}

PreparedAudio prepare(std::span<const float> samples, int rate) {
    const std::size_t count = samples.size();
    bool valid = rate == sampleRate && count >= minimumSamples && count <= maximumSamples;
    // Stops at the first bad sample, and doesn't scan at all when the rate or length is already
    // wrong.
    for (std::size_t i = 0; valid && i < count; ++i) {
        valid = std::isfinite(samples[i]) && std::fabs(samples[i]) <= 1.0f;
    }
    if (!valid) invalid("Expected finite mono16kHz samples in [-1,1], length161...480000");

    const Tables& table = tables();
    // The frame count follows from the length rounded up to a multiple of 128, so it can exceed
    // the frames that get computed. 300 samples round to 384, giving (384 − 161) / 160 + 1 = 2
    // frames. The minimum of 161 rounds to 256, so the subtraction can't wrap.
    const std::size_t rounded = (count + 127) / 128 * 128;
    const std::size_t frames = (rounded - 161) / hop + 1;

    PreparedAudio prepared;
    prepared.sampleCount = count;
    prepared.features.assign(frames * melBins, 0.0f);
    prepared.mask.assign(frames, 0);

    std::array<std::complex<double>, fftLength> spectrum;
    std::array<float, spectrumBins> magnitude;
    // A frame is computed only if the clip goes on past the frame's end at t × 160 + 160. With 300
    // samples, frame 0 passes (160 < 300) and frame 1 doesn't (320), so the mask is {1, 0} and row
    // 1 keeps its zeros.
    for (std::size_t t = 0; t < frames && t * hop + hop < count; ++t) {
        // The frame covers samples t × 160 − 160 … t × 160 + 159; those outside the clip count as 0.
        spectrum.fill({0.0, 0.0});
        for (std::size_t k = 0; k < windowLength; ++k) {
            const std::size_t shifted = t * hop + k;  // sample index + hop, never negative
            // Testing against hop first keeps shifted − hop from wrapping. In frame 0, positions 0
            // to 159 are skipped and 160 to 319 take samples 0 to 159.
            if (shifted < hop || shifted - hop >= count) continue;
            spectrum[k] = table.window[k] * static_cast<double>(samples[shifted - hop]);
        }
        fft(spectrum);
        // The input is real, so the bins above 256 only mirror these. The filters weigh
        // magnitudes, not squared magnitudes.
        for (std::size_t l = 0; l < spectrumBins; ++l) {
            magnitude[l] =
                std::hypot(static_cast<float>(spectrum[l].real()), static_cast<float>(spectrum[l].imag()));
        }
        float* row = prepared.features.data() + t * melBins;
        for (std::size_t k = 0; k < melBins; ++k) {
            float energy = 0.0f;
            for (std::size_t l = 0; l < spectrumBins; ++l)
                energy += magnitude[l] * table.filterBank[l * melBins + k];
            row[k] = std::log(energy + logFloor);
        }
        prepared.mask[t] = 1;
    }
    return prepared;
}

}  // namespace nimbret::AudioProcessor

/*
 * Collects WAV bytes in one growing buffer: the builder calls append to it or change it in place
 * and return the object, so calls chain in file order. Nothing checks that the chunks form a valid
 * file, so a test can leave out, repeat or damage them. The total size is filled in only when the
 * bytes are taken out, on a copy, so building can go on afterwards.
 */
#include "WavFile.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace nimbret::testsupport {
namespace {

void append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

}  // namespace

WavFile::WavFile() {
    // The length is given because the text holds zero bytes, at which a plain C string would end;
    // they keep the place of the size in bytes 4 to 7.
    for (char c : std::string_view("RIFF\0\0\0\0WAVE", 12)) bytes_.push_back(static_cast<std::uint8_t>(c));
}

WavFile& WavFile::chunk(std::string_view tag, const std::vector<std::uint8_t>& body, bool pad) {
    for (char c : tag) bytes_.push_back(static_cast<std::uint8_t>(c));
    // The size field leaves out the pad byte: a 3-byte body records 3 but takes 8 + 3 + 1 = 12
    // bytes.
    append32(bytes_, static_cast<std::uint32_t>(body.size()));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) bytes_.push_back(0xAB);  // a pad value a reader must not take as data
    return *this;
}

WavFile& WavFile::format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                         std::uint16_t blockAlign, std::uint16_t bitsPerSample, std::size_t size) {
    std::vector<std::uint8_t> body;
    append16(body, tag);
    append16(body, channels);
    append32(body, rate);
    append32(body, rate * blockAlign);
    append16(body, blockAlign);
    append16(body, bitsPerSample);
    // The fields above fill 16 bytes, so the default changes nothing; a smaller size cuts fields
    // off the end and a larger one adds zeros.
    body.resize(size, 0);
    return chunk("fmt ", body);
}

WavFile& WavFile::data(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> body;
    body.reserve(samples.size() * 2);
    for (std::int16_t sample : samples) append16(body, static_cast<std::uint16_t>(sample));
    return chunk("data", body);
}

WavFile& WavFile::raw(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

WavFile& WavFile::set(std::size_t offset, char value) {
    bytes_.at(offset) = static_cast<std::uint8_t>(value);
    return *this;
}

std::vector<std::uint8_t> WavFile::bytes() const {
    std::vector<std::uint8_t> out = bytes_;
    // The RIFF size leaves out the first 8 bytes, so 48 bytes in all give 40. It replaces whatever
    // set() put at offsets 4 to 7.
    std::uint32_t riffSize = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>((riffSize >> (8 * i)) & 0xff);
    return out;
}

void WavFile::write(const std::filesystem::path& file) const {
    std::vector<std::uint8_t> out = bytes();
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::int16_t> tone(std::size_t count, const std::vector<double>& frequencies, double amplitude) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        double value = 0;
        for (double frequency : frequencies) {
            value +=
                amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16000.0);
        }
        // The summed amplitudes must not exceed 1, or the value leaves the 16-bit range. Amplitude
        // 1 at 4000 Hz gives 0, 32767, 0, -32767.
        samples[i] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
    return samples;
}

}  // namespace nimbret::testsupport

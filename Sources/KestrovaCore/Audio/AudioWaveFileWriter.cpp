/*
 * Builds a WAV file in memory. The input is checked first, the header values are then derived from
 * size, rate and channel count, and only after that are bytes appended, strictly in file order.
 * The append helpers write numbers least significant byte first, whatever the host's byte order.
 */
#include "KestrovaCore/Audio/AudioWaveFileWriter.h"

#include <limits>

namespace kestrova {
namespace {

constexpr std::uint64_t kHeaderSize = 44;
constexpr std::uint64_t kMaxUInt32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxUInt16 = std::numeric_limits<std::uint16_t>::max();

// The array type admits only literals of four characters; the terminating zero is not written.
void appendASCII(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

// Keeps only the low 16 bits, so the caller must have checked the range.
void appendUInt16(std::vector<std::uint8_t>& out, std::uint64_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void appendUInt32(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

} // namespace

AudioWaveFileWriter::Exception::Exception(Error error)
    : std::runtime_error(error == Error::emptyAudio ? "AudioWaveFileWriter.emptyAudio"
                                                    : "AudioWaveFileWriter.invalidFormat"),
      error_(error) {}

std::vector<std::uint8_t> AudioWaveFileWriter::wavData(std::span<const std::uint8_t> pcm16LittleEndian,
                                                       std::int64_t sampleRate, std::int64_t channelCount) {
    if (pcm16LittleEndian.empty()) throw Exception(Error::emptyAudio);
    if (sampleRate < 1 || channelCount < 1) throw Exception(Error::invalidFormat);

    // A header field that would wrap describes a different file than the bytes that follow: reject instead.
    const std::uint64_t dataSize = pcm16LittleEndian.size();
    const auto rate = static_cast<std::uint64_t>(sampleRate);
    const auto channels = static_cast<std::uint64_t>(channelCount);
    // The RIFF size field holds the data size plus 36, the 44 header bytes less the 8 of its own
    // tag and size, so that sum must fit 32 bits.
    if (dataSize > kMaxUInt32 - 36) throw Exception(Error::invalidFormat);
    // Halved because the block align is two bytes per channel: 32767 channels give 65534, which
    // still fits 16 bits.
    if (rate > kMaxUInt32 || channels > kMaxUInt16 / 2) throw Exception(Error::invalidFormat);
    const std::uint64_t blockAlign = channels * 2;
    const std::uint64_t byteRate = rate * blockAlign; // both factors are bounded above, so no overflow here
    if (byteRate > kMaxUInt32) throw Exception(Error::invalidFormat);

    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + dataSize);
    appendASCII(out, "RIFF");
    appendUInt32(out, dataSize + 36);
    appendASCII(out, "WAVE");
    appendASCII(out, "fmt ");
    // Length of the format fields that follow, from the format code 1 (PCM) to the 16 bits per
    // sample.
    appendUInt32(out, 16);
    appendUInt16(out, 1);
    appendUInt16(out, channels);
    appendUInt32(out, rate);
    appendUInt32(out, byteRate);
    appendUInt16(out, blockAlign);
    appendUInt16(out, 16);
    appendASCII(out, "data");
    appendUInt32(out, dataSize);
    out.insert(out.end(), pcm16LittleEndian.begin(), pcm16LittleEndian.end());
    return out;
}

} // namespace kestrova

/*
 * Turns the bytes of a WAV recording into owned samples plus loudness, clipping and duration
 * figures. Loading a file applies the size cap and passes the bytes on to the decoder, which walks
 * the RIFF chunks, checks what it found against the one accepted format, and then makes a single
 * pass over the samples for the statistics.
 */
#include "KestrovaCore/DeveloperCommands/KestrovaFrozenPCM.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"

namespace kestrova {
namespace {

// Each byte passes through unsigned char first, because a negative char would sign-extend and set
// the high bits. The caller must ensure that at + 1 is in range.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16(bytes, at)) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

struct Format {
    std::uint16_t audioFormat = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
};

} // namespace

KestrovaFrozenPCM KestrovaFrozenPCM::read(const std::filesystem::path& url) {
    return decode(eval_internal::readWholeFile(url, maximumFileBytes), url.filename().string());
}

KestrovaFrozenPCM KestrovaFrozenPCM::decode(std::string_view bytes, const std::string& name) {
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        throw KestrovaEvalCommandError::invalidManifest(name + " 不是合法 WAV");
    }
    std::optional<Format> format;
    std::optional<std::string_view> data;
    std::uint64_t position = 12;
    while (position + 8 <= bytes.size()) {
        const auto id = bytes.substr(static_cast<std::size_t>(position), 4);
        // Held in 64 bits so that body + size cannot wrap when the stored size is close to 2^32.
        const std::uint64_t size = u32(bytes, static_cast<std::size_t>(position + 4));
        const std::uint64_t body = position + 8;
        // A chunk that runs past the end stops the walk, but chunks already found still count.
        if (body + size > bytes.size()) break;
        // Sixteen bytes are needed because the bit depth sits at offset 14; anything beyond them
        // is ignored.
        if (id == "fmt " && size >= 16) {
            const auto at = static_cast<std::size_t>(body);
            format = Format{u16(bytes, at), u16(bytes, at + 2), u32(bytes, at + 4), u16(bytes, at + 14)};
        } else if (id == "data") {
            data = bytes.substr(static_cast<std::size_t>(body), static_cast<std::size_t>(size));
        }
        // RIFF pads odd chunks to an even length: a body at 20 with size 5 puts the next chunk at
        // 26.
        position = body + size + (size % 2);
    }
    // Refusing empty data here also keeps count above zero for the divisions below.
    const bool usable = format && data && format->audioFormat == 1 && format->channels == 1 &&
                        format->sampleRate == requiredSampleRate && format->bitsPerSample == 16 && !data->empty() &&
                        data->size() % 2 == 0;
    if (!usable) throw KestrovaEvalCommandError::invalidManifest(name + " 必须是 16kHz / mono / PCM16 WAV");

    KestrovaFrozenPCM pcm;
    // Copied because the view points into the caller's bytes, which in read() are a temporary.
    pcm.data = std::string(*data);
    const std::size_t count = pcm.data.size() / 2;
    std::size_t clipped = 0;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto sample = static_cast<std::int16_t>(u16(pcm.data, 2 * i));
        // Widened to int so that the magnitude of -32768 is representable.
        if (std::abs(static_cast<int>(sample)) > clippingThreshold) ++clipped;
        // Scales to the range from -1 up to just under 1, so -16384 becomes -0.5 and adds 0.25 to
        // the sum.
        const double scaled = sample / 32768.0;
        sum += scaled * scaled;
    }
    pcm.meanRMS = std::sqrt(sum / static_cast<double>(count));
    pcm.clippingRatio = static_cast<double>(clipped) / static_cast<double>(count);
    pcm.durationSeconds = static_cast<double>(count) / requiredSampleRate;
    return pcm;
}

} // namespace kestrova

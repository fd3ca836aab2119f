// A stored 16 kHz mono 16-bit WAV recording read whole into memory, with the statistics the evaluation feeds into
// its risk assessment. Anything else is refused with a message naming the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

struct KestrovaFrozenPCM {
    static constexpr int requiredSampleRate = 16000;
    // Magnitudes above this count as clipped (so 32440 and more, and -32768).
    static constexpr int clippingThreshold = 32439;
    // The largest recording read: over two hours of 16 kHz mono 16-bit audio.
    static constexpr std::size_t maximumFileBytes = 256 * 1024 * 1024;

    std::string data; // the "data" chunk: little-endian signed 16-bit samples, as stored
    int sampleRate = requiredSampleRate;
    int channelCount = 1;
    double durationSeconds = 0;
    double meanRMS = 0;
    double clippingRatio = 0;

    // Throws std::system_error when the file cannot be read (also when it is no regular file or is larger than
    // `maximumFileBytes`), KestrovaEvalCommandError::invalidManifest
    // ("<name> 不是合法 WAV", "<name> 必须是 16kHz / mono / PCM16 WAV") when it is not such a recording.
    static KestrovaFrozenPCM read(const std::filesystem::path& url);
    // The same over bytes already read; `name` is the file name the messages carry.
    static KestrovaFrozenPCM decode(std::string_view bytes, const std::string& name);
};

} // namespace kestrova

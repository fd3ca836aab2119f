// Turns a run of 16-bit PCM into the bytes of a WAV file (44-byte RIFF header + the PCM unchanged).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kestrova {

struct AudioWaveFileWriter {
    enum class Error { emptyAudio, invalidFormat };

    class Exception : public std::runtime_error {
    public:
        explicit Exception(Error error);
        Error error() const { return error_; }

    private:
        Error error_;
    };

    // The complete WAV file. Throws emptyAudio for no bytes (checked first), invalidFormat for a rate or channel
    // count below 1 and for any size the 32-bit (16-bit for block align) header fields cannot hold.
    static std::vector<std::uint8_t> wavData(std::span<const std::uint8_t> pcm16LittleEndian, std::int64_t sampleRate,
                                             std::int64_t channelCount);
};

} // namespace kestrova

// What the realtime recogniser's completion needs of the local second pass over a risky session's audio.
// VoiceRiskSecondPassASRService implements it; tests hand the recogniser a fake.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"

namespace kestrova {

class VoiceRiskSecondPassRecognizing {
public:
    virtual ~VoiceRiskSecondPassRecognizing() = default;

    // The local recogniser's settings (interpreter, model, token files, script options).
    virtual const LocalSenseVoiceTranscriptionConfiguration& configuration() const = 0;

    // Whether the local recogniser can run at all with configuration(): the interpreter is an executable file and
    // the model and token files exist (the service's static isAvailable(configuration, fileManager) on the real
    // file system). The script is not looked for.
    virtual bool isAvailable() const = 0;

    // The recognised text of the 16-bit little-endian PCM (channels interleaved), trimmed; may be empty. Blocks
    // the calling thread until the text, an error or the service's time limit, whichever comes first; throws on
    // any failure, LocalWhisperTranscriptionError::transcriptionTimedOut when the limit passed. Safe to call from
    // several threads at once.
    virtual std::string transcribe(const std::vector<std::uint8_t>& pcm16LittleEndian, std::int64_t sampleRate,
                                   std::int64_t channelCount) = 0;
};

} // namespace kestrova

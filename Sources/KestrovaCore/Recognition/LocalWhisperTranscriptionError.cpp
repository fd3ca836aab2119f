/*
 * Maps each error kind to one interface string key and uses that key twice: the constructor fixes
 * the English text as what(), while errorDescription() looks the text up again for the language
 * asked for. Callers create errors through the three factories, since the constructor is private;
 * only the timeout factory passes a payload.
 */
#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

namespace {

VoiceInterfaceStringKey keyOf(LocalWhisperTranscriptionError::Kind kind) {
    switch (kind) {
    case LocalWhisperTranscriptionError::Kind::transcriptionTimedOut:
        return VoiceInterfaceStringKey::errorWhisperTimedOut;
    case LocalWhisperTranscriptionError::Kind::alreadyRunning:
        return VoiceInterfaceStringKey::errorWhisperAlreadyRunning;
    case LocalWhisperTranscriptionError::Kind::microphonePermissionMissing:
        return VoiceInterfaceStringKey::errorWhisperMicrophoneMissing;
    }
    // Reached only when kind holds a value outside the enumeration. The switch has no default, so
    // a compiler can warn when a newly added kind is not handled.
    return VoiceInterfaceStringKey::errorWhisperTimedOut;
}

} // namespace

LocalWhisperTranscriptionError::LocalWhisperTranscriptionError(Kind kind, std::optional<double> seconds)
    : std::runtime_error(VoiceInterfaceStrings::text(keyOf(kind), VoiceInterfaceLanguage::english)),
      kind_(kind),
      seconds_(seconds) {}

LocalWhisperTranscriptionError LocalWhisperTranscriptionError::transcriptionTimedOut(double seconds) {
    return LocalWhisperTranscriptionError(Kind::transcriptionTimedOut, seconds);
}

LocalWhisperTranscriptionError LocalWhisperTranscriptionError::alreadyRunning() {
    return LocalWhisperTranscriptionError(Kind::alreadyRunning, std::nullopt);
}

LocalWhisperTranscriptionError LocalWhisperTranscriptionError::microphonePermissionMissing() {
    return LocalWhisperTranscriptionError(Kind::microphonePermissionMissing, std::nullopt);
}

std::string LocalWhisperTranscriptionError::errorDescription(std::optional<VoiceInterfaceLanguage> language) const {
    return VoiceInterfaceStrings::text(keyOf(kind_), language);
}

} // namespace kestrova

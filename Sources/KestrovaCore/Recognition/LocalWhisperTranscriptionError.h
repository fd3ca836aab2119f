// Errors of the local second pass and of starting a cloud recognition session. what() is the English description;
// the user sees errorDescription(), in the interface language.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"

namespace kestrova {

class LocalWhisperTranscriptionError : public std::runtime_error {
public:
    enum class Kind { transcriptionTimedOut, alreadyRunning, microphonePermissionMissing };

    // `seconds` is the time limit that was exceeded; the description does not show it.
    static LocalWhisperTranscriptionError transcriptionTimedOut(double seconds);
    static LocalWhisperTranscriptionError alreadyRunning();
    static LocalWhisperTranscriptionError microphonePermissionMissing();

    Kind kind() const { return kind_; }
    // The payload of transcriptionTimedOut; none for the other cases.
    std::optional<double> seconds() const { return seconds_; }

    // Without a language, the interface language stored at the moment of the call.
    std::string errorDescription(std::optional<VoiceInterfaceLanguage> language = std::nullopt) const;

    friend bool operator==(const LocalWhisperTranscriptionError& a, const LocalWhisperTranscriptionError& b) {
        return a.kind_ == b.kind_ && a.seconds_ == b.seconds_;
    }

private:
    LocalWhisperTranscriptionError(Kind kind, std::optional<double> seconds);

    Kind kind_;
    std::optional<double> seconds_;
};

} // namespace kestrova

// What a recognition session reports to its receivers: live and final text, translations, latency, audio level,
// failures, start and end. Values are safe to pass between threads; receivers that touch interface or session
// state move them to the main thread first.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "KestrovaCore/Recognition/VoiceRealtimeTransportFailure.h"

namespace kestrova {

struct VoiceRealtimeEvent {
    // The whole transcript so far (not a delta); isStable when the latest segment is finished.
    struct PartialTranscript {
        std::string text;
        bool isStable = false;
        friend bool operator==(const PartialTranscript&, const PartialTranscript&) = default;
    };
    struct FinalTranscript {
        std::string text;
        friend bool operator==(const FinalTranscript&, const FinalTranscript&) = default;
    };
    struct PartialTranslation {
        std::string sourceText;
        std::string targetText;
        friend bool operator==(const PartialTranslation&, const PartialTranslation&) = default;
    };
    struct FinalTranslation {
        std::string sourceText;
        std::string targetText;
        friend bool operator==(const FinalTranslation&, const FinalTranslation&) = default;
    };
    struct LatencyUpdated {
        std::int64_t milliseconds = 0;
        friend bool operator==(const LatencyUpdated&, const LatencyUpdated&) = default;
    };
    // 0 (silence) to 1.
    struct AudioLevelUpdated {
        double level = 0;
        friend bool operator==(const AudioLevelUpdated&, const AudioLevelUpdated&) = default;
    };
    // The connection failed; the session is over.
    struct TransportFailed {
        VoiceRealtimeTransportFailure failure;
        friend bool operator==(const TransportFailed&, const TransportFailed&) = default;
    };
    // The session ended with an error or without a usable result; the message is user-readable.
    struct Failed {
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct SessionStarted {
        friend bool operator==(const SessionStarted&, const SessionStarted&) = default;
    };
    struct SessionEnded {
        friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
    };

    using Value = std::variant<PartialTranscript, FinalTranscript, PartialTranslation, FinalTranslation,
                               LatencyUpdated, AudioLevelUpdated, TransportFailed, Failed, SessionStarted,
                               SessionEnded>;
    Value value;

    static VoiceRealtimeEvent partialTranscript(std::string text, bool isStable) {
        return {PartialTranscript{std::move(text), isStable}};
    }
    static VoiceRealtimeEvent finalTranscript(std::string text) { return {FinalTranscript{std::move(text)}}; }
    static VoiceRealtimeEvent partialTranslation(std::string sourceText, std::string targetText) {
        return {PartialTranslation{std::move(sourceText), std::move(targetText)}};
    }
    static VoiceRealtimeEvent finalTranslation(std::string sourceText, std::string targetText) {
        return {FinalTranslation{std::move(sourceText), std::move(targetText)}};
    }
    static VoiceRealtimeEvent latencyUpdated(std::int64_t milliseconds) { return {LatencyUpdated{milliseconds}}; }
    static VoiceRealtimeEvent audioLevelUpdated(double level) { return {AudioLevelUpdated{level}}; }
    static VoiceRealtimeEvent transportFailed(VoiceRealtimeTransportFailure failure) {
        return {TransportFailed{failure}};
    }
    static VoiceRealtimeEvent failed(std::string message) { return {Failed{std::move(message)}}; }
    static VoiceRealtimeEvent sessionStarted() { return {SessionStarted{}}; }
    static VoiceRealtimeEvent sessionEnded() { return {SessionEnded{}}; }

    // The payload when the event is of that case, else null.
    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }

    friend bool operator==(const VoiceRealtimeEvent&, const VoiceRealtimeEvent&) = default;
};

} // namespace kestrova

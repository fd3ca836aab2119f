/*
 * Draws insertable text from a recogniser event and spots the fixed no-speech message; both trim
 * first, so a transcript of mere whitespace yields nothing and padding around the message doesn't
 * matter.
 */
#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::optional<std::string> VoiceFinalTextPolicy::insertionText(const VoiceRealtimeEvent& event) {
    const auto* finalTranscript = std::get_if<VoiceRealtimeEvent::FinalTranscript>(&event.value);
    if (!finalTranscript) return std::nullopt;
    std::string textToInsert = text::trimmed(finalTranscript->text);
    if (textToInsert.empty()) return std::nullopt;
    return textToInsert;
}

bool VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(std::string_view message) {
    return text::canonicallyEqual(text::trimmed(message), noRecognizedSpeechMessage);
}

} // namespace kestrova

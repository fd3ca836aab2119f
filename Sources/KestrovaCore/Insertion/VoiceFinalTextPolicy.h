// The text to insert from the recogniser's final event, and the fixed message of a session without speech. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"

namespace kestrova {

struct VoiceFinalTextPolicy {
    static constexpr std::string_view noRecognizedSpeechMessage = "没有识别到语音，请确认麦克风输入后再试。";

    // A final transcript's text, trimmed; none when that is empty or for any other event.
    static std::optional<std::string> insertionText(const VoiceRealtimeEvent& event);
    static bool isNoRecognizedSpeechMessage(std::string_view message);
};

} // namespace kestrova

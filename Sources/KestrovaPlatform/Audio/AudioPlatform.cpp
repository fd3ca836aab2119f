#include "KestrovaPlatform/Audio/AudioPlatform.h"

#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"

namespace kestrova {

// Created on first use (thread-safe) and never destroyed, so nothing runs during static destruction while other
// threads may still use them (the authorisation's answer queue lives on the shared thread pool).
std::shared_ptr<SimulatedAudioHardware> processAudioHardware() {
    static const auto* hardware =
        new std::shared_ptr<SimulatedAudioHardware>(std::make_shared<SimulatedAudioHardware>());
    return *hardware;
}

std::shared_ptr<AudioEngine> makeProcessAudioEngine() {
    return std::make_shared<SimulatedAudioEngine>(processAudioHardware());
}

std::shared_ptr<SimulatedMicrophoneAuthorization> processMicrophoneAuthorization() {
    static const auto* authorization = new std::shared_ptr<SimulatedMicrophoneAuthorization>(
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized));
    return *authorization;
}

std::shared_ptr<RecordingWorkspaceURLOpener> processWorkspaceURLOpener() {
    static const auto* opener =
        new std::shared_ptr<RecordingWorkspaceURLOpener>(std::make_shared<RecordingWorkspaceURLOpener>());
    return *opener;
}

} // namespace kestrova

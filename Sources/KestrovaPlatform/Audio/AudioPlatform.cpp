/*
 * Holds the process-wide audio objects and chooses between an installed sound system and the
 * simulated devices. The installed hardware and its engine factory live together under one mutex,
 * and the lookups for devices and for engines both go by whether hardware is set. The simulated
 * devices, the authorisation and the URL opener are built on first use and shared by their
 * callers. Installing a platform affects later lookups only, not objects already handed out.
 */
#include "KestrovaPlatform/Audio/AudioPlatform.h"

#include <mutex>

#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"

namespace kestrova {

// Created on first use (thread-safe) and never destroyed, so nothing runs during static destruction while other
// threads may still use them (the authorisation's answer queue lives on the shared thread pool).
std::shared_ptr<SimulatedAudioHardware> processAudioHardware() {
    static const auto* hardware =
        new std::shared_ptr<SimulatedAudioHardware>(std::make_shared<SimulatedAudioHardware>());
    return *hardware;
}

namespace {
struct SystemAudio {
    // Guards the two fields below, which are replaced as a pair.
    std::mutex mutex;
    std::shared_ptr<AudioHardware> hardware;
    std::function<std::shared_ptr<AudioEngine>()> makeEngine;
};
SystemAudio& systemAudio() {
    static auto* audio = new SystemAudio();
    return *audio;
}
} // namespace

std::shared_ptr<AudioHardware> systemAudioHardware() {
    auto& audio = systemAudio();
    std::lock_guard lock(audio.mutex);
    if (audio.hardware) return audio.hardware;
    return processAudioHardware();
}

std::shared_ptr<AudioEngine> makeProcessAudioEngine() {
    std::function<std::shared_ptr<AudioEngine>()> make;
    {
        auto& audio = systemAudio();
        std::lock_guard lock(audio.mutex);
        if (audio.hardware) make = audio.makeEngine;
    }
    // Called after the lock is released, so a factory that itself asks for systemAudioHardware()
    // does not deadlock on the same mutex.
    if (make) return make();
    return std::make_shared<SimulatedAudioEngine>(processAudioHardware());
}

void setSystemAudioPlatform(std::shared_ptr<AudioHardware> hardware,
                            std::function<std::shared_ptr<AudioEngine>()> makeEngine) {
    auto& audio = systemAudio();
    std::lock_guard lock(audio.mutex);
    // Tests the hardware before the next line moves it away; a null one clears the factory as
    // well.
    audio.makeEngine = hardware ? std::move(makeEngine) : nullptr;
    audio.hardware = std::move(hardware);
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

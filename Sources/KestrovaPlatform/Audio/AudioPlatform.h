// The process's audio platform. There is no microphone on this platform: the defaults are simulated devices, a
// simulated authorisation and a recording URL opener, which a headless run scripts through the accessors below.
// Services take these as parameters; tests pass their own instances instead of changing these.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Audio/WorkspaceURLOpener.h"

namespace kestrova {

// The process's simulated devices; none at first.
std::shared_ptr<SimulatedAudioHardware> processAudioHardware();
// The devices capture and the device list use: the ones installed with setSystemAudioPlatform(), else
// processAudioHardware().
std::shared_ptr<AudioHardware> systemAudioHardware();
// A new engine over systemAudioHardware().
std::shared_ptr<AudioEngine> makeProcessAudioEngine();
// Installs a real sound system (the application does, on a desktop, before it builds its services); a null
// hardware goes back to the simulated devices.
void setSystemAudioPlatform(std::shared_ptr<AudioHardware> hardware,
                            std::function<std::shared_ptr<AudioEngine>()> makeEngine);
// The process's microphone authorisation; authorized at first, as a Linux desktop grants the microphone.
std::shared_ptr<SimulatedMicrophoneAuthorization> processMicrophoneAuthorization();
// The process's URL opener; it opens nothing until told to.
std::shared_ptr<RecordingWorkspaceURLOpener> processWorkspaceURLOpener();

} // namespace kestrova

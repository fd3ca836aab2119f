// The sound server module's entry point, shared by the module (PulseAudioHardware and PulseAudioEngine, built as
// kestrova_sound_server.so) and ModuleSoundServer, which opens it on a worker once the menu shows or at the first
// use: libpulse and what it brings (libsndfile with its codecs, D-Bus, systemd) are not mapped while the program
// starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"

namespace kestrova {

// The sound server's devices, and new capture engines over them.
struct SoundServerModuleInterface {
    std::shared_ptr<AudioHardware> hardware;
    std::function<std::shared_ptr<AudioEngine>()> makeEngine;
};

// Fills `module`; false with `error` set when it cannot.
using SoundServerModuleFactory = bool (*)(SoundServerModuleInterface& module, std::string& error);

inline constexpr const char* soundServerModuleFactoryName = "kestrova_make_sound_server";
inline constexpr const char* soundServerModuleFileName = "kestrova_sound_server.so";

} // namespace kestrova

// The entry point of kestrova_sound_server.so (see SoundServerModule.h).
#include <exception>

#include "KestrovaPlatform/Linux/PulseAudioEngine.h"
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"
#include "KestrovaPlatform/Linux/SoundServerModule.h"

extern "C" __attribute__((visibility("default"))) bool kestrova_make_sound_server(
    kestrova::SoundServerModuleInterface& module, std::string& error) {
    // Exceptions stop here and become false with a message, because the caller gets its result
    // through a C-linkage entry point.
    try {
        auto hardware = std::make_shared<kestrova::PulseAudioHardware>();
        module.hardware = hardware;
        // Capturing the same hardware object makes each engine share it and keeps it alive for as
        // long as the factory exists.
        module.makeEngine = [hardware] { return std::make_shared<kestrova::PulseAudioEngine>(hardware); };
        return true;
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
}

// The sound server as the executable sees it (links no libpulse): PulseAudioHardware and PulseAudioEngine from the
// module kestrova_sound_server.so, opened on a worker when prepared, or by the first use that needs it.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "KestrovaPlatform/Audio/AudioEngine.h"
#include "KestrovaPlatform/Audio/AudioHardware.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/LoadableModule.h"

namespace kestrova {

// Without the module, that is said in one error line; every device read answers none (as with no server running),
// the input node has no input format and a start throws AudioEngineError (kAudioStatusDeviceUnavailable) with
// "sound capture is not available: <why>": capture's own failure path. A use before the module is open waits for
// it on the using thread (capture and device reads run off the main thread). Thread-safe.
class ModuleSoundServer {
public:
    struct Options {
        std::vector<std::filesystem::path> moduleFolders = programModuleFolders();
        std::shared_ptr<ConsoleSink> console = kestrova::console();
    };

    explicit ModuleSoundServer(Options options);
    ~ModuleSoundServer();
    ModuleSoundServer(const ModuleSoundServer&) = delete;
    ModuleSoundServer& operator=(const ModuleSoundServer&) = delete;

    // The devices; the same object on every call.
    std::shared_ptr<AudioHardware> hardware() const;
    // A new capture engine over them.
    std::shared_ptr<AudioEngine> makeEngine() const;

    // Opens the module on a worker now (once) and returns at once.
    void prepare();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<AudioHardware> hardware_;
};

} // namespace kestrova

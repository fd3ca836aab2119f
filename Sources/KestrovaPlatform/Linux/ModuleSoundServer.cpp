/*
 * Forwards device reads and capture to a sound server that is loaded at run time. The hardware
 * object and the engines share one State; the first call that needs the server runs loaded(),
 * which opens the module and keeps either its interface or an error text. After that, calls are
 * passed on or answered as if no server ran. A ModuleAudioEngine makes its real engine at first
 * need, and prepare() gets the opening done early on a worker.
 */
#include "KestrovaPlatform/Linux/ModuleSoundServer.h"

#include <mutex>
#include <string>

#include "KestrovaPlatform/Linux/SoundServerModule.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

// Held by shared pointer from the hardware object and the engines, so the module stays usable
// after the ModuleSoundServer itself is gone.
struct ModuleSoundServer::State {
    Options options;
    std::once_flag once;
    // Set once, inside `once`.
    SoundServerModuleInterface module;
    std::string error;
    SerialQueue queue{"com.kestrova.sound-server-module"};

    explicit State(Options given) : options(std::move(given)) {}

    // The module's sound server, opened by the first caller (the others wait for it); null when there is none.
    const SoundServerModuleInterface* loaded() {
        // A failed opening uses up the one run too, so it is not repeated and its error line is
        // written once. call_once also makes what the run set visible to the threads that return
        // from it, so module and error are read without a lock.
        std::call_once(once, [this] {
            const ModuleEntryPoint entry =
                openModuleEntryPoint(options.moduleFolders, soundServerModuleFileName, soundServerModuleFactoryName);
            std::string why = entry.error;
            if (entry.entry) {
                SoundServerModuleInterface made;
                const auto make = reinterpret_cast<SoundServerModuleFactory>(entry.entry);
                // The factory must succeed and give both parts; otherwise the result is dropped
                // and module stays empty.
                if (make(made, why) && made.hardware && made.makeEngine) {
                    module = std::move(made);
                    return;
                }
                // A factory that fails silently gives "sound capture is not available: the module
                // made no sound server".
                if (why.empty()) why = "the module made no sound server";
            }
            error = "sound capture is not available: " + why;
            if (options.console) options.console->writeErrorLine("kestrova: " + error);
        });
        // module is filled as a whole or left empty, so its hardware alone tells which.
        return module.hardware ? &module : nullptr;
    }
};

namespace {

class ModuleAudioHardware final : public AudioHardware {
public:
    explicit ModuleAudioHardware(std::shared_ptr<ModuleSoundServer::State> state) : state_(std::move(state)) {}

    std::optional<std::vector<AudioDeviceID>> deviceIDs() const override {
        const auto* module = state_->loaded();
        return module ? module->hardware->deviceIDs() : std::nullopt;
    }
    std::optional<AudioDeviceID> defaultInputDeviceID() const override {
        const auto* module = state_->loaded();
        return module ? module->hardware->defaultInputDeviceID() : std::nullopt;
    }
    std::optional<std::vector<std::uint32_t>> inputStreamChannelCounts(AudioDeviceID device) const override {
        const auto* module = state_->loaded();
        return module ? module->hardware->inputStreamChannelCounts(device) : std::nullopt;
    }
    std::optional<std::string> deviceUID(AudioDeviceID device) const override {
        const auto* module = state_->loaded();
        return module ? module->hardware->deviceUID(device) : std::nullopt;
    }
    std::optional<std::string> deviceName(AudioDeviceID device) const override {
        const auto* module = state_->loaded();
        return module ? module->hardware->deviceName(device) : std::nullopt;
    }

private:
    std::shared_ptr<ModuleSoundServer::State> state_;
};

// The input node of an engine that has no sound server: no input format, so capture reports its input unavailable.
class UnavailableInputNode final : public AudioInputNode {
public:
    AudioStreamFormat inputFormat() const override { return {}; }
    bool setVoiceProcessingEnabled(bool) override { return false; }
    bool isVoiceProcessingEnabled() const override { return false; }
    void installTap(std::uint32_t, const AudioStreamFormat&, AudioTapBlock) override {}
    void removeTap() override {}
    std::optional<std::int32_t> setCurrentDevice(AudioDeviceID) override { return std::nullopt; }
};

// inputNode() returns a reference into either the module's engine or unavailableNode_. The first
// engine() call settles which, and engine_ is not replaced later, so the reference stays good as
// long as this object.
class ModuleAudioEngine final : public AudioEngine {
public:
    explicit ModuleAudioEngine(std::shared_ptr<ModuleSoundServer::State> state) : state_(std::move(state)) {}

    AudioInputNode& inputNode() override {
        AudioEngine* made = engine();
        return made ? made->inputNode() : unavailableNode_;
    }
    void prepare() override {
        if (AudioEngine* made = engine()) made->prepare();
    }
    void start() override {
        AudioEngine* made = engine();
        // engine() has been through loaded() by now, so a failed opening has left its text in
        // error.
        if (!made) throw AudioEngineError(kAudioStatusDeviceUnavailable, state_->error);
        made->start();
    }
    // Neither opens the module: an engine never made has nothing running.
    void stop() override {
        if (AudioEngine* made = existingEngine()) made->stop();
    }
    bool isRunning() const override {
        const AudioEngine* made = existingEngine();
        return made && made->isRunning();
    }

private:
    AudioEngine* engine() {
        // Held while the module opens, so two threads cannot make two engines; a stop() or
        // isRunning() on another thread waits meanwhile.
        std::lock_guard lock(mutex_);
        // A null engine_ cannot tell "not asked" from "asked and failed"; asked_ can, so a failure
        // is not retried.
        if (!asked_) {
            asked_ = true;
            if (const auto* module = state_->loaded()) engine_ = module->makeEngine();
        }
        return engine_.get();
    }
    AudioEngine* existingEngine() const {
        std::lock_guard lock(mutex_);
        return engine_.get();
    }

    std::shared_ptr<ModuleSoundServer::State> state_;
    mutable std::mutex mutex_;
    bool asked_ = false;
    std::shared_ptr<AudioEngine> engine_;
    UnavailableInputNode unavailableNode_;
};

} // namespace

// hardware_ is built from state_, which works because the class declares state_ first.
ModuleSoundServer::ModuleSoundServer(Options options)
    : state_(std::make_shared<State>(std::move(options))), hardware_(std::make_shared<ModuleAudioHardware>(state_)) {}

ModuleSoundServer::~ModuleSoundServer() = default;

std::shared_ptr<AudioHardware> ModuleSoundServer::hardware() const { return hardware_; }

std::shared_ptr<AudioEngine> ModuleSoundServer::makeEngine() const { return std::make_shared<ModuleAudioEngine>(state_); }

void ModuleSoundServer::prepare() {
    // The queue belongs to the State, so a strong reference in its task would make the State hold
    // itself until the task ran. With a weak one, a server dropped earlier leaves the task nothing
    // to do.
    state_->queue.async([weak = std::weak_ptr<State>(state_)] {
        if (const std::shared_ptr<State> state = weak.lock()) (void)state->loaded();
    });
}

} // namespace kestrova

/*
 * Plays a simulated device's signal into a tap from a thread of its own. Starting resolves the
 * device, its format and the buffer size into a snapshot, so later device changes do not reach a
 * running capture. One mutex guards the engine's state and the input node's, and is taken before
 * the hardware's own lock; the condition variable wakes both the paced thread and callers waiting
 * for the signal to end. Install the tap before starting, because frames played without one are
 * skipped.
 */
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"

#include <chrono>
#include <stdexcept>

namespace kestrova {

// The node has no lock of its own: it uses the engine's mutex and reads devices through the
// engine, held by reference because the engine owns the node.
class SimulatedAudioEngine::InputNode final : public AudioInputNode {
public:
    explicit InputNode(SimulatedAudioEngine& engine) : engine_(engine) {}

    AudioStreamFormat inputFormat() const override {
        std::lock_guard lock(engine_.mutex_);
        return formatLocked();
    }

    bool setVoiceProcessingEnabled(bool enabled) override {
        std::lock_guard lock(engine_.mutex_);
        const auto device = currentDeviceLocked();
        if (enabled && (!device || !device->supportsVoiceProcessing)) return false;
        voiceProcessing_ = enabled;
        return true;
    }

    bool isVoiceProcessingEnabled() const override {
        std::lock_guard lock(engine_.mutex_);
        return voiceProcessing_;
    }

    void installTap(std::uint32_t bufferSize, const AudioStreamFormat& format, AudioTapBlock block) override {
        std::lock_guard lock(engine_.mutex_);
        if (tap_) throw std::logic_error("the input node already has a tap");
        if (format != formatLocked()) throw std::invalid_argument("the tap format differs from the input format");
        // Held by shared pointer so the capture thread can keep its own reference: a block already
        // running survives removeTap().
        tap_ = std::make_shared<AudioTapBlock>(std::move(block));
        tapBufferSize_ = bufferSize;
    }

    void removeTap() override {
        std::lock_guard lock(engine_.mutex_);
        tap_.reset();
    }

    std::optional<std::int32_t> setCurrentDevice(AudioDeviceID device) override {
        // The checks run before anything is stored, so a refused device leaves the earlier
        // selection in place.
        if (!engine_.hardware_->inputNodeHasAudioUnit()) return std::nullopt;
        const auto found = engine_.hardware_->device(device);
        if (!found || !hasInputChannels(*engine_.hardware_, device)) return kAudioStatusInvalidPropertyValue;
        if (found->selectionStatus && *found->selectionStatus != kAudioStatusSuccess) return *found->selectionStatus;
        std::lock_guard lock(engine_.mutex_);
        selectedDevice_ = device;
        return kAudioStatusSuccess;
    }

    // Callers hold the engine's mutex.
    std::optional<SimulatedAudioDevice> currentDeviceLocked() const {
        // A selected device that has since been removed gives none; there is no fallback to the
        // default.
        if (selectedDevice_) return engine_.hardware_->device(*selectedDevice_);
        const auto fallback = engine_.hardware_->defaultInputDeviceID();
        if (!fallback || *fallback == 0 || !hasInputChannels(*engine_.hardware_, *fallback)) return std::nullopt;
        return engine_.hardware_->device(*fallback);
    }

    AudioStreamFormat formatLocked() const {
        const auto device = currentDeviceLocked();
        if (!device || !hasInputChannels(*engine_.hardware_, device->id)) return {AudioSampleFormat::float32, 0, 0};
        std::uint32_t channels = device->channelCount;
        if (voiceProcessing_ && device->voiceProcessingChannelCount) {
            // The smaller count wins: a 4-channel device with a voice-processing count of 1
            // delivers 1 channel, and a 2-channel one with a count of 3 still delivers 2. Capture
            // relies on this to stay within the signal's own channels.
            channels = std::min(channels, *device->voiceProcessingChannelCount);
        }
        return {AudioSampleFormat::float32, device->sampleRate, channels};
    }

    SimulatedAudioEngine& engine_;
    std::optional<AudioDeviceID> selectedDevice_;
    bool voiceProcessing_ = false;
    std::shared_ptr<AudioTapBlock> tap_;
    std::optional<std::uint32_t> tapBufferSize_;
};

// What one run needs, copied at the start; the shared pointer keeps the signal alive even if its
// device is removed meanwhile.
struct SimulatedAudioEngine::Playback {
    std::shared_ptr<const SimulatedAudioSignal> signal;
    AudioStreamFormat format;
    std::uint32_t bufferFrames;
    SimulatedAudioPacing pacing;
};

SimulatedAudioEngine::SimulatedAudioEngine(std::shared_ptr<SimulatedAudioHardware> hardware)
    : hardware_(std::move(hardware)) {}

SimulatedAudioEngine::~SimulatedAudioEngine() { stop(); }

AudioInputNode& SimulatedAudioEngine::inputNode() {
    std::lock_guard lock(mutex_);
    if (!inputNode_) inputNode_ = std::make_unique<InputNode>(*this);
    return *inputNode_;
}

void SimulatedAudioEngine::prepare() { inputNode(); }

void SimulatedAudioEngine::start() {
    // Fetched before the lock is taken, because inputNode() locks the same mutex.
    InputNode& node = static_cast<InputNode&>(inputNode());
    std::unique_lock lock(mutex_);
    if (running_) return;
    const auto device = node.currentDeviceLocked();
    const AudioStreamFormat format = node.formatLocked();
    if (!device || format.sampleRate <= 0 || format.channelCount == 0) {
        throw AudioEngineError(kAudioStatusDeviceUnavailable, "no input device to capture from");
    }
    if (device->startFailureStatus) {
        throw AudioEngineError(*device->startFailureStatus, "the input device failed to start");
    }
    std::uint32_t bufferFrames = device->bufferFrameCount;
    // The device's own size comes first, then the size the tap asked for, then 512: a device with
    // 0 and a tap asking for 1024 gives 1024.
    if (bufferFrames == 0) bufferFrames = node.tapBufferSize_.value_or(0);
    if (bufferFrames == 0) bufferFrames = 512;
    Playback playback{device->signal, format, bufferFrames, device->pacing};
    if (captureThread_.joinable()) captureThread_.join(); // a thread that ended on its own
    running_ = true;
    stopRequested_ = false;
    signalDelivered_ = false;
    captureThread_ = std::thread([this, playback = std::move(playback)]() mutable { capture(std::move(playback)); });
}

void SimulatedAudioEngine::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        running_ = false;
        // Moved out under the lock so that only one of several callers gets to join it. Joining
        // with the lock held could deadlock, as the capture thread needs the mutex to finish.
        thread = std::move(captureThread_);
    }
    // Ends a paced wait at once instead of at the buffer's due time, and releases
    // waitUntilSignalDelivered().
    changed_.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach(); // stopped from inside the tap: the loop ends by itself
        } else {
            thread.join();
        }
    }
}

bool SimulatedAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool SimulatedAudioEngine::hasInputNode() const {
    std::lock_guard lock(mutex_);
    return inputNode_ != nullptr;
}

bool SimulatedAudioEngine::hasTap() const {
    std::lock_guard lock(mutex_);
    return inputNode_ && inputNode_->tap_;
}

std::optional<std::uint32_t> SimulatedAudioEngine::requestedTapBufferSize() const {
    std::lock_guard lock(mutex_);
    if (!inputNode_ || !inputNode_->tap_) return std::nullopt;
    return inputNode_->tapBufferSize_;
}

std::optional<AudioDeviceID> SimulatedAudioEngine::selectedDevice() const {
    std::lock_guard lock(mutex_);
    if (!inputNode_) return std::nullopt;
    return inputNode_->selectedDevice_;
}

bool SimulatedAudioEngine::waitUntilSignalDelivered(double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    // A signal fully delivered before a stop still answers true, since stopping leaves that flag
    // set.
    changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                      [&] { return signalDelivered_ || !running_; });
    return signalDelivered_;
}

std::size_t SimulatedAudioEngine::deliveredBufferCount() const {
    std::lock_guard lock(mutex_);
    return deliveredBuffers_;
}

// Cuts the signal into buffers and hands each to the tap installed at that moment: 1000 frames in
// buffers of 480 arrive as 480, 480 and 40. Reaching the end sets the delivered flag but leaves
// the engine marked as running until stop().
void SimulatedAudioEngine::capture(Playback playback) {
    using Clock = std::chrono::steady_clock;
    const auto startedAt = Clock::now();
    const std::uint32_t sourceChannels = playback.signal ? playback.signal->channelCount() : 0;
    const std::size_t totalFrames = playback.signal ? playback.signal->frameCount() : 0;
    std::size_t position = 0;
    while (true) {
        if (!playback.signal) return; // a device that hears nothing delivers nothing
        if (position >= totalFrames) {
            {
                std::lock_guard lock(mutex_);
                signalDelivered_ = true;
            }
            changed_.notify_all();
            return;
        }
        const std::size_t frames = std::min<std::size_t>(playback.bufferFrames, totalFrames - position);
        AudioPCMBuffer buffer;
        buffer.format = playback.format;
        buffer.frameLength = static_cast<std::uint32_t>(frames);
        buffer.samples.resize(frames * playback.format.channelCount);
        const float* source = playback.signal->samples().data() + position * sourceChannels;
        // When voice processing lowered the channel count, only the first channels are kept, so
        // source and buffer advance by different strides.
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t channel = 0; channel < playback.format.channelCount; ++channel) {
                buffer.samples[frame * playback.format.channelCount + channel] =
                    source[frame * sourceChannels + channel];
            }
        }
        std::shared_ptr<AudioTapBlock> tap;
        {
            std::unique_lock lock(mutex_);
            if (playback.pacing == SimulatedAudioPacing::realTime) {
                // A buffer is complete once its last frame has been heard.
                const auto due = startedAt + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 static_cast<double>(position + frames) / playback.format.sampleRate));
                // Due times count from the start, so delays do not add up: at 48000 Hz, 480-frame
                // buffers fall due at 10, 20 and 30 ms, and a late one goes out without a wait.
                changed_.wait_until(lock, due, [&] { return stopRequested_; });
            }
            if (stopRequested_) return;
            if (inputNode_) tap = inputNode_->tap_;
        }
        // The tap runs outside the lock, as a real capture thread would run it: removeTap() does not wait for it.
        if (tap) {
            (*tap)(buffer);
            std::lock_guard lock(mutex_);
            // Counted once the block has returned; buffers that found no tap are left out.
            ++deliveredBuffers_;
        }
        position += frames;
    }
}

} // namespace kestrova

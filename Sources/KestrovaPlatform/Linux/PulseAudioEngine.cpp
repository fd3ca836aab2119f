/*
 * Records from a PulseAudio source and passes the sound to the input node's tap in buffers of
 * about the size it asked for. start() opens a stream and waits for the server connection's thread
 * to report it ready; from then on onRead gathers pieces on that thread and deliver() hands them
 * over. stop(), a lost source and a moved default all end in closeStreamLocked(). stream_ is
 * guarded by the connection's lock, which is taken before the engine's or the node's mutex, never
 * while holding one. The tap may stop the engine from inside its own call, so code that runs after
 * a delivery checks whether the stream is still there.
 */
#include "KestrovaPlatform/Linux/PulseAudioEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "KestrovaPlatform/Linux/Internal/PulseAudioConnection.h"

namespace kestrova {

using linuxdesktop::PulseAudioConnection;
using linuxdesktop::PulseAudioSnapshot;
using linuxdesktop::PulseAudioSource;

namespace {
// How long start() waits for the stream to become ready or fail before it throws.
constexpr double kStreamOpenSeconds = 5.0;
// Used when no tap has named a size; at 48000 Hz it is about 21 ms of sound.
constexpr std::uint32_t kDefaultBufferFrames = 1024;
// The server hands one fragment over in pieces where its memory blocks end, a fraction of a millisecond apart; a
// fragment still short of its size after this long without a further piece goes to the tap as it is.
constexpr pa_usec_t kFragmentPiecesMicroseconds = 5000;
} // namespace

// The node's settings have their own mutex, held just long enough to read or write them, so the
// capture thread can fetch the tap while another thread changes the device. The engine owns the
// node, which keeps engine_ valid.
class PulseAudioEngine::InputNode final : public AudioInputNode {
public:
    explicit InputNode(PulseAudioEngine& engine) : engine_(engine) {}

    // May open the server connection. Zero rate and zero channels mean that there is no usable
    // input.
    AudioStreamFormat inputFormat() const override {
        const auto connection = engine_.hardware_->connection();
        if (!connection) return {AudioSampleFormat::float32, 0, 0};
        const auto source = currentSource(connection->snapshot());
        if (!source || source->channelCount == 0) return {AudioSampleFormat::float32, 0, 0};
        return {AudioSampleFormat::float32, static_cast<double>(source->sampleRate), source->channelCount};
    }

    // The sound server offers no voice processing of its own here.
    bool setVoiceProcessingEnabled(bool enabled) override { return !enabled; }
    bool isVoiceProcessingEnabled() const override { return false; }

    void installTap(std::uint32_t bufferSize, const AudioStreamFormat& format, AudioTapBlock block) override {
        // Read before locking: inputFormat() takes mutex_ itself through currentSource(), and the
        // mutex is not recursive.
        const AudioStreamFormat current = inputFormat();
        std::lock_guard lock(mutex_);
        if (tap_) throw std::logic_error("the input node already has a tap");
        if (format != current) throw std::invalid_argument("the tap format differs from the input format");
        tap_ = std::make_shared<AudioTapBlock>(std::move(block));
        tapBufferSize_ = bufferSize;
    }

    // What the stream has gathered of a fragment reaches the tap before it goes: audio heard before the removal
    // is never lost to it.
    void removeTap() override;

    std::optional<std::int32_t> setCurrentDevice(AudioDeviceID device) override {
        const auto connection = engine_.hardware_->connection();
        if (!connection) return kAudioStatusDeviceUnavailable;
        const auto snapshot = connection->snapshot();
        const auto* source = device == 0 ? nullptr : snapshot.find(PulseAudioHardware::sourceIndex(device));
        // Device 0 stands for no device. A refused device leaves the earlier selection as it was;
        // an accepted one is used by the next start(), as a running stream keeps its source.
        if (!source || source->channelCount == 0) return kAudioStatusInvalidPropertyValue;
        std::lock_guard lock(mutex_);
        selected_ = device;
        return kAudioStatusSuccess;
    }

    // The selected device, else the server's default source.
    std::optional<PulseAudioSource> currentSource(const PulseAudioSnapshot& snapshot) const {
        std::optional<AudioDeviceID> selected;
        {
            std::lock_guard lock(mutex_);
            selected = selected_;
        }
        // A selected device that has vanished gives none; it does not fall back to the default
        // source.
        const auto* source = selected ? snapshot.find(PulseAudioHardware::sourceIndex(*selected))
                                      : snapshot.findNamed(snapshot.defaultSourceName);
        if (!source) return std::nullopt;
        // A copy, so the result does not depend on how long the caller's snapshot lives.
        return *source;
    }

    bool followsDefault() const {
        std::lock_guard lock(mutex_);
        return !selected_;
    }

    // The caller's shared pointer keeps the block alive through its call even if the tap is
    // removed meanwhile.
    std::shared_ptr<AudioTapBlock> tap() const {
        std::lock_guard lock(mutex_);
        return tap_;
    }

    // start() reads this once, so a tap installed later does not change the fragment size of a
    // running stream. removeTap() leaves the size in place for the next start.
    std::uint32_t tapBufferSize() const {
        std::lock_guard lock(mutex_);
        return tapBufferSize_.value_or(0);
    }

private:
    PulseAudioEngine& engine_;
    mutable std::mutex mutex_;
    std::optional<AudioDeviceID> selected_;
    std::shared_ptr<AudioTapBlock> tap_;
    std::optional<std::uint32_t> tapBufferSize_;
};

// The state of one capture. The server library's callbacks and the timer hold its raw address, so
// they must be detached before it is freed.
struct PulseAudioEngine::Stream {
    PulseAudioEngine* engine = nullptr;
    std::shared_ptr<PulseAudioConnection> connection;
    pa_stream* stream = nullptr;
    PulseAudioSource source;
    AudioStreamFormat format;
    bool followsDefault = false;
    int listenerToken = 0;
    // Tells this capture from a later one, which the allocator could place at the same address.
    std::uint64_t generation = 0;

    // The fragment being received, handed to the tap once it holds the server's fragment size; touched with the
    // connection locked.
    AudioPCMBuffer gathered;
    // Zero until the first read asks for the size the server settled on; at least 1 from then on.
    std::uint32_t fragmentFrames = 0;
    pa_time_event* piecesTimer = nullptr; // hands over a fragment that stays short

    // Guards state and opened, which start() and the connection's thread share.
    std::mutex mutex;
    std::condition_variable stateChanged;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    bool opened = false; // reached the ready state: a later failure is a configuration change

    // Runs on the connection's thread. Before opened is set, a failure just wakes start(), which
    // throws; afterwards it ends the capture.
    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        bool lost = false;
        {
            std::lock_guard lock(self->mutex);
            self->state = state;
            lost = self->opened && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED);
        }
        self->stateChanged.notify_all();
        // Called with the mutex released, because it can free this Stream and the mutex with it.
        // self must not be used after it.
        if (lost) self->engine->configurationChanged();
    }

    // Hands what has been gathered to the tap as one buffer. Connection locked. The tap may stop or restart the
    // engine, which frees this stream: false then, and the stream must not be touched again.
    static bool deliver(Stream* self) {
        if (self->gathered.frameLength == 0) return true;
        PulseAudioEngine* engine = self->engine;
        const std::uint64_t generation = self->generation;
        AudioPCMBuffer buffer = std::move(self->gathered);
        // Emptied before the tap runs. If the tap calls stop(), closeStreamLocked() comes back
        // into deliver(), finds no frames and does not hand out the same sound twice.
        self->gathered = {};
        if (const auto tap = engine->inputNode_->tap()) (*tap)(buffer);
        // The engine is asked, not self, which may already be freed.
        if (!engine->stream_ || engine->stream_->generation != generation) return false;
        // The samples' storage is kept for the next fragment.
        buffer.samples.clear();
        buffer.frameLength = 0;
        self->gathered = std::move(buffer);
        return true;
    }

    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        const AudioStreamFormat format = self->format;
        // Samples are interleaved, so a stereo frame takes 4 * 2 = 8 bytes.
        const std::size_t frameBytes = sizeof(float) * format.channelCount;
        if (self->fragmentFrames == 0) {
            const pa_buffer_attr* attributes = pa_stream_get_buffer_attr(stream);
            // The server may choose another size than the one requested. 8192 bytes of stereo give
            // 8192 / 8 = 1024 frames. The floor of 1 covers missing attributes and keeps 0 free to
            // mean "not read yet".
            self->fragmentFrames =
                std::max<std::uint32_t>(attributes ? static_cast<std::uint32_t>(attributes->fragsize / frameBytes) : 0, 1);
        }
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // No bytes means that the buffer is empty, and then there is nothing to drop.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
            // Without a tap nothing is kept: what is heard then is nobody's.
            if (frames > 0 && self->engine->inputNode_->tap()) {
                AudioPCMBuffer& gathered = self->gathered;
                gathered.format = format;
                const std::size_t offset = gathered.samples.size();
                // The new samples start as zeros, so a hole needs no further work.
                gathered.samples.resize(offset + std::size_t{frames} * format.channelCount, 0.0F);
                gathered.frameLength += frames;
                // No data with a size is a hole in the stream: it is heard as silence.
                if (data) std::memcpy(gathered.samples.data() + offset, data, std::size_t{frames} * frameBytes);
            }
            // Comes after the copy, since the data is valid only until the drop, and before
            // deliver(), which may free the stream. It is also done without a tap, or the loop
            // would see the same piece again.
            pa_stream_drop(stream);
            // With a size of 1024, pieces of 600 and 424 frames go out as one buffer of 1024.
            // Pieces of 600 and 600 go out as 1200: a buffer is not cut to size.
            if (self->gathered.frameLength >= self->fragmentFrames && !deliver(self)) return;
        }
        if (self->gathered.frameLength == 0) return;
        // Set anew at each read that leaves a short fragment, so the time runs from the latest
        // piece. A timer that fires after the fragment went out finds no frames and does nothing.
        const pa_usec_t due = pa_rtclock_now() + kFragmentPiecesMicroseconds;
        if (self->piecesTimer) {
            pa_context_rttime_restart(self->connection->context(), self->piecesTimer, due);
        } else {
            self->piecesTimer = pa_context_rttime_new(self->connection->context(), due, &Stream::onPiecesTimer, self);
        }
    }

    static void onPiecesTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        // The answer can be ignored because nothing touches the stream afterwards.
        deliver(static_cast<Stream*>(userdata));
    }
};

void PulseAudioEngine::InputNode::removeTap() {
    std::shared_ptr<PulseAudioConnection> connection;
    {
        // Copied out and released before the connection is locked. closeStreamLocked() takes this
        // mutex with the connection locked, so holding both in the opposite order could deadlock.
        std::lock_guard lock(engine_.mutex_);
        connection = engine_.streamConnection_;
    }
    if (connection) {
        connection->lock();
        // The capture may have ended since the connection was copied, hence the check.
        if (engine_.stream_) Stream::deliver(engine_.stream_.get());
    }
    {
        // Done with the connection still locked, so no read can gather more sound between the last
        // delivery and the removal.
        std::lock_guard lock(mutex_);
        tap_.reset();
    }
    if (connection) connection->unlock();
}

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<PulseAudioHardware> hardware)
    : hardware_(std::move(hardware)), inputNode_(std::make_unique<InputNode>(*this)) {}

PulseAudioEngine::~PulseAudioEngine() { stop(); }

AudioInputNode& PulseAudioEngine::inputNode() { return *inputNode_; }

// Nothing is opened ahead of time; start() does all the work.
void PulseAudioEngine::prepare() {}

void PulseAudioEngine::start() {
    if (isRunning()) return;
    std::string why;
    const auto connection = hardware_->connection(&why);
    if (!connection) throw AudioEngineError(kAudioStatusDeviceUnavailable, "no sound server answers: " + why);
    const auto source = inputNode_->currentSource(connection->snapshot());
    if (!source || source->sampleRate == 0 || source->channelCount == 0) {
        throw AudioEngineError(kAudioStatusDeviceUnavailable, "no input device to capture from");
    }

    static std::atomic<std::uint64_t> generations{0};
    auto stream = std::make_unique<Stream>();
    stream->engine = this;
    stream->connection = connection;
    stream->source = *source;
    stream->format = {AudioSampleFormat::float32, static_cast<double>(source->sampleRate), source->channelCount};
    // Fixed for this run: a device selected later does not change how the listener judges the
    // default.
    stream->followsDefault = inputNode_->followsDefault();

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source->sampleRate, static_cast<std::uint8_t>(source->channelCount)};
    std::uint32_t bufferFrames = inputNode_->tapBufferSize();
    if (bufferFrames == 0) bufferFrames = kDefaultBufferFrames;
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // In bytes: 1024 frames of stereo are 1024 * 4 * 2 = 8192. The fields set to -1 above leave
    // their values to the server.
    attributes.fragsize = bufferFrames * static_cast<std::uint32_t>(sizeof(float)) * source->channelCount;

    auto failure = [&](const std::string& what) {
        return AudioEngineError(kAudioStatusDeviceUnavailable, what + ": " + connection->lastError());
    };
    connection->lock();
    stream->generation = ++generations;
    stream->stream = pa_stream_new(connection->context(), "Kestrova capture", &spec, nullptr);
    if (!stream->stream) {
        // Made before the unlock, so that the connection's last error is read under its lock.
        const auto error = failure("cannot create a record stream");
        connection->unlock();
        throw error;
    }
    // The callbacks get the Stream's heap address, which stays the same when the pointer moves
    // into stream_ below.
    pa_stream_set_state_callback(stream->stream, &Stream::onState, stream.get());
    pa_stream_set_read_callback(stream->stream, &Stream::onRead, stream.get());
    // Never moved to another source behind our back: a source that goes away ends the capture instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream->stream, source->name.c_str(), &attributes, flags) < 0) {
        const auto error = failure("cannot record from " + source->name);
        // The throw frees the Stream, so the callbacks must let go of it first.
        pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
        pa_stream_unref(stream->stream);
        connection->unlock();
        throw error;
    }
    // The state callback needs this lock to run; waiting below with it held would run into the
    // timeout.
    connection->unlock();

    bool ready = false;
    {
        std::unique_lock lock(stream->mutex);
        // The predicate is checked before the first wait, so a stream that is ready already is not
        // missed.
        stream->stateChanged.wait_for(lock, std::chrono::duration<double>(kStreamOpenSeconds), [&] {
            return stream->state == PA_STREAM_READY || stream->state == PA_STREAM_FAILED ||
                   stream->state == PA_STREAM_TERMINATED;
        });
        ready = stream->state == PA_STREAM_READY;
        stream->opened = ready;
    }
    connection->lock();
    // Set under the connection's lock because the callbacks and the change listener read it on the
    // connection's thread.
    stream_ = std::move(stream);
    {
        std::lock_guard lock(mutex_);
        streamConnection_ = connection;
    }
    if (!ready) {
        const auto error = failure("the record stream on " + source->name + " did not open");
        // Also drops the engine's own reference to the connection; the local one remains for the
        // unlock.
        closeStreamLocked();
        connection->unlock();
        throw error;
    }
    // Captures the engine itself, so closeStreamLocked() must remove it by its token. The source's
    // disappearance is judged by index and a moved default by name. live refers into the stream,
    // which configurationChanged() can free, so nothing may be read through it after that call.
    stream_->listenerToken = connection->addChangeListener([this] {
        if (!stream_) return;
        const auto& live = stream_->connection;
        const PulseAudioSnapshot snapshot = live->snapshot();
        const bool gone = !live->connected() || !snapshot.find(stream_->source.index);
        const bool defaultMoved = stream_->followsDefault && snapshot.defaultSourceName != stream_->source.name;
        if (gone || defaultMoved) configurationChanged();
    });
    {
        std::lock_guard lock(mutex_);
        // Set last, once the stream is open and watched, so a failed start leaves the engine not
        // running.
        running_ = true;
        streamConnection_ = connection;
    }
    connection->unlock();
}

void PulseAudioEngine::stop() {
    std::shared_ptr<PulseAudioConnection> connection;
    {
        // The mutex is released before the connection is locked, the order closeStreamLocked()
        // relies on. No connection means that no stream is open and there is nothing to close.
        std::lock_guard lock(mutex_);
        running_ = false;
        connection = streamConnection_;
    }
    if (!connection) return;
    connection->lock();
    closeStreamLocked();
    connection->unlock();
}

bool PulseAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void PulseAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    configurationChangeHandler_ = std::move(handler);
}

void PulseAudioEngine::configurationChanged() {
    // One loss can be reported twice, by the stream's state and by the change listener; the second
    // report ends here, so the handler is not called again.
    if (!stream_) return;
    closeStreamLocked();
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the mutex: a handler that calls isRunning() would
        // otherwise block on it. The stream is closed by then, so it sees a stopped engine.
        handler = configurationChangeHandler_;
    }
    if (handler) handler();
}

void PulseAudioEngine::closeStreamLocked() {
    if (!stream_) return;
    // The fragment gathered so far was heard before the stop; the tap may stop the engine itself meanwhile.
    if (!Stream::deliver(stream_.get()) || !stream_) return;
    // Taken out of the engine first, so a nested call finds no stream and returns. The Stream
    // itself is freed when this function ends.
    auto stream = std::move(stream_);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        streamConnection_.reset();
    }
    // Zero when start() failed before it added the listener.
    if (stream->listenerToken) stream->connection->removeChangeListener(stream->listenerToken);
    // Cleared before the disconnect, so our own closing is not reported as a lost stream and no
    // callback reaches the freed object.
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
    // The timer holds the Stream's address too and would otherwise fire after it is gone.
    if (stream->piecesTimer) {
        pa_threaded_mainloop_get_api(stream->connection->mainloop())->time_free(stream->piecesTimer);
    }
    if (pa_stream_get_state(stream->stream) == PA_STREAM_READY ||
        pa_stream_get_state(stream->stream) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream->stream);
    }
    // On another thread the held lock means that no callback of this loop is running, so the
    // stream can be released at once.
    if (!stream->connection->onThread()) {
        pa_stream_unref(stream->stream);
        return;
    }
    // Inside one of the loop's callbacks this may be the stream's own: released on a later turn of the loop. (Not
    // always deferred: a loop stopped before that turn would never release it.)
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(stream->connection->mainloop()),
        [](pa_mainloop_api*, void* released) { pa_stream_unref(static_cast<pa_stream*>(released)); }, stream->stream);
}

} // namespace kestrova

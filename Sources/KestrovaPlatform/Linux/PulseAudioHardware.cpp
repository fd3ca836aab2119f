/*
 * Answers device questions from the sound server's current list of sources. A read goes through
 * snapshot(), which gets a live connection, opening or reopening it when needed, and works on one
 * copy of the list. None means that no server answers or the device is unknown. Device number 0
 * means no device, so it is turned away before sourceIndex() is applied.
 */
#include "KestrovaPlatform/Linux/PulseAudioHardware.h"

#include "KestrovaPlatform/Linux/Internal/PulseAudioConnection.h"

namespace kestrova {

using linuxdesktop::PulseAudioConnection;
using linuxdesktop::PulseAudioSnapshot;

namespace {
// A server that is not running is asked again no sooner than this, so device reads stay cheap without one.
constexpr auto kReconnectInterval = std::chrono::seconds(3);
} // namespace

PulseAudioHardware::PulseAudioHardware(double connectSeconds) : connectSeconds_(connectSeconds) {}

PulseAudioHardware::~PulseAudioHardware() = default;

// The mutex is held while connecting, so concurrent callers wait and share the outcome.
std::shared_ptr<PulseAudioConnection> PulseAudioHardware::connection(std::string* error) const {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->connected()) return connection_;
    const auto now = std::chrono::steady_clock::now();
    // A connection that was open and got lost is reopened at once; the interval applies when the
    // last attempt failed. After a failure at 0 s, a read at 2 s returns null with the stored
    // error, and one at 3 s tries again.
    if (!lastAttempt_ || now - *lastAttempt_ >= kReconnectInterval || connection_) {
        lastAttempt_ = now;
        connection_ = PulseAudioConnection::open(connectSeconds_, &lastError_);
    }
    if (!connection_ && error) *error = lastError_;
    return connection_;
}

std::optional<PulseAudioSnapshot> PulseAudioHardware::snapshot() const {
    const auto live = connection();
    if (!live) return std::nullopt;
    return live->snapshot();
}

std::optional<std::vector<AudioDeviceID>> PulseAudioHardware::deviceIDs() const {
    const auto current = snapshot();
    if (!current) return std::nullopt;
    std::vector<AudioDeviceID> ids;
    for (const auto& source : current->sources) ids.push_back(deviceID(source.index));
    return ids;
}

std::optional<AudioDeviceID> PulseAudioHardware::defaultInputDeviceID() const {
    const auto current = snapshot();
    if (!current) return std::nullopt;
    const auto* source = current->findNamed(current->defaultSourceName);
    // 0 says that the server answers but has no default source; none says that no server answers.
    return source ? deviceID(source->index) : 0;
}

std::optional<std::vector<std::uint32_t>> PulseAudioHardware::inputStreamChannelCounts(AudioDeviceID device) const {
    const auto current = snapshot();
    if (!current || device == 0) return std::nullopt;
    const auto* source = current->find(sourceIndex(device));
    if (!source) return std::nullopt;
    // A source counts as a single stream, so a stereo one gives {2}.
    return std::vector<std::uint32_t>{source->channelCount};
}

std::optional<std::string> PulseAudioHardware::deviceUID(AudioDeviceID device) const {
    const auto current = snapshot();
    if (!current || device == 0) return std::nullopt;
    const auto* source = current->find(sourceIndex(device));
    if (!source) return std::nullopt;
    // The server's name for the source, the same kind of name its default source is given by.
    return source->name;
}

std::optional<std::string> PulseAudioHardware::deviceName(AudioDeviceID device) const {
    const auto current = snapshot();
    if (!current || device == 0) return std::nullopt;
    const auto* source = current->find(sourceIndex(device));
    if (!source) return std::nullopt;
    return source->description;
}

} // namespace kestrova

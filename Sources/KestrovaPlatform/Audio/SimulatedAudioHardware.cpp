/*
 * Keeps an editable list of scripted devices, answers property reads about them and can make those
 * reads fail on demand. One mutex guards the list and the switches, and answers are copies, so the
 * list may change while a caller still uses an earlier one. A switch makes the device list or the
 * default input unreadable, while an unset field fails for its device alone. The default input is
 * not checked against the list, so readers must handle an id with no device.
 */
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"

#include <algorithm>
#include <stdexcept>

namespace kestrova {

// Takes the format from the signal, so the two agree as addDevice() demands. The signal must not
// be null.
SimulatedAudioDevice SimulatedAudioDevice::playing(AudioDeviceID id, std::string uid, std::string name,
                                                   std::shared_ptr<const SimulatedAudioSignal> signal) {
    SimulatedAudioDevice device;
    device.id = id;
    device.uid = std::move(uid);
    device.name = std::move(name);
    device.sampleRate = signal->sampleRate();
    device.channelCount = signal->channelCount();
    device.inputStreamChannels = std::vector<std::uint32_t>{signal->channelCount()};
    // Moved last, as the lines above still read from it.
    device.signal = std::move(signal);
    return device;
}

void SimulatedAudioHardware::addDevice(SimulatedAudioDevice device) {
    // Refused before the list is touched. Capture steps through the samples by the signal's
    // channels but stamps buffers with the device's rate, so the two have to agree.
    if (device.signal &&
        (device.signal->sampleRate() != device.sampleRate || device.signal->channelCount() != device.channelCount)) {
        throw std::invalid_argument("the signal's format differs from the device's");
    }
    std::lock_guard lock(mutex_);
    // A known id replaces the entry in place, keeping its position in deviceIDs(); a new id goes
    // to the end.
    auto existing = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == device.id; });
    if (existing != devices_.end()) {
        *existing = std::move(device);
    } else {
        devices_.push_back(std::move(device));
    }
}

void SimulatedAudioHardware::removeDevice(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& d) { return d.id == device; });
}

std::optional<SimulatedAudioDevice> SimulatedAudioHardware::device(AudioDeviceID device) const {
    std::lock_guard lock(mutex_);
    const auto* found = find(device);
    if (found == nullptr) return std::nullopt;
    return *found;
}

void SimulatedAudioHardware::setDefaultInputDevice(AudioDeviceID device) {
    std::lock_guard lock(mutex_);
    defaultInput_ = device;
}

void SimulatedAudioHardware::setDeviceListReadable(bool readable) {
    std::lock_guard lock(mutex_);
    listReadable_ = readable;
}

void SimulatedAudioHardware::setDefaultInputDeviceReadable(bool readable) {
    std::lock_guard lock(mutex_);
    defaultReadable_ = readable;
}

void SimulatedAudioHardware::setInputNodeHasAudioUnit(bool hasAudioUnit) {
    std::lock_guard lock(mutex_);
    inputNodeHasAudioUnit_ = hasAudioUnit;
}

bool SimulatedAudioHardware::inputNodeHasAudioUnit() const {
    std::lock_guard lock(mutex_);
    return inputNodeHasAudioUnit_;
}

std::optional<std::vector<AudioDeviceID>> SimulatedAudioHardware::deviceIDs() const {
    std::lock_guard lock(mutex_);
    // None means the read failed, unlike an empty list, which means there are no devices.
    if (!listReadable_) return std::nullopt;
    std::vector<AudioDeviceID> ids;
    for (const auto& device : devices_) ids.push_back(device.id);
    return ids;
}

std::optional<AudioDeviceID> SimulatedAudioHardware::defaultInputDeviceID() const {
    std::lock_guard lock(mutex_);
    if (!defaultReadable_) return std::nullopt;
    return defaultInput_;
}

std::optional<std::vector<std::uint32_t>> SimulatedAudioHardware::inputStreamChannelCounts(AudioDeviceID device) const {
    return property(device, &SimulatedAudioDevice::inputStreamChannels);
}

std::optional<std::string> SimulatedAudioHardware::deviceUID(AudioDeviceID device) const {
    return property(device, &SimulatedAudioDevice::uid);
}

std::optional<std::string> SimulatedAudioHardware::deviceName(AudioDeviceID device) const {
    return property(device, &SimulatedAudioDevice::name);
}

// Reads one optional field through a member pointer: an unknown device and an unset field both
// answer none, and the value is copied while the lock is held.
template <typename T>
std::optional<T> SimulatedAudioHardware::property(AudioDeviceID device,
                                                  std::optional<T> SimulatedAudioDevice::*field) const {
    std::lock_guard lock(mutex_);
    const auto* found = find(device);
    if (found == nullptr) return std::nullopt; // reading a property of an unknown device fails
    return found->*field;
}

// The caller must hold the mutex for as long as it uses the pointer, since another thread could
// otherwise change the list underneath it.
const SimulatedAudioDevice* SimulatedAudioHardware::find(AudioDeviceID device) const {
    for (const auto& candidate : devices_) {
        if (candidate.id == device) return &candidate;
    }
    return nullptr;
}

} // namespace kestrova

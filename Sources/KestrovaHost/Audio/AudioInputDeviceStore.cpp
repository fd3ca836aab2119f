/*
 * Joins what the audio hardware reports with the device UID saved in user defaults, so that
 * callers can list the inputs, find the active one and turn a UID back into a numeric device id.
 * Listing and UID lookup each walk the hardware's id list afresh, so nothing here goes stale
 * between calls. Filtering happens here, while ordering, the choice of the active device and the
 * form of the stored value are left to the policy.
 */
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"

namespace kestrova {
namespace {

// An id of 0 counts as no default, and so does a default device without input channels.
std::optional<AudioDeviceID> defaultInputDevice(const AudioHardware& hardware) {
    const auto device = hardware.defaultInputDeviceID();
    if (!device || *device == 0 || !hasInputChannels(hardware, *device)) return std::nullopt;
    return device;
}

} // namespace

std::vector<AudioInputDevice> AudioInputDeviceStore::availableDevices(const AudioHardware& hardware,
                                                                      const std::string& localeIdentifier) {
    const auto defaultDevice = defaultInputDevice(hardware);
    std::vector<AudioInputDevice> devices;
    for (const AudioDeviceID id : hardware.deviceIDs().value_or(std::vector<AudioDeviceID>{})) {
        if (!hasInputChannels(hardware, id)) continue;
        auto uid = hardware.deviceUID(id);
        if (!uid) continue;
        // With no usable default the comparison is false for each id, so no entry is flagged. An
        // unreadable name only costs the name, while an unreadable UID drops the device, since the
        // UID is what a selection is matched by.
        devices.push_back(AudioInputDevice{std::move(*uid),
                                           hardware.deviceName(id).value_or(AudioInputDevice::kUnknownName),
                                           defaultDevice == id});
    }
    return AudioInputDevicePolicy::sorted(std::move(devices), localeIdentifier);
}

std::optional<AudioInputDevice> AudioInputDeviceStore::activeDevice(const UserDefaults& defaults,
                                                                    const AudioHardware& hardware,
                                                                    const std::string& localeIdentifier) {
    // The saved UID is only read here, so a choice whose device is absent stays stored and applies
    // again once the device is back.
    return AudioInputDevicePolicy::activeDevice(availableDevices(hardware, localeIdentifier),
                                                selectedDeviceUID(defaults));
}

std::optional<std::string> AudioInputDeviceStore::selectedDeviceUID(const UserDefaults& defaults) {
    return AudioInputDevicePolicy::selection(defaults.stringForKey(selectedDeviceUIDKey));
}

void AudioInputDeviceStore::setSelectedDeviceUID(const std::optional<std::string>& uid, UserDefaults& defaults) {
    if (const auto value = AudioInputDevicePolicy::storedValue(uid)) {
        defaults.setString(selectedDeviceUIDKey, *value);
    } else {
        defaults.remove(selectedDeviceUIDKey);
    }
}

std::optional<AudioDeviceID> AudioInputDeviceStore::deviceID(const std::optional<std::string>& uid,
                                                             const AudioHardware& hardware) {
    if (!uid) return defaultInputDevice(hardware);
    for (const AudioDeviceID id : hardware.deviceIDs().value_or(std::vector<AudioDeviceID>{})) {
        const auto deviceUID = hardware.deviceUID(id);
        if (!deviceUID || *deviceUID != *uid) continue;
        if (!hasInputChannels(hardware, id)) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

} // namespace kestrova

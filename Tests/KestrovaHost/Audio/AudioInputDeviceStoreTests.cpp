/*
 * Checks how the store lists input devices, keeps the user's choice and turns a UID into a device
 * id, using simulated hardware and in-memory defaults. The store is called through static
 * functions that receive the hardware and defaults as arguments, so a test sets up both and
 * compares results directly. The cases centre on properties that can't be read, devices without
 * input channels and choices that no longer match a device. They also pin a difference: the active
 * device falls back to the system default, while looking up a named UID does not.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaPlatform/Audio/SimulatedAudioHardware.h"

namespace kestrova {
namespace {

// An empty optional stands for a property that can't be read. For channels that differs from an
// empty list, which is a readable answer of no input streams. Left out, channels describes one
// stream with one channel.
SimulatedAudioDevice device(AudioDeviceID id, std::optional<std::string> uid, std::optional<std::string> name,
                            std::optional<std::vector<std::uint32_t>> channels = std::vector<std::uint32_t>{1}) {
    SimulatedAudioDevice result;
    result.id = id;
    result.uid = std::move(uid);
    result.name = std::move(name);
    result.inputStreamChannels = std::move(channels);
    return result;
}

// Keeps the order of the list, so a comparison checks sorting as well as content.
std::vector<std::string> uids(const std::vector<AudioInputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) result.push_back(d.uid);
    return result;
}

class AudioInputDeviceStoreTest : public ::testing::Test {
protected:
    SimulatedAudioHardware hardware;
    InMemoryUserDefaults defaults;
};

// A device is listed if its UID is readable and at least one input stream has channels. Of the
// nine added here, 11, 14, 16 and 18 drop out for lack of one or the other.
TEST_F(AudioInputDeviceStoreTest, ListsInputDevicesDefaultFirstThenByName) {
    hardware.addDevice(device(10, "usb10", "USB Mic 10"));
    hardware.addDevice(device(11, "speakers", "Speakers", std::vector<std::uint32_t>{}));
    hardware.addDevice(device(12, "usb2", "USB Mic 2"));
    hardware.addDevice(device(13, "builtin", "Built-in Microphone"));
    hardware.addDevice(device(14, std::nullopt, "No UID"));
    // A missing name does not exclude a device: it is listed under a placeholder, which also
    // decides its place in the order.
    hardware.addDevice(device(15, "noname", std::nullopt));
    hardware.addDevice(device(16, "unreadable-streams", "Broken", std::nullopt));
    // A single stream with channels is enough, even behind empty ones.
    hardware.addDevice(device(17, "multi", "Aggregate", std::vector<std::uint32_t>{0, 0, 2}));
    hardware.addDevice(device(18, "zero-streams", "Zero", std::vector<std::uint32_t>{0}));
    hardware.setDefaultInputDevice(13);

    const auto devices = AudioInputDeviceStore::availableDevices(hardware, "en_US");
    // The default leads although "Aggregate" sorts before "Built-in". The rest go by name with
    // case ignored and digits read as numbers: "Unknown Input Device" comes before "USB", and "USB
    // Mic 2" before "USB Mic 10". A plain character comparison would reverse both pairs.
    EXPECT_EQ(uids(devices), (std::vector<std::string>{"builtin", "multi", "noname", "usb2", "usb10"}));
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0], (AudioInputDevice{"builtin", "Built-in Microphone", true}));
    EXPECT_EQ(devices[2], (AudioInputDevice{"noname", "Unknown Input Device", false}));
    for (std::size_t i = 1; i < devices.size(); ++i) EXPECT_FALSE(devices[i].isDefault);
}

TEST_F(AudioInputDeviceStoreTest, DefaultCountsOnlyWhenReadableNonZeroAndWithInput) {
    hardware.addDevice(device(1, "a", "Alpha"));
    hardware.addDevice(device(2, "out", "Output", std::vector<std::uint32_t>{}));
    hardware.addDevice(device(3, "z", "Zulu"));
    struct Case {
        const char* name;
        AudioDeviceID defaultDevice;
        bool readable;
        std::optional<std::string> expectedDefault;
    };
    const Case cases[] = {
        {"readable default", 3, true, std::string("z")},
        {"unreadable default", 3, false, std::nullopt},
        {"default id 0", 0, true, std::nullopt},
        {"default without input", 2, true, std::nullopt},
        {"default that does not exist", 42, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hardware.setDefaultInputDevice(c.defaultDevice);
        // Set in every round, so the unreadable case does not affect the ones after it.
        hardware.setDefaultInputDeviceReadable(c.readable);
        const auto devices = AudioInputDeviceStore::availableDevices(hardware, "en_US");
        std::optional<std::string> flagged;
        for (const auto& d : devices) {
            if (d.isDefault) flagged = d.uid;
        }
        EXPECT_EQ(flagged, c.expectedDefault);
        // Looking up no UID means asking for the default, which must be found in exactly those
        // cases where the list flags one.
        EXPECT_EQ(AudioInputDeviceStore::deviceID(std::nullopt, hardware).has_value(), c.expectedDefault.has_value());
    }
}

TEST_F(AudioInputDeviceStoreTest, NoDevicesOrAnUnreadableListGiveNothing) {
    EXPECT_TRUE(AudioInputDeviceStore::availableDevices(hardware, "en_US").empty());
    EXPECT_EQ(AudioInputDeviceStore::activeDevice(defaults, hardware, "en_US"), std::nullopt);
    hardware.addDevice(device(1, "a", "A"));
    hardware.setDefaultInputDevice(1);
    // The device and the default are still there; only reading the list fails. The result has to
    // match that of having no devices, even for a lookup by the known UID "a".
    hardware.setDeviceListReadable(false);
    EXPECT_TRUE(AudioInputDeviceStore::availableDevices(hardware, "en_US").empty());
    EXPECT_EQ(AudioInputDeviceStore::activeDevice(defaults, hardware, "en_US"), std::nullopt);
    EXPECT_EQ(AudioInputDeviceStore::deviceID(std::string("a"), hardware), std::nullopt);
}

TEST_F(AudioInputDeviceStoreTest, StoredChoiceRules) {
    struct Case {
        const char* name;
        std::optional<std::string> choice;
        std::optional<std::string> stored; // what the defaults hold afterwards
    };
    const Case cases[] = {
        {"trimmed", std::string("  abc \n"), std::string("abc")},
        {"only blanks remove", std::string("   "), std::nullopt},
        {"system default removes", std::string("__system_default__"), std::nullopt},
        {"system default in capitals is stored", std::string("__SYSTEM_DEFAULT__"), std::string("__SYSTEM_DEFAULT__")},
        {"none removes", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an existing value, so that removing the choice can be told apart
        // from leaving the defaults untouched.
        defaults.setString(AudioInputDeviceStore::selectedDeviceUIDKey, "previous");
        AudioInputDeviceStore::setSelectedDeviceUID(c.choice, defaults);
        // The key is written out here, while the setup uses the constant. Changing the constant
        // would lose choices already saved under this name, and this check would fail.
        EXPECT_EQ(defaults.stringForKey("Kestrova.audioInputDeviceUID"), c.stored);
        EXPECT_EQ(AudioInputDeviceStore::selectedDeviceUID(defaults), c.stored);
    }
    // Written past setSelectedDeviceUID, which would have removed a blank value, to show that
    // reading also treats blanks as no choice.
    defaults.setString(AudioInputDeviceStore::selectedDeviceUIDKey, " \t ");
    EXPECT_EQ(AudioInputDeviceStore::selectedDeviceUID(defaults), std::nullopt);
    EXPECT_TRUE(defaults.hasObject(AudioInputDeviceStore::selectedDeviceUIDKey)); // reading never rewrites
}

// The choice stays stored when its device is unplugged. activeDevice then answers with the system
// default, while deviceID for the same UID finds nothing, so a caller can notice that the chosen
// device is gone.
TEST_F(AudioInputDeviceStoreTest, ActiveDeviceFollowsTheStoredChoiceWhileItIsListed) {
    hardware.addDevice(device(1, "builtin", "Built-in"));
    hardware.addDevice(device(2, "usb", "USB"));
    hardware.setDefaultInputDevice(1);
    EXPECT_EQ(AudioInputDeviceStore::activeDevice(defaults, hardware, "en_US")->uid, "builtin");
    AudioInputDeviceStore::setSelectedDeviceUID(std::string("usb"), defaults);
    EXPECT_EQ(AudioInputDeviceStore::activeDevice(defaults, hardware, "en_US")->uid, "usb");
    hardware.removeDevice(2);
    EXPECT_EQ(AudioInputDeviceStore::activeDevice(defaults, hardware, "en_US")->uid, "builtin");
    EXPECT_EQ(AudioInputDeviceStore::deviceID(std::string("usb"), hardware), std::nullopt);
}

TEST_F(AudioInputDeviceStoreTest, DeviceIDForUID) {
    // Comes first so that the searches have to get past a device whose UID can't be read.
    hardware.addDevice(device(1, std::nullopt, "Unreadable UID"));
    hardware.addDevice(device(2, "builtin", "Built-in"));
    // Shares its UID with device 4 but has no input. The search settles on the first match and
    // then checks for input, so the answer is none and not 4.
    hardware.addDevice(device(3, "lost-input", "Lost", std::vector<std::uint32_t>{}));
    hardware.addDevice(device(4, "lost-input", "Same UID, has input"));
    // The first stream is empty and the second has a channel, so the check has to look beyond the
    // first stream.
    hardware.addDevice(device(5, "multi", "Multi", std::vector<std::uint32_t>{0, 1}));
    hardware.setDefaultInputDevice(2);
    struct Case {
        const char* name;
        std::optional<std::string> uid;
        std::optional<AudioDeviceID> expected;
    };
    const Case cases[] = {
        {"none is the default", std::nullopt, 2u},
        {"exact UID", std::string("builtin"), 2u},
        {"case matters", std::string("BUILTIN"), std::nullopt},
        {"first match without input: later ones not tried", std::string("lost-input"), std::nullopt},
        {"a later stream with channels counts", std::string("multi"), 5u},
        {"gone", std::string("gone"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioInputDeviceStore::deviceID(c.uid, hardware), c.expected);
    }
}

} // namespace
} // namespace kestrova

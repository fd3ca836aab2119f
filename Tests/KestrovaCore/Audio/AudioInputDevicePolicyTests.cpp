/*
 * Checks the rules for listing input devices, remembering the user's choice and finding the device
 * to record from. The choice passes through three steps: storedValue cleans what is to be saved,
 * selection reads a saved value back, and activeDevice matches a UID against the devices present.
 * Throughout, nullopt as a selection stands for following the system default. The tests use plain
 * device values made of a UID, a name and a default flag, so no audio hardware is needed.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/AudioInputDevicePolicy.h"

namespace kestrova {
namespace {

// Reduces devices to their names, in order, for short expected lists. UIDs and default flags are
// lost, so a test that depends on them has to compare whole devices.
std::vector<std::string> names(const std::vector<AudioInputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device.name);
    return result;
}

TEST(AudioInputDevicePolicy, DefaultFirstThenNamesInNumericOrder) {
    struct Case {
        const char* name;
        std::vector<AudioInputDevice> devices;
        std::vector<std::string> expected;
    };
    // Runs of digits compare as numbers: a plain character comparison would put "USB Mic 10"
    // before "USB Mic 2", as '1' sorts before '2'. The default flag is weighed before the name,
    // which is why "Zebra" comes ahead of "Aardvark".
    const Case cases[] = {
        {"default first, then numbers by value",
         {{"u10", "USB Mic 10", false}, {"u2", "USB Mic 2", false}, {"b", "Built-in Microphone", true}},
         {"Built-in Microphone", "USB Mic 2", "USB Mic 10"}},
        {"numeric order without a default",
         {{"a", "Mic 10", false}, {"b", "Mic 9", false}, {"c", "Mic 100", false}, {"d", "Mic 1", false}},
         {"Mic 1", "Mic 9", "Mic 10", "Mic 100"}},
        {"case does not outrank letters",
         {{"a", "beta", false}, {"b", "Alpha", false}, {"c", "alpha2", false}},
         {"Alpha", "alpha2", "beta"}},
        {"default wins even against an earlier name",
         {{"a", "Aardvark", false}, {"z", "Zebra", true}},
         {"Zebra", "Aardvark"}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(AudioInputDevicePolicy::sorted(c.devices, "en_US")), c.expected);
    }
}

TEST(AudioInputDevicePolicy, EqualNamesKeepTheSystemOrder) {
    // The names tie and the UIDs are deliberately out of alphabetical order, so both an unstable
    // sort and a tie-break by UID could change the result.
    const std::vector<AudioInputDevice> devices = {
        {"third", "Same", false}, {"first", "Same", false}, {"second", "Same", false}};
    const auto sorted = AudioInputDevicePolicy::sorted(devices, "en_US");
    // Whole devices are compared, because the names alone are equal in any order.
    EXPECT_EQ(sorted, devices);
}

TEST(AudioInputDevicePolicy, StoredValueTrimsAndNeverStoresTheSystemDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // A nullopt result means the saved value is to be removed. Trimming comes before the
    // comparison with the system default marker, so the marker is recognised with blanks around
    // it, but its case must match. The ideographic space takes three bytes in UTF-8, so trimming
    // has to work on characters rather than single bytes.
    const Case cases[] = {
        {"none removes", std::nullopt, std::nullopt},
        {"trimmed", std::string("  abc \n"), std::string("abc")},
        {"inner blanks kept", std::string(" a b "), std::string("a b")},
        {"only blanks remove", std::string(" \t\n "), std::nullopt},
        {"empty removes", std::string(""), std::nullopt},
        {"system default removes", std::string("__system_default__"), std::nullopt},
        {"system default with blanks removes", std::string(" __system_default__\n"), std::nullopt},
        {"system default in capitals is an ordinary UID", std::string("__SYSTEM_DEFAULT__"),
         std::string("__SYSTEM_DEFAULT__")},
        {"ideographic space is whitespace", std::string("\u3000abc\u3000"), std::string("abc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioInputDevicePolicy::storedValue(c.input), c.expected);
    }
}

TEST(AudioInputDevicePolicy, SelectionReadsBackAsStoredUnlessBlank) {
    // Blank values read as no selection, like a missing one. Anything else comes back untouched,
    // so " uid " keeps the blanks that storedValue would have removed.
    EXPECT_EQ(AudioInputDevicePolicy::selection(std::nullopt), std::nullopt);
    EXPECT_EQ(AudioInputDevicePolicy::selection(std::string("   ")), std::nullopt);
    EXPECT_EQ(AudioInputDevicePolicy::selection(std::string("")), std::nullopt);
    // Not trimmed on the way out: a hand-edited value is returned as it is.
    EXPECT_EQ(AudioInputDevicePolicy::selection(std::string(" uid ")), std::string(" uid "));
}

TEST(AudioInputDevicePolicy, ActiveDevice) {
    const AudioInputDevice usb{"usb", "USB Mic", false};
    const AudioInputDevice builtIn{"builtin", "Built-in", true};
    const AudioInputDevice other{"other", "Other", false};
    struct Case {
        const char* name;
        std::vector<AudioInputDevice> devices;
        std::optional<std::string> selected;
        std::optional<AudioInputDevice> expected;
    };
    // The order of preference is the exact UID, then the default device, then the first in the
    // list, then nothing. Positions are chosen to tell these apart: with the UID "gone" the
    // default stands second, so simply taking the first device would fail.
    const Case cases[] = {
        {"stored UID wins", {builtIn, usb}, std::string("usb"), usb},
        {"vanished UID falls back to the default", {usb, builtIn}, std::string("gone"), builtIn},
        {"UID matched exactly, not by case", {builtIn, usb}, std::string("USB"), builtIn},
        {"no selection uses the default", {usb, builtIn}, std::nullopt, builtIn},
        {"no default uses the first", {usb, other}, std::nullopt, usb},
        {"no devices", {}, std::string("usb"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioInputDevicePolicy::activeDevice(c.devices, c.selected), c.expected);
    }
}

} // namespace
} // namespace kestrova

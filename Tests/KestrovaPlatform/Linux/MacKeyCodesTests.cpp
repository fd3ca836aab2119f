/*
 * Checks the translation of Mac virtual key codes to X11 keysyms and back, and the event flags
 * worked out from the keys held down. Both tests walk a table of cases and then check a few single
 * values. The two lookups answer nullopt where a key has no counterpart, and the flags tell the
 * left key of a pair from the right.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"

namespace kestrova::linuxdesktop {
namespace {

TEST(MacKeyCodesTest, KeysMapToKeysymsAndBack) {
    struct Case {
        KeyCode code;
        KeySym keysym;
    };
    // Each pair has to hold in both directions. A one-way keysym, such as XK_V, which gives 9
    // while 9 gives XK_v, is checked after the loop instead.
    const Case cases[] = {{0, XK_a},         {9, XK_v},          {6, XK_z},        {8, XK_c},
                          {49, XK_space},    {53, XK_Escape},    {36, XK_Return},  {55, XK_Super_L},
                          {54, XK_Super_R},  {59, XK_Control_L}, {62, XK_Control_R}, {58, XK_Alt_L},
                          {61, XK_Alt_R},    {56, XK_Shift_L},   {60, XK_Shift_R}, {57, XK_Caps_Lock},
                          {122, XK_F1},      {126, XK_Up},       {82, XK_KP_0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(keysymForKeyCode(c.code), c.keysym);
        EXPECT_EQ(keyCodeForKeysym(c.keysym), c.code);
    }
    // Upper-case letters are the same key; AltGr sits where the right Alt key is.
    EXPECT_EQ(keyCodeForKeysym(XK_V), KeyCode{9});
    EXPECT_EQ(keyCodeForKeysym(XK_ISO_Level3_Shift), KeyCode{61});
    EXPECT_EQ(keysymForKeyCode(10), std::nullopt); // the ISO section key has no ANSI keysym here
    EXPECT_EQ(keyCodeForKeysym(XK_Pause), std::nullopt);
}

TEST(MacKeyCodesTest, FlagsCarryTheHeldModifiersWithTheirSides) {
    using namespace eventflags;
    struct Case {
        std::set<KeyCode> down;
        bool capsLock;
        EventFlags flags;
    };
    // A held key adds two bits, the modifier's mask and its side's device bit, so both Shift keys
    // together expect one maskShift and two device bits. Caps Lock comes in through the bool, and
    // maskNonCoalesced is expected even with nothing held.
    const Case cases[] = {
        {{}, false, maskNonCoalesced},
        {{}, true, maskNonCoalesced | maskAlphaShift},
        {{keycodes::leftShift}, false, maskNonCoalesced | maskShift | deviceLeftShift},
        {{keycodes::leftShift, keycodes::rightShift}, false,
         maskNonCoalesced | maskShift | deviceLeftShift | deviceRightShift},
        {{keycodes::rightCommand}, false, maskNonCoalesced | maskCommand | deviceRightCommand},
        {{keycodes::leftControl, keycodes::rightOption}, false,
         maskNonCoalesced | maskControl | deviceLeftControl | maskAlternate | deviceRightOption},
        {{keycodes::rightControl}, false, maskNonCoalesced | maskControl | deviceRightControl},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flagsForModifiers(c.down, c.capsLock), c.flags);
    }
    EXPECT_TRUE(isModifierKeyCode(keycodes::leftCommand));
    EXPECT_FALSE(isModifierKeyCode(9));
}

} // namespace
} // namespace kestrova::linuxdesktop

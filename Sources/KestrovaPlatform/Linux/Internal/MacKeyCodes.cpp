/*
 * Translates between the virtual key codes the keyboard interfaces carry and X keysyms, builds
 * event flags from held modifiers, and finds X keycodes for the layout in use. One constant table
 * serves both directions: keysymForKeyCode looks a code up by key, and keyCodeForKeysym folds a
 * keysym to the form the table holds and then searches its values. The X keycode functions ask the
 * server's keyboard state for the current group on each call, so they follow a layout switch.
 */
#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <map>
#include <utility>

namespace kestrova::linuxdesktop {

namespace {

// Each keysym stands here only once, which keeps the reverse search unambiguous; a new entry must
// not repeat one.
const std::map<KeyCode, KeySym>& table() {
    static const std::map<KeyCode, KeySym> keys{
        {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
        {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
        {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
        {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
        {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j}, {39, XK_apostrophe},
        {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma}, {44, XK_slash}, {45, XK_n}, {46, XK_m},
        {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave}, {51, XK_BackSpace}, {53, XK_Escape},
        {54, XK_Super_R}, {55, XK_Super_L}, {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L},
        {59, XK_Control_L}, {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R}, {64, XK_F17},
        {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add}, {71, XK_Clear}, {75, XK_KP_Divide},
        {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {81, XK_KP_Equal}, {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2},
        {85, XK_KP_3}, {86, XK_KP_4}, {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {91, XK_KP_8}, {92, XK_KP_9},
        {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9}, {103, XK_F11},
        {105, XK_F13}, {106, XK_F16}, {107, XK_F14}, {109, XK_F10}, {111, XK_F12}, {113, XK_F15}, {114, XK_Help},
        {115, XK_Home}, {116, XK_Page_Up}, {117, XK_Delete}, {118, XK_F4}, {119, XK_End}, {120, XK_F2},
        {121, XK_Page_Down}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
    };
    return keys;
}

} // namespace

std::optional<KeySym> keysymForKeyCode(KeyCode keyCode) {
    auto found = table().find(keyCode);
    if (found == table().end()) return std::nullopt;
    return found->second;
}

std::optional<KeyCode> keyCodeForKeysym(KeySym keysym) {
    // Some layouts put AltGr where the right Alt key is.
    if (keysym == XK_ISO_Level3_Shift) keysym = XK_Alt_R;
    // Meta shares the codes of Alt: XK_Meta_L gives 58 and XK_Meta_R gives 61.
    if (keysym == XK_Meta_L) keysym = XK_Alt_L;
    if (keysym == XK_Meta_R) keysym = XK_Alt_R;
    KeySym lower = keysym;
    KeySym upper = keysym;
    // The table holds lower-case letters only, so XK_A becomes XK_a and gives 0. XK_exclam has no
    // lower case, stays as it is and gives none.
    XConvertCase(keysym, &lower, &upper);
    for (const auto& [code, sym] : table()) {
        if (sym == lower) return code;
    }
    return std::nullopt;
}

// Codes 54 to 62 are the table's Command, Shift, Caps Lock, Option and Control keys; 63 has no
// keysym there.
bool isModifierKeyCode(KeyCode keyCode) { return keyCode >= 54 && keyCode <= 63; }

EventFlags flagsForModifiers(const std::set<KeyCode>& down, bool capsLockOn) {
    using namespace eventflags;
    EventFlags flags = maskNonCoalesced;
    auto held = [&](KeyCode code) { return down.contains(code); };
    // A held modifier sets its general bit and the bit of its side: with both Shift keys down,
    // maskShift is joined by both device bits.
    if (held(keycodes::leftShift)) flags |= maskShift | deviceLeftShift;
    if (held(keycodes::rightShift)) flags |= maskShift | deviceRightShift;
    if (held(keycodes::leftControl)) flags |= maskControl | deviceLeftControl;
    if (held(keycodes::rightControl)) flags |= maskControl | deviceRightControl;
    if (held(keycodes::leftOption)) flags |= maskAlternate | deviceLeftOption;
    if (held(keycodes::rightOption)) flags |= maskAlternate | deviceRightOption;
    if (held(keycodes::leftCommand)) flags |= maskCommand | deviceLeftCommand;
    if (held(keycodes::rightCommand)) flags |= maskCommand | deviceRightCommand;
    if (held(keycodes::function)) flags |= maskSecondaryFn;
    // Caps Lock is a state that outlasts the key press, so it comes from the argument; its key
    // code in `down` adds nothing.
    if (capsLockOn) flags |= maskAlphaShift;
    return flags;
}

unsigned int xKeycodeForKeysym(Display* display, KeySym keysym) {
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    XkbStateRec state{};
    // Without XKB state the first group is used.
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    for (int code = minimum; code <= maximum; ++code) {
        // Level 0 is the key without modifiers, and the lowest matching keycode wins.
        if (XkbKeycodeToKeysym(display, static_cast<::KeyCode>(code), group, 0) == keysym) return code;
    }
    // This search also covers other groups and shifted levels, so the key found may need a
    // modifier to give the keysym.
    return XKeysymToKeycode(display, keysym);
}

KeySym keysymForXKeycode(Display* display, unsigned int keycode) {
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    KeySym keysym = XkbKeycodeToKeysym(display, static_cast<::KeyCode>(keycode), group, 0);
    // A key with no symbol in the current group is read from the first group instead.
    if (keysym == NoSymbol) keysym = XkbKeycodeToKeysym(display, static_cast<::KeyCode>(keycode), 0, 0);
    return keysym;
}

} // namespace kestrova::linuxdesktop

/*
 * Sends key events and types text into the X session through the XTEST extension. Both
 * postKeyEvent and typeText queue their work with send, and one sending thread, started by the
 * first item, runs it in order, so keys and texts never interleave and the display connection is
 * used by one thread at a time. A key event finds its key through its keysym; a text goes
 * character by character, borrowing unused key codes for characters the layout lacks and clearing
 * them afterwards. Destruction lets the item in progress finish and drops the rest.
 */
#include "KestrovaPlatform/Linux/XTestKeyEventPoster.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>

#include "KestrovaPlatform/Linux/Internal/DeadlineCall.h"
#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"

namespace kestrova {

using namespace linuxdesktop;

std::unique_ptr<XTestKeyEventPoster> XTestKeyEventPoster::connect(const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The version outputs are required by the call; only the presence of the extension matters
    // here.
    if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
    return std::unique_ptr<XTestKeyEventPoster>(new XTestKeyEventPoster(std::move(display)));
}

// The flag is set under the mutex so that the sending thread cannot miss it between checking its
// condition and going to sleep. The join then waits for the item in progress, its done callback
// included.
XTestKeyEventPoster::~XTestKeyEventPoster() {
    {
        std::lock_guard lock(sendingMutex_);
        stopping_ = true;
    }
    sendingChanged_.notify_all();
    if (sendingThread_.joinable()) sendingThread_.join();
}

// Fails at once for a key code without a keysym or when the poster is stopping. Otherwise postNow
// runs on the sending thread while the caller waits, and having no answer counts as not sent.
bool XTestKeyEventPoster::postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) {
    std::optional<KeySym> keysym = keysymForKeyCode(keyCode);
    if (!keysym) return false;
    {
        std::lock_guard lock(sendingMutex_);
        if (stopping_) return false;
    }
    return linuxdesktop::callWithDeadline<bool>(
               false, [this](std::function<void()> work) { send(Sending{std::move(work), {}}); },
               std::function<bool()>([this, keyCode, keyDown, flags, keysym = *keysym] {
                   return postNow(keyCode, keysym, keyDown, flags);
               }),
               callDeadlineSeconds)
        .value_or(false);
}

// A press first puts down the modifiers named by the flags, and the matching release lifts just
// those. Command and Control both become Control: Command with Shift presses Control, Shift, then
// the key, and the release undoes them as key, Shift, Control. Flags on a release are ignored.
bool XTestKeyEventPoster::postNow(KeyCode keyCode, unsigned long keysym, bool keyDown, EventFlags flags) {
    Display* display = display_.get();
    const unsigned int key = xKeycodeForKeysym(display, keysym);
    if (key == 0) return false;

    if (keyDown) {
        std::vector<KeySym> modifiers;
        if (flags & (eventflags::maskCommand | eventflags::maskControl)) modifiers.push_back(XK_Control_L);
        if (flags & eventflags::maskShift) modifiers.push_back(XK_Shift_L);
        if (flags & eventflags::maskAlternate) modifiers.push_back(XK_Alt_L);
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        std::vector<unsigned int> pressed;
        for (KeySym modifier : modifiers) {
            const unsigned int code = XKeysymToKeycode(display, modifier);
            if (code == 0 || code == key) continue;
            // The keymap holds one bit per key code: code 50 is bit 2 of byte 6. A modifier
            // already down is neither pressed nor remembered, so the release does not lift a key
            // the user is holding.
            if (keymap[code / 8] & (1 << (code % 8))) continue;
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            pressed.push_back(code);
        }
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        // Appended rather than replaced: a repeated press finds its modifiers already down and
        // adds nothing, and the first press's list must survive for the release.
        auto& held = pressedModifiers_[keyCode];
        held.insert(held.end(), pressed.begin(), pressed.end());
    } else {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        if (auto found = pressedModifiers_.find(keyCode); found != pressedModifiers_.end()) {
            for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
                XTestFakeKeyEvent(display, *it, False, CurrentTime);
            }
            pressedModifiers_.erase(found);
        }
    }
    XFlush(display);
    return true;
}

namespace {

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The keysym that stands for a character: its own for line breaks, tabs and Latin-1, else the Unicode keysym.
KeySym keysymForCodePoint(std::uint32_t codePoint) {
    if (codePoint == '\n' || codePoint == '\r') return XK_Return;
    if (codePoint == '\t') return XK_Tab;
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff)) return codePoint;
    // Unicode keysyms are the code point with this bit set: the euro sign, U+20AC, becomes
    // 0x010020AC.
    return 0x01000000 | codePoint;
}

} // namespace

// Returns whether the text was queued; how the typing went comes later through done, called on the
// sending thread. The two closures share one done, and only one of them runs. When this returns
// false, done is not called.
bool XTestKeyEventPoster::typeText(const std::string& text, std::function<void(bool)> done) {
    auto finished = std::make_shared<std::function<void(bool)>>(std::move(done));
    return send(Sending{[this, text, finished] {
                            const bool sent = typeNow(text);
                            if (*finished) (*finished)(sent);
                        },
                        [finished] {
                            if (*finished) (*finished)(false);
                        }});
}

bool XTestKeyEventPoster::send(Sending sending) {
    {
        std::lock_guard lock(sendingMutex_);
        if (stopping_) return false;
        sendingQueue_.push_back(std::move(sending));
        // Started under the lock, so two simultaneous first callers cannot start two threads.
        if (!sendingThread_.joinable()) sendingThread_ = std::thread([this] { sendingLoop(); });
    }
    sendingChanged_.notify_all();
    return true;
}

void XTestKeyEventPoster::sendingLoop() {
    for (;;) {
        Sending sending;
        {
            std::unique_lock lock(sendingMutex_);
            sendingChanged_.wait(lock, [&] { return stopping_ || !sendingQueue_.empty(); });
            // What still waits when the poster goes is not sent; texts say so.
            if (stopping_) {
                std::deque<Sending> left = std::move(sendingQueue_);
                sendingQueue_.clear();
                // Released before the callbacks, so one that calls back into send gets false
                // instead of a deadlock.
                lock.unlock();
                for (auto& item : left) {
                    if (item.dropped) item.dropped();
                }
                return;
            }
            sending = std::move(sendingQueue_.front());
            sendingQueue_.pop_front();
        }
        // Run without the lock, so others can queue while a long text is being typed.
        sending.work();
    }
}

// Types until the first character that fails, and clears the borrowed key codes whether or not
// everything was sent.
bool XTestKeyEventPoster::typeNow(const std::string& text) {
    std::vector<unsigned int> spares;
    bool sent = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length && sent;) {
        UChar32 codePoint = 0;
        // Reads one code point and moves offset past it, so an ill-formed sequence still advances
        // the loop.
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) continue; // not UTF-8: nothing to type for it
        sent = typeKeysym(keysymForCodePoint(static_cast<std::uint32_t>(codePoint)), spares);
    }
    if (!spares.empty()) {
        // The target reads the keys with the mapping they were pressed under; it goes back only after that.
        sleepFor(remapPauseSeconds);
        KeySym nothing = NoSymbol;
        for (unsigned int code : spares) XChangeKeyboardMapping(display_.get(), static_cast<int>(code), 1, &nothing, 1);
        XSync(display_.get(), False);
    }
    return sent;
}

// Looks for the keysym on the plain and Shift levels of the active layout group, then among the
// codes already borrowed for this text, and at last maps it to an unused code, which is added to
// spares for the caller to clear.
bool XTestKeyEventPoster::typeKeysym(unsigned long keysym, std::vector<unsigned int>& spares) {
    Display* display = display_.get();
    int minimum = 0;
    int maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    XkbStateRec state{};
    const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    unsigned int key = 0;
    bool shifted = false;
    for (int code = minimum; code <= maximum && key == 0; ++code) {
        for (int level = 0; level < 2; ++level) {
            if (XkbKeycodeToKeysym(display, static_cast<::KeyCode>(code), group, level) == keysym) {
                key = static_cast<unsigned int>(code);
                shifted = level == 1;
                break;
            }
        }
    }
    // Lets a character that comes up again reuse its borrowed code. The server is asked directly
    // because Xlib's own copy of the mapping may predate the change.
    for (unsigned int spare : spares) {
        int perCode = 0;
        KeySym* mapped = XGetKeyboardMapping(display, static_cast<::KeyCode>(spare), 1, &perCode);
        const bool ours = mapped && perCode > 0 && mapped[0] == keysym;
        if (mapped) XFree(mapped);
        if (ours) key = spare;
    }
    if (key == 0) {
        // A key code no layout level uses, and not one mapped for an earlier character of this text.
        int perCode = 0;
        KeySym* mapping = XGetKeyboardMapping(display, static_cast<::KeyCode>(minimum), maximum - minimum + 1, &perCode);
        if (!mapping) return false;
        for (int code = maximum; code >= minimum && key == 0; --code) {
            // The mapping is a flat table with perCode entries for each key code, starting at
            // minimum; with minimum 8 and perCode 7, code 10 starts at entry 14.
            const KeySym* symbols = mapping + static_cast<std::ptrdiff_t>(code - minimum) * perCode;
            const bool unused = std::all_of(symbols, symbols + perCode, [](KeySym symbol) { return symbol == NoSymbol; });
            if (unused && std::find(spares.begin(), spares.end(), static_cast<unsigned int>(code)) == spares.end()) {
                key = static_cast<unsigned int>(code);
            }
        }
        XFree(mapping);
        if (key == 0 && !spares.empty()) {
            // Every spare holds an earlier character: once the target has read those, they are taken again.
            sleepFor(remapPauseSeconds);
            KeySym nothing = NoSymbol;
            for (unsigned int code : spares) XChangeKeyboardMapping(display, static_cast<int>(code), 1, &nothing, 1);
            key = spares.front();
            spares.clear();
        }
        if (key == 0) return false;
        // The same keysym on both levels, so the character comes out the same whether or not Shift
        // is down.
        KeySym symbols[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, static_cast<int>(key), 2, symbols, 1);
        // The server must have taken the new mapping before the key is pressed, and the pause
        // below gives the target time to pick it up.
        XSync(display, False);
        spares.push_back(key);
        sleepFor(remapPauseSeconds);
        shifted = false;
    }
    unsigned int shift = 0;
    if (shifted) {
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        const unsigned int code = XKeysymToKeycode(display, XK_Shift_L);
        // Shift is pressed, and later released, only if it is not already down.
        if (code != 0 && !(keymap[code / 8] & (1 << (code % 8)))) shift = code;
    }
    if (shift) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XFlush(display);
    sleepFor(keyPauseSeconds);
    return true;
}

} // namespace kestrova

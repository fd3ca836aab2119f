// Synthesised key events through XTest. A key code becomes the X key that gives its keysym in the current layout;
// the flags' modifiers are pressed before a key-down and released after its key-up, Command as Control (the
// editing shortcuts of X11 applications: Ctrl+V, Ctrl+A, Ctrl+Z, Ctrl+C), Option as Alt. A modifier already held
// is left alone. Key events and typed text go out on a thread of the poster's own, in the order they were asked
// for, so a server held by another client never holds the caller: a key event's caller waits for it at most
// `callDeadlineSeconds` (the event still goes out once the server answers), a text's is told through its completion.
// Typed text is each character as the key (and Shift level) that gives it in the current layout, or, for a
// character the layout lacks, through a spare key code (one with no symbols) mapped to it for the moment and
// cleared again afterwards. Safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaPlatform/Keyboard/KeyEventPoster.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"

namespace kestrova {

class XTestKeyEventPoster final : public KeyEventPoster {
public:
    // None when no X server answers at `displayName` (none: $DISPLAY) or it lacks XTest.
    static std::unique_ptr<XTestKeyEventPoster> connect(const char* displayName = nullptr);

    ~XTestKeyEventPoster() override;
    XTestKeyEventPoster(const XTestKeyEventPoster&) = delete;
    XTestKeyEventPoster& operator=(const XTestKeyEventPoster&) = delete;

    bool postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) override;
    bool typeText(const std::string& text, std::function<void(bool)> done) override;

    // The pause after each typed key, and after mapping a spare key code before pressing it: the target reads the
    // changed mapping when it sees the mapping notice, which must come before the key is pressed.
    static constexpr double keyPauseSeconds = 0.006;
    static constexpr double remapPauseSeconds = 0.04;
    static constexpr double callDeadlineSeconds = 1.0;

private:
    // Work for the sending thread, and what to do instead when the poster goes before it ran.
    struct Sending {
        std::function<void()> work;
        std::function<void()> dropped;
    };

    explicit XTestKeyEventPoster(linuxdesktop::DisplayConnection display) : display_(std::move(display)) {}
    // Queues work for the sending thread (started at the first); false once the poster is going.
    bool send(Sending sending);
    void sendingLoop();
    bool postNow(KeyCode keyCode, unsigned long keysym, bool keyDown, EventFlags flags);
    bool typeNow(const std::string& text);
    // One character: press and release the key that gives `keysym` (with Shift for the upper level), else a spare
    // key code mapped to it. `spares` collects the spare codes mapped so far, cleared by the caller.
    bool typeKeysym(unsigned long keysym, std::vector<unsigned int>& spares);

    linuxdesktop::DisplayConnection display_; // used on the sending thread alone
    // The modifier keys we pressed for each key that is down, released with it.
    std::map<KeyCode, std::vector<unsigned int>> pressedModifiers_;

    // The sending thread and the work waiting for it, under sendingMutex_.
    std::mutex sendingMutex_;
    std::condition_variable sendingChanged_;
    std::deque<Sending> sendingQueue_;
    bool stopping_ = false;
    std::thread sendingThread_;
};

} // namespace kestrova

/*
 * Turns hot key registrations into key grabs on the X root window, and the key events that follow
 * into notices on the main queue. Registering and unregistering run their X calls on the event
 * thread and wait for the result, so the grab table needs no lock. The same thread feeds onEvent,
 * which matches events against that table and has notify post to the queue. Handlers and the
 * reference counter are shared between threads and sit behind the mutex.
 */
#include "KestrovaPlatform/Linux/X11HotKeyCenter.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <array>

#include "KestrovaPlatform/Linux/Internal/MacKeyCodes.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"

namespace kestrova {

using namespace linuxdesktop;

struct X11HotKeyCenter::State {
    struct Grab {
        unsigned int keycode = 0;
        unsigned int modifiers = 0;
        HotKeyIdentity identity;
        bool down = false;
    };

    explicit State(MainQueue& mainQueue) : queue(mainQueue) {}

    MainQueue& queue;
    DisplayConnection display;
    unsigned int numLockMask = 0;
    // The X thread's own.
    std::map<std::uint64_t, Grab> grabs;
    // Main-queue side.
    std::mutex mutex;
    std::map<std::uint64_t, HotKeyEventHandler> handlers;
    std::uint64_t nextReference = 1;

    // The server matches a grab's modifiers exactly, so each lock state needs its own grab. With
    // Num Lock on 0x10 these are 0, 0x02, 0x10 and 0x12; with a mask of 0 the last two repeat the
    // first two.
    std::array<unsigned int, 4> lockVariants() const {
        return {0u, static_cast<unsigned int>(LockMask), numLockMask, LockMask | numLockMask};
    }

    void notify(std::uint32_t kind) {
        std::weak_ptr<int> weak = alive;
        // The posted work holds a plain pointer to this State, so it must check the token before
        // touching any member.
        queue.post([this, weak, kind] {
            if (!weak.lock()) return;
            std::vector<HotKeyEventHandler> list;
            {
                // Copied so that handlers run without the lock; one that installs or removes a
                // handler would otherwise block on this mutex.
                std::lock_guard lock(mutex);
                for (const auto& [reference, handler] : handlers) list.push_back(handler);
            }
            for (const auto& handler : list) handler(kind);
        });
    }

    void onEvent(XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        // Besides the lock bits this drops the mouse button and keyboard group bits, which lie
        // above 0xFF. Super+Shift with Caps Lock on arrives as 0x43 and is compared as 0x41.
        const unsigned int modifiers = event.xkey.state & ~(LockMask | numLockMask) & 0xFF;
        for (auto& [reference, grab] : grabs) {
            if (grab.keycode != event.xkey.keycode || grab.modifiers != modifiers) continue;
            if (event.type == KeyPress) {
                if (grab.down) return;
                grab.down = true;
                notify(hotkeyeventkinds::pressed);
            } else {
                grab.down = false;
                notify(hotkeyeventkinds::released);
            }
            return;
        }
        // A release after the modifiers were let go first still ends the press.
        if (event.type == KeyRelease) {
            // The event's state no longer matches the grab then, so only keycode and down flag
            // count. For Control+K with Control let go first, K's release carries state 0 and is
            // found here.
            for (auto& [reference, grab] : grabs) {
                if (grab.keycode == event.xkey.keycode && grab.down) {
                    grab.down = false;
                    notify(hotkeyeventkinds::released);
                }
            }
        }
    }

    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

namespace {

// The map is eight rows of max_keypermod keycodes, one row per modifier bit. With 4 in a row, Num
// Lock at entry 17 is in row 4 and gives 0x10. Unused slots hold 0, hence the test for a keycode
// of 0.
unsigned int numLockMask(Display* display) {
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    const ::KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int index = 0; index < map->max_keypermod; ++index) {
            if (numLock != 0 && map->modifiermap[modifier * map->max_keypermod + index] == numLock) mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask;
}

unsigned int xModifiers(std::uint32_t carbon) {
    unsigned int mask = 0;
    if (carbon & carbonmodifiers::shift) mask |= ShiftMask;
    if (carbon & carbonmodifiers::control) mask |= ControlMask;
    if (carbon & carbonmodifiers::option) mask |= Mod1Mask;
    if (carbon & carbonmodifiers::command) mask |= Mod4Mask;
    return mask;
}

} // namespace

std::unique_ptr<X11HotKeyCenter> X11HotKeyCenter::connect(MainQueue& mainQueue, const char* displayName) {
    DisplayConnection display = openDisplay(displayName);
    if (!display) return nullptr;
    Display* d = display.get();
    Bool supported = False;
    // By default a held key repeats as pairs of release and press, which would clear the down flag
    // each time. Where the server supports this setting only the presses repeat, and onEvent drops
    // them.
    XkbSetDetectableAutoRepeat(d, True, &supported);
    std::unique_ptr<X11HotKeyCenter> center(new X11HotKeyCenter());
    center->state_ = std::make_shared<State>(mainQueue);
    center->state_->numLockMask = numLockMask(d);
    center->state_->display = std::move(display);
    State* state = center->state_.get();
    // The callback reads numLockMask through a plain State pointer, so the State must be filled in
    // before the thread starts and must outlive it.
    center->thread_ = std::make_unique<XEventThread>(d, [state](XEvent& event) { state->onEvent(event); });
    return center;
}

X11HotKeyCenter::~X11HotKeyCenter() {
    if (!state_) return;
    State* state = state_.get();
    thread_->call<bool>(
        [state] {
            Display* d = state->display.get();
            for (const auto& [reference, grab] : state->grabs) {
                for (unsigned int variant : state->lockVariants()) {
                    XUngrabKey(d, static_cast<int>(grab.keycode), grab.modifiers | variant, DefaultRootWindow(d));
                }
            }
            XSync(d, False);
            return true;
        },
        callDeadlineSeconds);
    thread_.reset();
    // Reset only once the thread is gone, because notify reads the token there.
    state_->alive.reset();
}

std::optional<HotKeyHandlerRef> X11HotKeyCenter::installHotKeyHandler(HotKeyEventHandler handler) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t reference = state_->nextReference++;
    state_->handlers[reference] = std::move(handler);
    return HotKeyHandlerRef{reference};
}

void X11HotKeyCenter::removeHotKeyHandler(HotKeyHandlerRef handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase(handler.value);
}

std::optional<HotKeyRef> X11HotKeyCenter::registerHotKey(KeyCode keyCode, std::uint32_t modifiers,
                                                        HotKeyIdentity identity) {
    std::optional<KeySym> keysym = keysymForKeyCode(keyCode);
    if (!keysym) return std::nullopt;
    std::uint64_t reference = 0;
    {
        std::lock_guard lock(state_->mutex);
        reference = state_->nextReference++;
    }
    State* state = state_.get();
    // A call that gives no answer within the deadline counts as a refusal.
    const bool grabbed =
        thread_->call<bool>(
                   [state, keysym, modifiers, identity, reference] {
                       Display* d = state->display.get();
                       const unsigned int keycode = xKeycodeForKeysym(d, *keysym);
                       if (keycode == 0) return false;
                       const unsigned int mask = xModifiers(modifiers);
                       const Window root = DefaultRootWindow(d);
                       // XGrabKey has no reply, so a refusal shows only as a later error; the sync
                       // below waits until the server has handled all four grabs.
                       XErrorTrap trap(d);
                       for (unsigned int variant : state->lockVariants()) {
                           XGrabKey(d, static_cast<int>(keycode), mask | variant, root, False, GrabModeAsync,
                                    GrabModeAsync);
                       }
                       // Another client holding any variant refuses the whole combination.
                       if (trap.sync()) {
                           // Some variants may have been granted before the refused one, so all
                           // are given back and no half-working combination stays.
                           for (unsigned int variant : state->lockVariants()) {
                               XUngrabKey(d, static_cast<int>(keycode), mask | variant, root);
                           }
                           trap.sync();
                           return false;
                       }
                       state->grabs[reference] = State::Grab{keycode, mask, identity, false};
                       return true;
                   },
                   callDeadlineSeconds)
            .value_or(false);
    if (!grabbed) return std::nullopt;
    return HotKeyRef{reference};
}

void X11HotKeyCenter::unregisterHotKey(HotKeyRef hotKey) {
    State* state = state_.get();
    thread_->call<bool>(
        [state, hotKey] {
            auto found = state->grabs.find(hotKey.value);
            if (found == state->grabs.end()) return false;
            Display* d = state->display.get();
            const State::Grab grab = found->second;
            // Erased before the scan, so the loop finds only other registrations. With two for the
            // same keys, the first removal leaves the grab and the second ends it.
            state->grabs.erase(found);
            // Another registration of the same combination keeps the grab.
            for (const auto& [reference, other] : state->grabs) {
                if (other.keycode == grab.keycode && other.modifiers == grab.modifiers) return true;
            }
            for (unsigned int variant : state->lockVariants()) {
                XUngrabKey(d, static_cast<int>(grab.keycode), grab.modifiers | variant, DefaultRootWindow(d));
            }
            XSync(d, False);
            return true;
        },
        callDeadlineSeconds);
}

} // namespace kestrova

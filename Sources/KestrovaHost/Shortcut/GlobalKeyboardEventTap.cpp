/*
 * Carries system keyboard events from the tap to one callback on the main queue. The tap and the
 * queued blocks hold the shared state only weakly, so neither keeps it alive, and an event
 * arriving after destruction ends quietly.
 */
#include "KestrovaHost/Shortcut/GlobalKeyboardEventTap.h"

namespace kestrova {

GlobalKeyboardEventTap::GlobalKeyboardEventTap(KeyboardEventTapSystem& system, MainQueue& mainQueue)
    : system_(system), mainQueue_(mainQueue) {}

GlobalKeyboardEventTap::~GlobalKeyboardEventTap() { stop(); }

bool GlobalKeyboardEventTap::start(KeyboardEventCallback onKeyboardEvent) {
    stop();
    // Stored before the tap exists, so the first event already finds its callback; the failure
    // path clears it again through stop.
    state_->onKeyboardEvent = std::move(onKeyboardEvent);
    std::weak_ptr<State> weakState = state_;
    MainQueue& queue = mainQueue_;
    // The mask 0x1C00 is 0x400 + 0x800 + 0x1000, that is bits 10, 11 and 12, one for each event
    // type forwarded below.
    auto tap = system_.createListenOnlyTap(eventMask, [weakState, &queue](std::uint32_t type, KeyCode keyCode, EventFlags flags) {
        tapCallback(weakState, queue, type, keyCode, flags);
    });
    if (!tap) {
        stop();
        return false;
    }
    state_->eventTap = tap;
    tap->addToMainRunLoop();
    state_->runLoopSourceAdded = true;
    tap->setEnabled(true);
    return true;
}

void GlobalKeyboardEventTap::stop() {
    // The port is taken off the run loop before it is invalidated, and only if start got as far as
    // adding it.
    if (state_->runLoopSourceAdded && state_->eventTap) state_->eventTap->removeFromMainRunLoop();
    state_->runLoopSourceAdded = false;
    if (state_->eventTap) state_->eventTap->invalidate();
    state_->eventTap = nullptr;
    state_->onKeyboardEvent = nullptr;
}

void GlobalKeyboardEventTap::tapCallback(const std::weak_ptr<State>& weakState, MainQueue& mainQueue, std::uint32_t type,
                                         KeyCode keyCode, EventFlags flags) {
    auto state = weakState.lock();
    if (!state) return;
    switch (type) {
    case eventtaptypes::keyDown:
    case eventtaptypes::keyUp:
    case eventtaptypes::flagsChanged:
        // Nothing but queuing here, so the system never has reason to disable the tap for slowness.
        mainQueue.post([weakState, type, keyCode, flags] {
            auto current = weakState.lock();
            if (!current || !current->onKeyboardEvent) return;
            // The copy keeps the function alive while it runs, because the callback may call stop,
            // which clears the stored one.
            auto callback = current->onKeyboardEvent;
            callback(type, keyCode, flags);
        });
        break;
    case eventtaptypes::tapDisabledByTimeout:
    case eventtaptypes::tapDisabledByUserInput:
        if (state->eventTap) state->eventTap->setEnabled(true);
        break;
    default:
        break;
    }
}

} // namespace kestrova

/*
 * Recognises single, double, triple, long and double-long presses of one shortcut, and also
 * handles Escape as cancel and Shift as an output-language toggle. beginShortcutPress counts the
 * press and schedules a hold check; endShortcutPress decides from the flags that check left behind
 * whether the press was short or held. Short presses either fire at once or wait in a pending work
 * item for a further press. Timers and queued tasks can outlive a cancel, so their handlers check
 * the state again before they act.
 */
#include "KestrovaHost/Shortcut/GlobalVoiceShortcutMonitor.h"

#include "KestrovaCore/Shortcut/VoiceShortcutGlobalCapturePolicy.h"
#include "KestrovaCore/Shortcut/VoiceShortcutTimingPolicy.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticsLogger.h"

namespace kestrova {

namespace {
constexpr double escapePollInterval = 0.025;
// Seconds that must pass between two reported attempts to use the shortcut while it is suspended.
constexpr double suspendedAttemptMinimumInterval = 0.35;
} // namespace

ShortcutDiagnosticSink sharedShortcutDiagnosticSink() {
    return [](ShortcutDiagnosticEvent event) { ShortcutDiagnosticsLogger::shared().log(std::move(event)); };
}

GlobalVoiceShortcutMonitor::GlobalVoiceShortcutMonitor(MainQueue& mainQueue, KeyboardPlatform platform,
                                                       ShortcutDiagnosticSink diagnosticSink, const Clock& clock)
    : mainQueue_(mainQueue), platform_(platform), diagnosticSink_(std::move(diagnosticSink)), clock_(clock),
      keyboardEventTap_(platform.eventTaps, mainQueue) {}

GlobalVoiceShortcutMonitor::~GlobalVoiceShortcutMonitor() {
    // Dropped before stop, so work still queued or arriving from the tap finds the token expired
    // and does not touch the dying object.
    alive_.reset();
    stop();
}

// Wraps work that captures this. The block holds only a weak reference to alive_, so it may stay
// in the queue after the monitor is destroyed and then does nothing. The token covers destruction
// only: after a mere stop the work still runs and has to check the state itself.
std::function<void()> GlobalVoiceShortcutMonitor::whileAlive(std::function<void()> work) {
    return [weak = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (weak.expired()) return;
        work();
    };
}

void GlobalVoiceShortcutMonitor::runInMainTask(std::function<void()> work) { mainQueue_.post(whileAlive(std::move(work))); }

// Takes two turns of the queue: the timer block only posts the real work. Once the timer block has
// run, cancelling the returned item has no effect on the posted work, which is why holdCheckFired
// and deferredShortPressFired begin with guards.
WorkItem GlobalVoiceShortcutMonitor::runInMainTaskAfter(double delay, std::function<void()> work) {
    // Like a dispatch work item whose block starts a main-thread task: cancelling the item cannot stop the task.
    return mainQueue_.postAfter(delay, whileAlive([this, work = std::move(work)] { runInMainTask(work); }));
}

void GlobalVoiceShortcutMonitor::fireTrigger(const char* event, const char* triggerKind, std::optional<bool> shouldDelayShortPress,
                                             const Callback& callback) {
    auto record = eventNamed(event);
    record.triggerKind = triggerKind;
    record.shouldDelayShortPress = shouldDelayShortPress;
    // Logged before the callback, so this record precedes those that the callback itself causes.
    logShortcutEvent(std::move(record));
    fire(callback);
}

void GlobalVoiceShortcutMonitor::fire(const Callback& callback) {
    // A callback may stop or restart the monitor, which replaces the stored function while it runs.
    if (auto copy = callback) copy();
}

// A false result does not undo the start. If the hot key or the tap is refused, the event monitors
// are still installed and the monitor counts as started until stop is called.
bool GlobalVoiceShortcutMonitor::start(VoiceShortcut shortcut, Callbacks callbacks) {
    // Has to come before the assignments below, because stop empties callbacks_ and the capture
    // flags.
    stop();
    shortcut_ = std::move(shortcut);
    callbacks_ = std::move(callbacks);
    usesRegisteredHotKey_ =
        VoiceShortcutGlobalCapturePolicy::strategy(shortcut_) == VoiceShortcutGlobalCaptureStrategy::registeredHotKey;
    allowsEventMonitorFallback_ = VoiceShortcutGlobalCapturePolicy::allowsEventMonitorFallback(shortcut_);
    usesLowLevelKeyboardTapFallback_ = VoiceShortcutGlobalCapturePolicy::usesLowLevelKeyboardTapFallback(shortcut_);
    isStarted_ = true;

    // A shortcut that needs no registered hot key counts as registered, so it cannot by itself
    // make start return false.
    const bool didRegisterHotKey = usesRegisteredHotKey_ ? registerCarbonHotKey(shortcut_) : true;
    const bool didStartKeyboardEventTap = keyboardEventTap_.start(
        [weak = std::weak_ptr<int>(alive_), this](std::uint32_t type, KeyCode keyCode, EventFlags flags) {
            if (!weak.expired()) handleKeyboardTap(type, keyCode, flags);
        });

    auto started = eventNamed("monitor_started");
    started.usesRegisteredHotKey = usesRegisteredHotKey_;
    started.allowsEventMonitorFallback = allowsEventMonitorFallback_;
    started.usesLowLevelKeyboardTapFallback = usesLowLevelKeyboardTapFallback_;
    started.didRegisterHotKey = didRegisterHotKey;
    started.didStartKeyboardEventTap = didStartKeyboardEventTap;
    logShortcutEvent(std::move(started));

    installEventMonitors();
    // Comes after the tap's start, because polling is skipped only when the tap is already
    // running.
    startEscapePolling();
    return didRegisterHotKey && didStartKeyboardEventTap;
}

// Also runs on a monitor that was never started, from start and from the destructor. It leaves the
// shortcut, the suspended state and onSuspendedShortcutAttempt alone, so a monitor suspended
// before a restart is still suspended after it.
void GlobalVoiceShortcutMonitor::stop() {
    unregisterCarbonHotKey();
    keyboardEventTap_.stop();
    escapePollingTimer_.cancel();
    escapePollingTimer_ = WorkItem{};
    removeMonitor(globalKeyMonitor_);
    removeMonitor(globalFlagsMonitor_);
    removeMonitor(globalMouseMonitor_);
    removeMonitor(localEventMonitor_);
    callbacks_ = Callbacks{};
    cancelLongPressCheck();
    cancelPendingShortPress();
    isStarted_ = false;
    usesRegisteredHotKey_ = allowsEventMonitorFallback_ = usesLowLevelKeyboardTapFallback_ = false;
    isPressed_ = isCancelPressed_ = didTriggerLongPress_ = didTriggerDoubleLongPress_ = false;
    shortPressTapCount_ = 0;
    shortcutSequenceBeganAt_.reset();
    pendingShortPressWorkItemID_ = 0;
    shiftKeysDown_.clear();
    outputLanguageToggleShiftArmed_ = true;
}

void GlobalVoiceShortcutMonitor::updateShortcut(VoiceShortcut shortcut) {
    shortcut_ = std::move(shortcut);
    cancelPendingShortPress();
    // Abandons a press in progress: a hold check still to come returns early, and the release is
    // treated as one without a press.
    isPressed_ = false;
    shortPressTapCount_ = 0;
    shortcutSequenceBeganAt_.reset();
    pendingShortPressWorkItemID_ = 0;
    shiftKeysDown_.clear();
    outputLanguageToggleShiftArmed_ = true;
    // A stopped monitor only remembers the shortcut; start works out the capture flags and
    // registers it.
    if (!isStarted_) return;
    // The old combination must stop starting dictation: the registration follows the shortcut at once.
    unregisterCarbonHotKey();
    usesRegisteredHotKey_ =
        VoiceShortcutGlobalCapturePolicy::strategy(shortcut_) == VoiceShortcutGlobalCaptureStrategy::registeredHotKey;
    allowsEventMonitorFallback_ = VoiceShortcutGlobalCapturePolicy::allowsEventMonitorFallback(shortcut_);
    usesLowLevelKeyboardTapFallback_ = VoiceShortcutGlobalCapturePolicy::usesLowLevelKeyboardTapFallback(shortcut_);
    if (usesRegisteredHotKey_) registerCarbonHotKey(shortcut_);
}

// Suspending forgets the current press without firing its ended callback, even if a hold was
// already triggered. The hot key and the tap are not touched here, so presses can still be noticed
// and reported as suspended attempts.
void GlobalVoiceShortcutMonitor::setSuspended(bool suspended) {
    isSuspended_ = suspended;
    isSuspendedShortcutAttemptPressed_ = false;
    if (suspended) {
        cancelLongPressCheck();
        cancelPendingShortPress();
        isPressed_ = didTriggerLongPress_ = didTriggerDoubleLongPress_ = false;
        shortPressTapCount_ = 0;
        shortcutSequenceBeganAt_.reset();
        pendingShortPressWorkItemID_ = 0;
        shiftKeysDown_.clear();
        outputLanguageToggleShiftArmed_ = true;
        isCancelPressed_ = false;
        escapePollingTimer_.cancel();
        escapePollingTimer_ = WorkItem{};
    } else {
        // Clears the rate limit, so an attempt made soon after the next suspension is not
        // swallowed because of one from this period.
        lastSuspendedShortcutAttemptAt_ = 0;
        startEscapePolling();
    }
}

void GlobalVoiceShortcutMonitor::cancelPendingShortPress() {
    pendingShortPressWorkItem_.cancel();
    pendingShortPressWorkItem_ = WorkItem{};
}

void GlobalVoiceShortcutMonitor::cancelLongPressCheck() {
    longPressWorkItem_.cancel();
    longPressWorkItem_ = WorkItem{};
}

void GlobalVoiceShortcutMonitor::resetSequence() {
    shortPressTapCount_ = 0;
    shortcutSequenceBeganAt_.reset();
}

// Starts a new sequence or continues a waiting one. A second press counts only if the release
// before it was deferred, since otherwise that release has already fired and ended the sequence.
// onPressBegan marks the start of a sequence and is not repeated for its second or third press.
void GlobalVoiceShortcutMonitor::beginShortcutPress() {
    const double now = mainQueue_.uptime();
    isPressed_ = true;
    didTriggerLongPress_ = didTriggerDoubleLongPress_ = false;

    // The window is measured from the first press of the sequence, not from the latest one, so a
    // third press has to fit in the same interval as the second.
    const bool continuesSequence = pendingShortPressWorkItem_.isValid() && shortcutSequenceBeganAt_
        && now - *shortcutSequenceBeganAt_ < VoiceShortcutTimingPolicy::multiClickResolutionInterval;
    if (continuesSequence) {
        cancelPendingShortPress();
        // Makes a deferred task that has already left its timer stale, as the cancel above can no
        // longer reach it.
        ++pendingShortPressWorkItemID_;
        shortPressTapCount_ = std::min<std::int64_t>(shortPressTapCount_ + 1, 3);
        if (shortPressTapCount_ == 1) fire(callbacks_.onPressBegan);
    } else {
        // A short press of the previous sequence still waiting is dropped without firing.
        cancelPendingShortPress();
        ++pendingShortPressWorkItemID_;
        shortPressTapCount_ = 1;
        shortcutSequenceBeganAt_ = now;
        // If Shift was already down when the shortcut is pressed, it must not count as a toggle;
        // it is armed again when Shift or the shortcut is released.
        outputLanguageToggleShiftArmed_ = (lastKnownModifierFlags_ & eventflags::maskShift) == 0;
        fire(callbacks_.onPressBegan);
    }

    auto begin = eventNamed("press_begin");
    begin.isSecondPressForDoubleTrigger = shortPressTapCount_ > 1;
    begin.didTriggerLongPress = false;
    logShortcutEvent(std::move(begin));

    cancelLongPressCheck();
    // A third press gets no hold check, so however long it is held, its release counts as short
    // and fires the triple trigger.
    if (shortPressTapCount_ == 2) scheduleHoldCheck(true);
    else if (shortPressTapCount_ < 2) scheduleHoldCheck(false);
}

void GlobalVoiceShortcutMonitor::scheduleHoldCheck(bool doubleHold) {
    const double delay = doubleHold ? VoiceShortcutTimingPolicy::doubleHoldFeedbackDelay : VoiceShortcutTimingPolicy::longPressThreshold;
    longPressWorkItem_ = runInMainTaskAfter(delay, [this, doubleHold] { holdCheckFired(doubleHold); });
}

void GlobalVoiceShortcutMonitor::holdCheckFired(bool doubleHold) {
    // Needed although releases cancel the timer, because the task may already be queued. The two
    // trigger flags also limit a press to one hold trigger.
    if (!isPressed_ || didTriggerLongPress_ || didTriggerDoubleLongPress_) return;
    if (doubleHold) {
        if (shortPressTapCount_ != 2) return;
        didTriggerDoubleLongPress_ = true;
        fireTrigger("double_long_press_triggered", "double_hold", std::nullopt, callbacks_.onDoubleLongPress);
    } else {
        didTriggerLongPress_ = true;
        fireTrigger("long_press_triggered", "long", std::nullopt, callbacks_.onLongPress);
    }
}

void GlobalVoiceShortcutMonitor::endShortcutPress() {
    cancelLongPressCheck();
    // The outcome is copied before the flags are cleared, since the code below needs it after the
    // reset. Without a matching press all three outcomes are false: the release is logged as
    // "none" and fires nothing.
    const bool wasPressed = isPressed_;
    const bool wasLong = wasPressed && didTriggerLongPress_;
    const bool wasDoubleLong = wasPressed && didTriggerDoubleLongPress_;
    const bool wasShort = wasPressed && !wasLong && !wasDoubleLong;
    const std::int64_t count = shortPressTapCount_;
    const std::int64_t pressCount = std::max<std::int64_t>(count, 1);

    isPressed_ = false;
    outputLanguageToggleShiftArmed_ = true;
    didTriggerLongPress_ = didTriggerDoubleLongPress_ = false;

    auto end = eventNamed("press_end");
    end.isSecondPressForDoubleTrigger = count > 1;
    end.triggerKind = wasShort ? (count < 2 ? "single" : "double_or_more")
        : wasDoubleLong        ? "double_hold_end"
        : wasLong              ? "long_end"
                               : "none";
    logShortcutEvent(std::move(end));

    if (wasShort) {
        // The tap count is deliberately left standing here, because a deferred press needs it when
        // the next one arrives.
        handleShortPressEnded(pressCount);
    } else if (wasDoubleLong) {
        // The sequence is ended before the callback runs, so the hold leaves no count behind for a
        // following press to build on.
        resetSequence();
        cancelPendingShortPress();
        ++pendingShortPressWorkItemID_;
        fireTrigger("double_long_press_ended", "double_hold_end", std::nullopt, callbacks_.onDoubleLongPressEnded);
    } else if (wasLong) {
        resetSequence();
        fireTrigger("long_press_ended", "long_end", std::nullopt, callbacks_.onLongPressEnded);
    }
}

// Three presses fire at once because nothing longer is recognised. For one or two, the caller's
// predicate decides whether to wait. If it says yes each time, the first release is deferred, a
// second press cancels that and its release is deferred again, and a third release fires the
// triple. If it says no at the first release, the single trigger fires immediately and no double
// can follow.
void GlobalVoiceShortcutMonitor::handleShortPressEnded(std::int64_t pressCount) {
    if (pressCount >= 3) {
        cancelPendingShortPress();
        resetSequence();
        ++pendingShortPressWorkItemID_;
        fireTrigger("triple_trigger_fired", "triple", std::nullopt, callbacks_.onTripleTrigger);
        return;
    }

    const auto predicate = callbacks_.shouldDelayShortPressForDoubleTrigger;
    if (predicate && predicate()) {
        auto deferred = eventNamed(pressCount == 2 ? "double_or_triple_candidate" : "single_trigger_deferred");
        deferred.triggerKind = pressCount == 2 ? "double_or_more" : "single";
        deferred.shouldDelayShortPress = true;
        logShortcutEvent(std::move(deferred));

        // The block captures this number, and a later press or deferral raises the counter, so an
        // overtaken block no longer matches.
        const std::int64_t itemID = ++pendingShortPressWorkItemID_;
        const double now = mainQueue_.uptime();
        // Only the rest of the window is waited for. With a first press at 10.0 s and its release
        // at 10.1 s, 0.1 s has already been used. A missing start counts as a sequence beginning
        // now.
        const double delay = VoiceShortcutTimingPolicy::remainingMultiClickResolutionDelay(shortcutSequenceBeganAt_.value_or(now), now);
        pendingShortPressWorkItem_ = runInMainTaskAfter(delay, [this, itemID] { deferredShortPressFired(itemID); });
        return;
    }

    if (pressCount == 2) fireTrigger("double_trigger_fired", "double", std::nullopt, callbacks_.onDoubleTrigger);
    else fireTrigger("single_trigger_fired", "single", false, callbacks_.onTrigger);
    resetSequence();
}

void GlobalVoiceShortcutMonitor::deferredShortPressFired(std::int64_t itemID) {
    // Cancelling the work item cannot stop a task it already started; the generation number stops stale ones.
    if (!pendingShortPressWorkItem_.isValid() || itemID != pendingShortPressWorkItemID_) return;
    // Emptied before the trigger fires, so the next press does not take this finished sequence for
    // a waiting one.
    pendingShortPressWorkItem_ = WorkItem{};
    // Read before resetSequence sets it to zero, or every deferred press would look like a single
    // one.
    const std::int64_t count = shortPressTapCount_;
    resetSequence();
    if (count >= 3) fireTrigger("triple_trigger_fired", "triple", std::nullopt, callbacks_.onTripleTrigger);
    else if (count == 2) fireTrigger("double_trigger_deferred_fired", "double", std::nullopt, callbacks_.onDoubleTrigger);
    else fireTrigger("single_trigger_deferred_fired", "single", true, callbacks_.onTrigger);
}

// The poll only stands in for the keyboard tap: a running tap sees every Escape press itself, and a 40 Hz timer
// would keep an idle process waking (on X11 each poll is also a round trip to the server).
void GlobalVoiceShortcutMonitor::startEscapePolling() {
    if (escapePollingTimer_.isValid() || keyboardEventTap_.isRunning()) return;
    escapePollingTimer_ = mainQueue_.scheduleRepeating(escapePollInterval, whileAlive([this] { runInMainTask([this] { pollEscapeKeyState(); }); }));
}

// Turns the sampled key state into one cancel per press. Held for a second, Escape is seen by
// about 40 polls, but only the first fires; a poll that finds the key up arms it again.
void GlobalVoiceShortcutMonitor::pollEscapeKeyState() {
    // The suspended check matters even though suspending cancels the timer: a poll may already be
    // queued, and start begins polling without looking at the suspended state.
    if (isSuspended_ || !platform_.keyState.isKeyDown(keycodes::escape)) {
        isCancelPressed_ = false;
        return;
    }
    if (isCancelPressed_) return;
    isCancelPressed_ = true;
    logShortcutEvent(eventNamed("escape_cancel_polled"));
    fire(callbacks_.onCancel);
}

// Reports a blocked attempt once per press and no more often than the minimum interval. After a
// report at 5.00 s, one at 5.20 s is dropped because 0.20 is below 0.35, while one at 5.40 s
// passes if the pressed flag has been cleared.
void GlobalVoiceShortcutMonitor::notifySuspendedShortcutAttempt() {
    const double now = mainQueue_.uptime();
    if (isSuspendedShortcutAttemptPressed_ || now - lastSuspendedShortcutAttemptAt_ < suspendedAttemptMinimumInterval) return;
    isSuspendedShortcutAttemptPressed_ = true;
    lastSuspendedShortcutAttemptAt_ = now;
    auto attempted = eventNamed("suspended_shortcut_attempted");
    attempted.matched = true;
    logShortcutEvent(std::move(attempted));
    fire(onSuspendedShortcutAttempt);
}

// Shift cannot be the toggle when it is part of the shortcut, as pressing the shortcut would then
// switch the language too. That rules out a Shift key used alone and combinations containing
// Shift.
bool GlobalVoiceShortcutMonitor::allowsOutputLanguageToggleShift() const {
    switch (shortcut_.kind()) {
    case VoiceShortcut::Kind::modifierKey:
        return VoiceShortcut::modifierFlag(shortcut_.keyCode()) != eventflags::maskShift;
    case VoiceShortcut::Kind::keyCombo:
        return !shortcut_.modifiers().contains(VoiceShortcutModifier::shift);
    default:
        return true;
    }
}

void GlobalVoiceShortcutMonitor::handleOutputLanguageToggleShift(KeyCode keyCode, EventFlags flags) {
    if (!allowsOutputLanguageToggleShift()) return;
    if ((flags & eventflags::maskShift) != 0) {
        // insert reports true only for a key not yet in the set, so repeated events for a held
        // Shift are ignored.
        const bool newlyDown = shiftKeysDown_.insert(keyCode).second;
        // With both Shift keys, the first one fires and disarms the toggle, and the second is new
        // but finds it disarmed. Disarming comes before the callback, so the state is settled when
        // that code runs.
        if (newlyDown && outputLanguageToggleShiftArmed_) {
            outputLanguageToggleShiftArmed_ = false;
            fire(callbacks_.onOutputLanguageToggle);
        }
    } else if (!shiftKeysDown_.empty()) {
        // Without the Shift bit no Shift key is down, whichever one this event names. Removing only this key would
        // keep the other one "down" after both Shift keys were held together, and the toggle would never re-arm.
        shiftKeysDown_.clear();
        outputLanguageToggleShiftArmed_ = true;
    }
}

} // namespace kestrova

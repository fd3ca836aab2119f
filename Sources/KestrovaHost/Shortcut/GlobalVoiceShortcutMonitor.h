// Turns presses and releases of the one global voice shortcut into gestures (single, double and triple press, long
// press, held second press) and reports Escape, a lone Shift tap, other typing and clicks, and presses while
// suspended. It listens on every path at once (a registered hot key for a key combination, the event monitors, the
// listen-only event tap); one physical event arriving on several paths counts once. Main thread only: every
// callback runs on the main queue. Times are seconds of the main queue's uptime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "KestrovaCore/Shortcut/VoiceShortcut.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticEvent.h"
#include "KestrovaHost/Shortcut/GlobalKeyboardEventTap.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Keyboard/KeyboardPlatform.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

// Where the monitor's shortcut-log records go; by default the shared shortcut diagnostics logger.
using ShortcutDiagnosticSink = std::function<void(ShortcutDiagnosticEvent)>;
ShortcutDiagnosticSink sharedShortcutDiagnosticSink();

class GlobalVoiceShortcutMonitor {
public:
    using Callback = std::function<void()>;

    // The twelve gesture callbacks that `start` takes; any may be empty.
    struct Callbacks {
        Callback onPressBegan;     // the first press of a new sequence went down
        Callback onTrigger;        // single press
        Callback onDoubleTrigger;  // double press
        Callback onTripleTrigger;  // triple press
        // Asked at the release of a short first or second press: true makes it wait out the multi-click window.
        std::function<bool()> shouldDelayShortPressForDoubleTrigger;
        Callback onLongPress;              // first press held 0.55 s
        Callback onLongPressEnded;
        Callback onDoubleLongPress;        // second press held 0.22 s
        Callback onDoubleLongPressEnded;
        Callback onCancel;                 // Escape went down (once per press)
        Callback onOutputLanguageToggle;   // a lone Shift press
        Callback onPotentialDraftMutation; // other typing or a click in another application
    };

    // Every platform object must outlive the monitor.
    GlobalVoiceShortcutMonitor(MainQueue& mainQueue, KeyboardPlatform platform,
                               ShortcutDiagnosticSink diagnosticSink = sharedShortcutDiagnosticSink(),
                               const Clock& clock = systemClock());
    ~GlobalVoiceShortcutMonitor();
    GlobalVoiceShortcutMonitor(const GlobalVoiceShortcutMonitor&) = delete;
    GlobalVoiceShortcutMonitor& operator=(const GlobalVoiceShortcutMonitor&) = delete;

    // Starts from `stop()`, then watches `shortcut`. True when every path asked for came up (the hot key of a
    // combination, and the event tap); the paths that did come up serve the shortcut either way.
    bool start(VoiceShortcut shortcut, Callbacks callbacks);
    // Removes every input path and the Escape poll and forgets the gesture state.
    void stop();
    // Watches a different shortcut from now on; while running, the registered hot key follows it.
    void updateShortcut(VoiceShortcut shortcut);
    // While suspended no gesture, Escape or Shift callback fires; shortcut presses only report (rate-limited)
    // suspended attempts, and typing still reports potential draft mutations.
    void setSuspended(bool suspended);

    // Assigned after `start`: the shortcut was pressed while suspended (at most once per press and per 0.35 s).
    Callback onSuspendedShortcutAttempt;

    const VoiceShortcut& shortcut() const { return shortcut_; }
    bool isSuspended() const { return isSuspended_; }

    // cmdKey 256, shiftKey 512, optionKey 2048, controlKey 4096.
    static std::uint32_t carbonModifierFlags(const VoiceShortcutModifierSet& modifiers);

private:
    // Gesture recogniser.
    void beginShortcutPress();
    void endShortcutPress();
    void handleShortPressEnded(std::int64_t pressCount);
    void scheduleHoldCheck(bool doubleHold);
    void holdCheckFired(bool doubleHold);
    void deferredShortPressFired(std::int64_t itemID);
    void notifySuspendedShortcutAttempt();
    void handleOutputLanguageToggleShift(KeyCode keyCode, EventFlags flags);
    bool allowsOutputLanguageToggleShift() const;
    void startEscapePolling();
    void pollEscapeKeyState();
    void cancelPendingShortPress();
    void cancelLongPressCheck();
    void resetSequence();

    // Input paths.
    bool registerCarbonHotKey(const VoiceShortcut& shortcut);
    void unregisterCarbonHotKey();
    void handleRegisteredHotKeyPressed();
    void handleRegisteredHotKeyReleased();
    void installEventMonitors();
    void removeMonitor(std::optional<EventMonitorToken>& slot);
    void handle(const InputEvent& event, const char* source);
    void handleKeyDown(const InputEvent& event, EventFlags normalisedFlags);
    void handleFlagsChanged(const InputEvent& event, EventFlags normalisedFlags);
    void handleKeyboardTap(std::uint32_t type, KeyCode keyCode, EventFlags flags);
    void reportPotentialDraftMutationIfTyping(InputEventType type, KeyCode keyCode, EventFlags flags);
    bool shouldLog(InputEventType type, KeyCode keyCode, EventFlags flags) const;
    bool shortcutMatches(InputEventType type, KeyCode keyCode, EventFlags flags) const;
    bool suspendedShortcutMatches(InputEventType type, KeyCode keyCode, EventFlags flags) const;
    void logKeyboardEvent(const InputEvent& event, EventFlags normalisedFlags, const char* source, const char* eventName,
                          bool matched);
    void logTapEvent(std::uint32_t type, KeyCode keyCode, EventFlags flags, const char* eventName, bool matched);
    // Fills the monitor's state and the desktop context in a later main-queue turn and hands the record on.
    void logShortcutEvent(ShortcutDiagnosticEvent fields);
    static ShortcutDiagnosticEvent eventNamed(const char* name);

    // Runs `work` only while this monitor still exists.
    std::function<void()> whileAlive(std::function<void()> work);
    void runInMainTask(std::function<void()> work);
    WorkItem runInMainTaskAfter(double delay, std::function<void()> work);
    // Writes the trigger's line, then calls its callback.
    void fireTrigger(const char* event, const char* triggerKind, std::optional<bool> shouldDelayShortPress, const Callback& callback);
    static void fire(const Callback& callback);

    MainQueue& mainQueue_;
    KeyboardPlatform platform_;
    ShortcutDiagnosticSink diagnosticSink_;
    const Clock& clock_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    std::optional<EventMonitorToken> globalKeyMonitor_;
    std::optional<EventMonitorToken> globalFlagsMonitor_;
    std::optional<EventMonitorToken> globalMouseMonitor_;
    std::optional<EventMonitorToken> localEventMonitor_;
    std::optional<HotKeyRef> carbonHotKeyRef_;
    std::optional<HotKeyHandlerRef> carbonEventHandlerRef_;
    GlobalKeyboardEventTap keyboardEventTap_;
    WorkItem escapePollingTimer_;
    VoiceShortcut shortcut_ = VoiceShortcut::rightOptionKey();
    bool isStarted_ = false;
    bool usesRegisteredHotKey_ = false;
    bool allowsEventMonitorFallback_ = false;
    bool usesLowLevelKeyboardTapFallback_ = false;
    bool isPressed_ = false;
    bool isCancelPressed_ = false;
    bool didTriggerLongPress_ = false;
    bool didTriggerDoubleLongPress_ = false;
    WorkItem longPressWorkItem_;
    WorkItem pendingShortPressWorkItem_;
    std::int64_t pendingShortPressWorkItemID_ = 0;
    std::int64_t shortPressTapCount_ = 0;
    std::optional<double> shortcutSequenceBeganAt_;
    Callbacks callbacks_;
    bool isSuspended_ = false;
    bool isSuspendedShortcutAttemptPressed_ = false;
    double lastSuspendedShortcutAttemptAt_ = 0;
    EventFlags lastKnownModifierFlags_ = 0;
    bool outputLanguageToggleShiftArmed_ = true;
    std::set<KeyCode> shiftKeysDown_;
};

} // namespace kestrova

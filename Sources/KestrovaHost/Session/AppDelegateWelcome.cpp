// The welcome window's side of the delegate: building the controller with its permission functions, offering it at
// launch until the flow was finished once, and the menu's item.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

namespace {

constexpr double welcomeOfferDelay = 0.35;
// The offer is made while the stored value is 1 or lower, so this must stay above 1 or the welcome
// would return at each launch.
constexpr std::int64_t completedSchemaVersion = 2;

} // namespace

// At most one controller is held: a second call brings the existing one forward, and a new one is
// built only after the flow was finished and the member reset.
void AppDelegate::presentWelcome() {
    if (welcomeWindowController) {
        welcomeWindowController->present();
        refreshShortcutMonitorSuspension();
        return;
    }
    // The controller's callbacks may run after the delegate is gone. Each one tests this token
    // before it touches `this`.
    std::weak_ptr<int> alive = lifetime_;
    // Held by the completion callback itself, so the finished flow can be stored without the
    // delegate.
    std::shared_ptr<UserDefaults> defaults = platform_.defaults;
    KestrovaWelcomeWindowController::Environment environment{
        windowPlatform(),
        platform_.mainQueue,
        applicationActivation_,
        [this, alive] {
            if (!alive.expired()) platform_.application.activate(true);
        },
        platform_.resourcesDirectory,
        platform_.developerWorkingDirectory,
    };
    auto controller = KestrovaWelcomeWindowController::make(
        std::move(environment), interfaceLanguage(), state_.voiceShortcut.displayTitle(interfaceLanguage()), 0,
        [this, alive] {
            // With the delegate gone there is nobody to ask, so a default snapshot is returned.
            if (alive.expired()) return KestrovaWelcomePermissionSnapshot{};
            const SystemPermissionStates states = currentPermissionStates();
            return KestrovaWelcomePermissionSnapshot{states.microphone, states.accessibility, states.inputMonitoring,
                                                     states.screenRecording};
        },
        [this, alive](KestrovaWelcomePermissionKind kind) {
            if (alive.expired()) return;
            switch (kind) {
            // Only the microphone is requested directly; the other three open their settings,
            // where the user grants them.
            case KestrovaWelcomePermissionKind::microphone: requestMicrophonePermission(); break;
            case KestrovaWelcomePermissionKind::accessibility: openAccessibilitySettings(); break;
            case KestrovaWelcomePermissionKind::inputMonitoring: openInputMonitoringSettings(); break;
            case KestrovaWelcomePermissionKind::screenRecording: openScreenRecordingSettings(); break;
            }
        },
        [this, alive](const KestrovaWelcomePermissionSnapshot&) {
            if (!alive.expired()) refreshShortcutMonitorSuspension();
        },
        [this, alive, defaults] {
            // Written before the lifetime test: a finished flow is remembered even when the
            // delegate no longer exists.
            defaults->setInteger(welcomeCompletedSchemaVersionKey, completedSchemaVersion);
            if (alive.expired()) return;
            welcomeWindowController.reset();
            refreshShortcutMonitorSuspension();
            refreshMenuState();
        },
        [this, alive](bool visible) {
            if (alive.expired()) return;
            windowPresenceCoordinator().setVisible(visible, KestrovaWindowPresenceCoordinator::WindowKind::welcome);
            refreshShortcutMonitorSuspension();
        });
    // Stored before it is presented, so a callback raised while the window opens already finds the
    // member set.
    welcomeWindowController = controller;
    controller->present();
    refreshShortcutMonitorSuspension();
}

// The conditions are tested again once the menu is shown, because the user may have finished the
// welcome or started dictating during the wait.
void AppDelegate::presentWelcomeIfNeeded() {
    if (platform_.defaults->integerForKey(welcomeCompletedSchemaVersionKey) > 1) return;
    std::weak_ptr<int> alive = lifetime_;
    (void)platform_.mainQueue.postAfter(welcomeOfferDelay, [this, alive] {
        if (alive.expired()) return;
        // The welcome's drawing runs on the main queue, which also serves the tray's registration: the menu first.
        whenStatusItemShown([this] {
            if (platform_.defaults->integerForKey(welcomeCompletedSchemaVersionKey) > 1) return;
            // A busy recogniser or a running rewrite drops the offer without another try here; it
            // comes back with the next call.
            if (recognizerState() != RealtimeTranscriptionState::idle || state_.isRewritingCurrentSession) return;
            presentWelcome();
        });
    });
}

// Ignores the stored version, so the welcome can be opened again after it was finished, though not
// during a dictation or a rewrite.
void AppDelegate::openWelcome() {
    if (recognizerState() != RealtimeTranscriptionState::idle || state_.isRewritingCurrentSession) return;
    presentWelcome();
}

} // namespace kestrova

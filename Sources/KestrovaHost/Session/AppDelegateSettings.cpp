// The settings window's side of the delegate: permission prompts and privacy panes, the re-check after a prompt,
// the suspension of the global shortcut, building the one settings controller with its closures, opening it on a
// tab, and the application the workflow tab previews.
#include <tuple>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Interface/VoicePermissionGuidance.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Session/Internal/PreferenceWrite.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

// Ties the settings window and the permission prompts to the delegate's state. The settings
// controller is built once, on demand or ahead of time, and its closures carry each change from
// the page into the session state, the stores, the caption panel and the menu; in the other
// direction, preferences are copied into the controller whenever the window opens. Permission
// requests stop the active session, show a notice and schedule one delayed re-check that restarts
// the shortcut monitor. Answers that may take time, such as accessibility trust and the crash
// destination, are cached and refreshed by callbacks, which first test a weak lifetime token.
constexpr double permissionRefreshDelay = 1.2;
constexpr double permissionStatusDuration = 1.8;

} // namespace

// Permissions.

SystemPermissionStates AppDelegate::currentPermissionStates() {
    SystemPermissionStates states;
    states.microphone = permissionService_->authorizationStatus() == MicrophoneAuthorizationStatus::authorized;
    // The last answer; every call checks again for the next one.
    refreshAccessibilityTrust();
    // No answer yet counts as not granted. Where the check answers within the call, this already
    // reads the new answer.
    states.accessibility = accessibilityTrusted_.value_or(false);
    // A missing keyboard or screen capture platform reads as not granted, and the test in front
    // keeps the null pointer from being followed.
    states.inputMonitoring = platform_.keyboard && platform_.keyboard->listenEventAccess.preflightListenEventAccess();
    states.screenRecording = platform_.screenCapture && platform_.screenCapture->preflightScreenCaptureAccess();
    return states;
}

void AppDelegate::refreshAccessibilityTrust() {
    // One check runs at a time; a caller that arrives meanwhile makes do with the last answer.
    if (accessibilityTrustCheckRunning_) return;
    accessibilityTrustCheckRunning_ = true;
    // Where the check answers within the call (no accessibility queue), the caller reads the answer itself.
    auto withinCall = std::make_shared<bool>(true);
    std::weak_ptr<int> alive = lifetime_;
    textInserter().checkAccessibilityTrust([this, alive, withinCall](bool trusted) {
        if (alive.expired()) return;
        // Cleared before the refreshes below, since they can read the permission states again and
        // so ask for a new check.
        accessibilityTrustCheckRunning_ = false;
        // The cached value is optional, so the first answer counts as a change even when it is
        // false: empty differs from false.
        const bool changed = accessibilityTrusted_ != std::optional<bool>(trusted);
        accessibilityTrusted_ = trusted;
        // An unchanged answer must stop here. The shortcut refresh below can read the states and
        // start another check, whose answer would lead back here without end.
        if (!changed || *withinCall) return;
        if (settingsWindowController) settingsWindowController->refreshState();
        if (welcomeWindowController) welcomeWindowController->refreshPermissions();
        refreshShortcutMonitorSuspension();
    });
    *withinCall = false;
}

// No completion callback is passed to the request; the scheduled refresh picks up what the user
// has decided.
void AppDelegate::openAccessibilitySettings() {
    stopActiveSessionForPermissionPrompt();
    // The trust check asks the accessibility bus, another process: it is made off the main thread.
    textInserter_->requestAccessibilityPermission(nullptr);
    captionPanel().showPermissionNotice(VoicePermissionGuidance::accessibility(*platform_.defaults, platform_.locale));
    schedulePermissionRefresh();
}

// Without a keyboard platform the request yields false, which makes the shared method open the
// privacy pane instead.
void AppDelegate::openInputMonitoringSettings() {
    requestSystemPermission(
        [this] { return platform_.keyboard && platform_.keyboard->listenEventAccess.requestListenEventAccess(); },
        SystemPermissionRequester::inputMonitoringPrivacyPaneURLs(), VoiceInterfaceStringKey::statusAllowInputMonitoring);
}

void AppDelegate::openScreenRecordingSettings() {
    requestSystemPermission([this] { return platform_.screenCapture && platform_.screenCapture->requestScreenCaptureAccess(); },
                            SystemPermissionRequester::screenRecordingPrivacyPaneURLs(),
                            VoiceInterfaceStringKey::statusAllowScreenRecording);
}

// The request runs before this method returns, so the callers' closures can use the delegate
// without a lifetime check. The session is stopped first, before a prompt can appear. A true
// answer leads straight to the status, while false opens a privacy pane from the list before it.
void AppDelegate::requestSystemPermission(const std::function<bool()>& request, const std::vector<std::string>& paneURLs,
                                          VoiceInterfaceStringKey status) {
    stopActiveSessionForPermissionPrompt();
    if (!request()) {
        SystemPermissionRequester::openFirstAvailableURL(
            paneURLs, platform_.urlOpener ? *platform_.urlOpener : *processWorkspaceURLOpener());
    }
    captionPanel().showStatus(sessionText(status), false, permissionStatusDuration, std::nullopt);
    schedulePermissionRefresh();
}

// At most one refresh is pending and each new prompt restarts the wait: prompts at 0 and 1.0 give
// a single refresh at 2.2, not two.
void AppDelegate::schedulePermissionRefresh() {
    if (state_.permissionRefreshWorkItem) state_.permissionRefreshWorkItem->cancel();
    std::weak_ptr<int> alive = lifetime_;
    state_.permissionRefreshWorkItem = platform_.mainQueue.postAfter(permissionRefreshDelay, [this, alive] {
        if (alive.expired()) return;
        // Emptied first, so a refresh scheduled later does not try to cancel an item that has
        // already run.
        state_.permissionRefreshWorkItem.reset();
        // The monitor is started before its suspension is set, because the suspension is skipped
        // while there is no monitor.
        startShortcutMonitor();
        refreshShortcutMonitorSuspension();
        refreshMenuState();
    });
}

// The shortcut rests while a new one is being recorded, or while the welcome window is visible and
// the microphone, accessibility or input monitoring permission is missing. Screen recording does
// not count: with the other three granted the shortcut works without it.
void AppDelegate::refreshShortcutMonitorSuspension() {
    const bool welcomeVisible = welcomeWindowController && welcomeWindowController->isWindowVisible();
    bool suspended = state_.isSettingsShortcutRecording;
    // The permissions are read only when they can decide the result, since each reading may start
    // another accessibility check.
    if (!suspended && welcomeVisible) {
        const SystemPermissionStates states = currentPermissionStates();
        suspended = !states.microphone || !states.accessibility || !states.inputMonitoring;
    }
    if (shortcutMonitor_) shortcutMonitor_->setSuspended(suspended);
}

KestrovaWindowPresenceCoordinator& AppDelegate::windowPresenceCoordinator() {
    if (!windowPresenceCoordinator_) {
        windowPresenceCoordinator_ = std::make_unique<KestrovaWindowPresenceCoordinator>(
            ApplicationActivationPolicy::accessory,
            KestrovaWindowPresenceCoordinator::applicationPolicySetter(platform_.application));
    }
    return *windowPresenceCoordinator_;
}

WindowPlatform& AppDelegate::windowPlatform() {
    // The simulated platform is stored in platform_ itself, so later callers get the same instance
    // and not a new one each time.
    if (!platform_.windows) platform_.windows = std::make_shared<SimulatedWindowPlatform>();
    return *platform_.windows;
}

// The settings controller.

void AppDelegate::refreshCrashReportingConfigured() {
    // Several requests made while a lookup is running share its answer.
    if (crashReportingCheckRunning_) return;
    crashReportingCheckRunning_ = true;
    std::weak_ptr<int> alive = lifetime_;
    lookUpCrashDestination([this, alive](std::optional<std::string> destination) {
        if (alive.expired()) return;
        crashReportingCheckRunning_ = false;
        const bool configured = destination.has_value();
        const bool changed = crashReportingConfigured_ != std::optional<bool>(configured);
        // Stored before the refresh, because the page's state asks for this value and would start
        // another lookup if it were still empty.
        crashReportingConfigured_ = configured;
        if (changed && settingsWindowController) settingsWindowController->refreshState();
    });
}

// The tab matters only for the call that builds the controller; later calls return the existing
// one unchanged, so a caller that wants another tab must set it itself, as openSettings does.
VoiceWebSettingsWindowController& AppDelegate::settingsController(VoiceWebSettingsWindowController::Tab selectedTab) {
    if (settingsWebController_) return *settingsWebController_;
    // A destination added since the last window was built shows in this one.
    refreshCrashReportingConfigured();
    using Controller = VoiceWebSettingsWindowController;
    std::weak_ptr<int> alive = lifetime_;
    // Wraps a handler so that it does nothing once the delegate is gone, since the controller that
    // holds these closures can be shared and may outlive it. Handlers wrapped this way return
    // nothing; the providers further down need their own check because they must give a value.
    const auto action = [this, alive](auto body) {
        return [this, alive, body](auto&&... arguments) {
            if (!alive.expired()) body(arguments...);
        };
    };
    // Handed out when the delegate is gone or when no read of the front field has finished yet.
    const VoiceRewriteContext emptyContext(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, false, VoicePersonalDictionary());

    Controller::Closures closures;
    // Where the desktop's reads wait on other applications, the front field is read off the main thread: the page
    // gets the context read last, and a read that finds another application or field asks for one more push (a
    // preview that only changed waits for the next push, so typing in the front field never drives a loop of reads).
    auto lastContext = std::make_shared<std::optional<VoiceRewriteContext>>();
    std::function<VoiceRewriteContext()> frontFieldContext = [this, alive, emptyContext, lastContext] {
        if (alive.expired()) return emptyContext;
        const std::optional<RunningApplication> target = settingsPreviewTargetApplication();
        const std::shared_ptr<SerialQueue>& queue = textInserter_->accessibilityQueue();
        // Without an accessibility queue the read is made directly and its result returned at
        // once, leaving lastContext unused.
        if (!queue) return textInserter_->rewriteContext(target, false, effectivePersonalDictionary());
        FocusedTextInserter* inserter = textInserter_.get();
        MainQueue* mainQueue = &platform_.mainQueue;
        // The target and the dictionary are copied here, on the calling thread, so the job does
        // not read the session state from the queue's thread. The result is posted back, which
        // keeps lastContext on the main queue.
        queue->async([this, alive, lastContext, inserter, mainQueue, target,
                      dictionary = effectivePersonalDictionary()] {
            auto context = std::make_shared<VoiceRewriteContext>(inserter->rewriteContext(target, false, dictionary));
            mainQueue->post([this, alive, lastContext, context] {
                if (alive.expired()) return;
                const auto inputs = [](const VoiceRewriteContext& read) {
                    return std::make_tuple(read.sourceApplicationName(), read.sourceApplicationBundleIdentifier(),
                                           read.focusedElementRole(), read.focusedElementDescription());
                };
                // The first read always counts as a change, because nothing has been stored before
                // it.
                const bool changed = !*lastContext || inputs(**lastContext) != inputs(*context);
                *lastContext = *context;
                // The new context is already stored at this point, so the state built by this
                // refresh contains it rather than the one before.
                if (changed && settingsWindowController) settingsWindowController->refreshState();
            });
        });
        return lastContext->value_or(emptyContext);
    };
    closures.workflowContextProvider = frontFieldContext;
    closures.canChangeInputSettings = [] { return true; };
    closures.onShortcutChanged = action([this](const VoiceShortcut& shortcut) {
        state_.voiceShortcut = shortcut;
        // The state above is set before the write, so the new shortcut is in force in memory
        // before it reaches the store.
        session::writePreference(*platform_.console, "the voice shortcut", [&] { shortcutStore_.save(shortcut); });
        if (shortcutMonitor_) shortcutMonitor_->updateShortcut(shortcut);
        captionPanel().reset();
        refreshMenuState();
    });
    // Nothing running is restarted: a quick command on screen text reads this state just before
    // its request, so a change made earlier than that still applies to it.
    closures.onShortcutCommandChanged = action([this](VoiceShortcutQuickCommand command) {
        state_.voiceShortcutQuickCommand = command;
        session::writePreference(*platform_.console, "the quick command",
                                 [&] { shortcutQuickCommandStore_.save(command); });
    });
    closures.onInterfaceLanguageChanged =
        action([this](VoiceInterfaceLocalePreference preference) { applyInterfaceLanguagePreference(preference); });
    closures.onOutputLanguageChanged = action([this](VoiceOutputLanguage language) {
        // The old language is kept before it is overwritten because the report below names both.
        const VoiceOutputLanguage old = state_.selectedOutputLanguage;
        state_.selectedOutputLanguage = language;
        platform_.defaults->setString("selectedOutputLanguage", std::string(rawValue(language)));
        captionPanel().reset();
        statusMenu().captureOutputLanguageChanged(old, language, "settings");
        refreshMenuState();
    });
    closures.rewriteModelStateProvider = [this, alive] {
        // A gone delegate still has to yield a valid state, so the page gets a provider name and
        // an empty second value.
        if (alive.expired()) return RewriteModelState{"deepseek", {}};
        return rewriteModelState();
    };
    closures.recentWorkflowRecognitionProvider = [this, alive]() -> std::optional<RecentWorkflowRecognition> {
        if (alive.expired()) return std::nullopt;
        return state_.recentWorkflowRecognition;
    };
    // Asking for this state also asks for the front field's context, so it can start a new read on
    // the accessibility queue.
    closures.currentAppWorkflowStateProvider =
        [this, alive, frontFieldContext]() -> std::optional<Controller::CurrentAppWorkflowState> {
        if (alive.expired()) return std::nullopt;
        return currentAppWorkflowState(settingsPreviewTargetApplication(), frontFieldContext());
    };
    closures.onRewriteModelChanged = action([this](const std::string& providerID) {
        try {
            DeepSeekCredentialStore::setActiveProvider(
                providerID, DeepSeekCredentialStore::defaultFileURL(platform_.environment),
                DeepSeekCredentialStore::defaultBundledFileURL(platform_.environment));
        } catch (const std::exception& error) {
            // When switching fails the handler stops here, so the caption panel and the menu are
            // not refreshed as though the provider had changed.
            platform_.console->writeOutputLine(std::string("[Settings] failed to switch rewrite model: ") + error.what());
            return;
        }
        captionPanel().reset();
        refreshMenuState();
    });
    closures.onRewriteStyleChanged = action([this](VoiceRewriteStyle style) {
        state_.selectedRewriteStyle = style;
        saveRewriteStyle(style);
        captionPanel().reset();
        refreshMenuState();
    });
    closures.workflowRewriteStyleProvider = [this, alive](const std::string& workflow, VoiceRewriteStyle fallback) {
        if (alive.expired()) return fallback;
        return workflowRewriteStyleStore_->style(workflow, fallback);
    };
    closures.onWorkflowRewriteStyleChanged = action([this](const std::string& workflow, VoiceRewriteStyle style) {
        workflowRewriteStyleStore_->save(style, workflow);
        captionPanel().reset();
        refreshMenuState();
    });
    closures.onCurrentAppWorkflowOverrideChanged =
        action([this](const std::optional<std::string>& workflow) { applyCurrentAppWorkflowOverride(workflow); });
    closures.onShortcutRecordingStateChanged = action([this](bool recording) {
        // The flag is set before the suspension is worked out from it. While it is true the
        // shortcut monitor is suspended, and when recording ends the same call decides afresh,
        // taking the welcome window into account.
        state_.isSettingsShortcutRecording = recording;
        refreshShortcutMonitorSuspension();
        refreshMenuState();
    });
    closures.onRequestMicrophonePermission = action([this] { requestMicrophonePermission(); });
    closures.onRequestAccessibilityPermission = action([this] { openAccessibilitySettings(); });
    closures.onRequestInputMonitoringPermission = action([this] { openInputMonitoringSettings(); });
    closures.onRequestScreenRecordingPermission = action([this] { openScreenRecordingSettings(); });
    closures.onAnonymousAnalyticsChanged = action([this](bool enabled) { statusMenu().setAnonymousAnalyticsEnabled(enabled); });
    closures.onCrashReportingChanged = action([this](bool enabled) { statusMenu().setCrashReportingEnabled(enabled); });
    closures.onVisibilityChanged = action([this](bool visible) {
        windowPresenceCoordinator().setVisible(visible, KestrovaWindowPresenceCoordinator::WindowKind::settings);
    });
    closures.onPersonalDictionaryChanged = action([this] { personalDictionary_->refresh(); });

    // The values are matched by position and several are unnamed closures of similar shape, so a
    // new entry must go exactly where the type declares it.
    Controller::Environment environment{
        windowPlatform(),
        platform_.mainQueue,
        platform_.context,
        platform_.defaults,
        platform_.environment,
        platform_.locale,
        platform_.console,
        platform_.clock,
        [] { return AudioInputDeviceStore::availableDevices(); },
        [this, alive] { return alive.expired() ? SystemPermissionStates{} : currentPermissionStates(); },
        // Every state the page is sent asks this: the answer of the last read, never a keyring call here.
        [this, alive] {
            if (alive.expired()) return false;
            // Until the first lookup has answered the page is told false; the answer then triggers
            // a refresh if it counts as a change.
            if (!crashReportingConfigured_) refreshCrashReportingConfigured();
            return crashReportingConfigured_.value_or(false);
        },
        [this, alive](const std::string& url) {
            if (!alive.expired()) (void)(platform_.urlOpener ? *platform_.urlOpener : *processWorkspaceURLOpener()).openURL(url);
        },
        [this, alive] {
            if (!alive.expired()) platform_.application.activate(true);
        },
        platform_.bundleInfo,
        platform_.resourcesDirectory,
        platform_.developerSettingsPageRoots,
        VoicePersonalDictionaryStore::defaultFileURL(platform_.environment),
        // The delegate's own knowledge store, once open. Asked before it is, the window lists the dictionary file
        // meanwhile and is refreshed when the store has opened off the main thread.
        std::make_shared<KnowledgeStoreSettingsAdapter>(
            [this, alive]() -> std::shared_ptr<VoiceQualityKnowledgeStore> {
                if (alive.expired()) return nullptr;
                // The page may ask many times while the store is opening; the flag makes sure that
                // only one opening is waited for.
                if (!knowledgeStoreOpener_->hasOpened() && !settingsAwaitsKnowledgeStore_) {
                    settingsAwaitsKnowledgeStore_ = true;
                    // The lambda captures nothing and takes its values as parameters on purpose: a
                    // coroutine copies its parameters into its frame, whereas captures live in the
                    // lambda object, which is gone when this block ends.
                    auto open = [](AppDelegate* self, std::weak_ptr<int> delegateAlive) -> Task<void> {
                        Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening = self->voiceQualityKnowledgeStore();
                        const std::shared_ptr<VoiceQualityKnowledgeStore> store = co_await std::move(opening);
                        // Tested before self is used, because the delegate can go away while the
                        // store opens.
                        if (delegateAlive.expired()) co_return;
                        // Reset even when no store came back, so a later request is not blocked by
                        // this attempt.
                        self->settingsAwaitsKnowledgeStore_ = false;
                        if (store && self->settingsWindowController) self->settingsWindowController->refreshState();
                    };
                    spawnTask(platform_.context, open(this, alive));
                }
                return openedVoiceQualityKnowledgeStore();
            },
            platform_.environment),
        std::make_shared<SampleStoreSettingsAdapter>(qualitySampleStore_),
        [this, alive] { return !alive.expired() && platform_.display && platform_.display->prefersReducedMotion(); },
    };
    // A snapshot for the first page only; later changes reach the controller through
    // copyPreferencesIntoSettings.
    Controller::InitialValues initial{selectedTab,
                                      state_.voiceShortcut,
                                      state_.voiceShortcutQuickCommand,
                                      state_.selectedInterfaceLocalePreference,
                                      state_.selectedOutputLanguage,
                                      state_.selectedRewriteStyle};
    settingsWebController_ = Controller::make(std::move(environment), initial, std::move(closures));
    // Both members refer to the same controller. The callbacks above test this one before
    // refreshing, so an answer that arrives while the controller is still being made is cached
    // without a refresh.
    settingsWindowController = settingsWebController_;
    return *settingsWebController_;
}

VoicePersonalDictionary AppDelegate::effectivePersonalDictionary() const {
    return personalDictionary_->latest();
}

// The controller keeps its own copies of the preferences, which go stale when they are changed
// elsewhere or when the window was built long before it is opened. The fields are all set first
// and a single update is scheduled after them.
void AppDelegate::copyPreferencesIntoSettings(VoiceWebSettingsWindowController& controller) {
    controller.shortcut = state_.voiceShortcut;
    controller.shortcutCommand = state_.voiceShortcutQuickCommand;
    controller.interfaceLocalePreference = state_.selectedInterfaceLocalePreference;
    controller.outputLanguage = state_.selectedOutputLanguage;
    controller.rewriteStyle = state_.selectedRewriteStyle;
    controller.setWindowTitle(sessionText(VoiceInterfaceStringKey::settingsWindowTitle));
    controller.scheduleStateUpdate(false);
}

void AppDelegate::applyInterfaceLanguagePreference(VoiceInterfaceLocalePreference preference) {
    state_.selectedInterfaceLocalePreference = preference;
    session::writePreference(*platform_.console, "the interface language",
                             [&] { VoiceInterfaceLocaleStore::save(preference, *platform_.defaults); });
    const VoiceOutputLanguage old = state_.selectedOutputLanguage;
    // The interface language is asked for only after the new preference is in place. English gives
    // English output and every other interface language gives simplified Chinese, which replaces
    // an output language chosen earlier.
    state_.selectedOutputLanguage = interfaceLanguage() == VoiceInterfaceLanguage::english
                                        ? VoiceOutputLanguage::english
                                        : VoiceOutputLanguage::simplifiedChinese;
    platform_.defaults->setString("selectedOutputLanguage", std::string(rawValue(state_.selectedOutputLanguage)));
    captionPanel().reset();
    captionPanel().setSessionOutputLanguage(state_.selectedOutputLanguage);
    statusMenu().captureOutputLanguageChanged(old, state_.selectedOutputLanguage, "interface_locale");
    refreshMenuState();
    // Updates a window that already exists; a language change alone does not build one.
    if (settingsWebController_) copyPreferencesIntoSettings(*settingsWebController_);
}

// Opening the window.

void AppDelegate::openSettings(VoiceWebSettingsWindowController::Tab tab) {
    // The first opening loads the web engine; without it there is no settings window to show.
    if (const std::optional<std::string> reason = windowPlatform().prepareWebViews()) {
        // A returned reason means that web views cannot be used. Leaving here keeps the controller
        // from being built and the previewed application from being changed.
        platform_.console->writeErrorLine("kestrova: the settings window cannot be shown: " + *reason);
        reportFeatureNotAvailable("settings window");
        return;
    }
    // Read before the window is shown, because afterwards the frontmost application may be this
    // one.
    const std::optional<RunningApplication> front = insertionDesktop_->workspace.frontmostApplication();
    // If this application is in front, or none is, the earlier choice is kept. Two missing
    // identifiers compare as equal, so an application without one is taken for this one when the
    // bundle has none either.
    if (front && front->bundleIdentifier != ownBundleIdentifier()) settingsPreviewApplication = front;
    VoiceWebSettingsWindowController& controller = settingsController(tab);
    copyPreferencesIntoSettings(controller);
    // Set explicitly because an existing controller ignores the tab passed to settingsController.
    controller.selectedTab = tab;
    controller.scheduleStateUpdate(false);
    controller.showWindow();
}

void AppDelegate::openSettingsMenu() { openSettings(VoiceWebSettingsWindowController::Tab::input); }

void AppDelegate::openPersonalDictionary() { openSettings(VoiceWebSettingsWindowController::Tab::dictionary); }

void AppDelegate::prewarmSettingsWindow() {
    std::weak_ptr<int> alive = lifetime_;
    // Built once the menu is in the tray: the window's module and page would hold up the tray's registration.
    whenStatusItemShown([this, alive] {
        // Posted rather than run inside the callback, so the building happens in a later turn of
        // the main queue. If the window has been opened by then, the call just returns the
        // existing controller.
        platform_.mainQueue.post([this, alive] {
            if (!alive.expired()) (void)settingsController(VoiceWebSettingsWindowController::Tab::input);
        });
    });
}

std::optional<std::string> AppDelegate::ownBundleIdentifier() const {
    const auto found = platform_.bundleInfo.find("CFBundleIdentifier");
    // A missing entry and one that is not a string are treated alike, as having no identifier.
    if (found == platform_.bundleInfo.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The session's target comes first, then the application remembered when settings were opened,
// then whatever is in front now. This application itself is turned away in the last case, so the
// preview does not describe its own window.
std::optional<RunningApplication> AppDelegate::settingsPreviewTargetApplication() const {
    if (state_.targetApplicationForCurrentSession) return state_.targetApplicationForCurrentSession;
    if (settingsPreviewApplication) return settingsPreviewApplication;
    std::optional<RunningApplication> front = insertionDesktop_->workspace.frontmostApplication();
    if (front && front->bundleIdentifier == ownBundleIdentifier()) return std::nullopt;
    return front;
}

VoiceWebSettingsWindowController::CurrentAppWorkflowState
AppDelegate::currentAppWorkflowState(const std::optional<RunningApplication>& application,
                                     const VoiceRewriteContext& context) {
    // The workflow is resolved from the context alone; the application argument serves only as a
    // fallback for the display name.
    const VoiceAppWorkflowResolution resolution = appWorkflowAssignmentStore_->resolve(
        context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
        context.focusedElementDescription(), context.focusedTextPreview());
    VoiceWebSettingsWindowController::CurrentAppWorkflowState result;
    // The name comes from the context, then from the application, then from a translated
    // placeholder: with neither a context name nor a localized application name, the page shows
    // the text for an unknown app.
    result.appName = context.sourceApplicationName().value_or(
        application && application->localizedName ? *application->localizedName
                                                   : sessionText(VoiceInterfaceStringKey::unknownApp));
    result.workflowIdentifier = resolution.workflow.identifier;
    result.workflowTitle = resolution.workflow.title;
    result.source = resolution.source;
    result.confidence = resolution.confidence;
    result.manualOverrideWorkflowIdentifier =
        appWorkflowAssignmentStore_->manualOverrideIdentifier(context.sourceApplicationBundleIdentifier());
    // Overrides are stored under the bundle identifier, so a missing or empty one means that the
    // choice cannot be kept.
    result.canPersist = context.sourceApplicationBundleIdentifier().has_value() &&
                        !context.sourceApplicationBundleIdentifier()->empty();
    return result;
}

// A workflow identifier saves an override for the previewed application, and an empty optional
// removes it, which returns the application to automatic resolution.
void AppDelegate::applyCurrentAppWorkflowOverride(const std::optional<std::string>& workflowIdentifier) {
    const std::optional<RunningApplication> application = settingsPreviewTargetApplication();
    if (!application || !application->bundleIdentifier || application->bundleIdentifier->empty()) {
        // Nothing can be stored without an identifier; the refresh sends the page the actual state
        // again in place of the choice just made there.
        if (settingsWebController_) settingsWebController_->refreshState();
        return;
    }
    if (workflowIdentifier) {
        appWorkflowAssignmentStore_->saveManualOverride(*workflowIdentifier, *application->bundleIdentifier,
                                                        application->localizedName);
    } else {
        appWorkflowAssignmentStore_->clearManualOverride(*application->bundleIdentifier);
    }
    captionPanel().reset();
    refreshMenuState();
    // Runs after the store has changed, so the state sent to the page is resolved with the new
    // override.
    if (settingsWebController_) settingsWebController_->refreshState();
}

} // namespace kestrova

// The application delegate: the composition root that builds every long-lived service once, owns them with the
// user's preferences and the one session's state, and runs launch, re-open and quit. Each concern is a class of
// its own that the delegate owns and calls: the status menu, the background schedules, session analytics with
// the route log, the updater. Main thread only; the platform delivers launch and re-open here.
#pragma once

#include <exception>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Rewriting/VoiceWorkflowRewriteStyleStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommandStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutTriggerPolicy.h"
#include "KestrovaHost/Audio/MicrophonePermissionService.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStoring.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionRequesting.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"
#include "KestrovaHost/DeveloperCommands/OverlayAutomationHost.h"
#include "KestrovaHost/Insertion/AccessibilityActivator.h"
#include "KestrovaHost/Insertion/FocusedTextInserter.h"
#include "KestrovaHost/Session/SessionRecords.h"
#include "KestrovaHost/Learning/VoiceDictionaryAutoLearningMonitor.h"
#include "KestrovaHost/Learning/VoiceDictionaryLearningService.h"
#include "KestrovaHost/Shortcut/GlobalVoiceShortcutMonitor.h"
#include "KestrovaHost/DeveloperCommands/OverlayAutomationRunner.h"
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"
#include "KestrovaHost/Session/BackgroundSchedules.h"
#include "KestrovaHost/Session/FeatureNotAvailable.h"
#include "KestrovaHost/Session/FinalRewriteRequest.h"
#include "KestrovaHost/Session/FinalTextDiagnostics.h"
#include "KestrovaHost/Session/KestrovaStatusMenu.h"
#include "KestrovaHost/Session/KestrovaUpdater.h"
#include "KestrovaHost/Session/PersonalDictionaryInEffect.h"
#include "KestrovaHost/Session/RealtimeTranscriptionControlling.h"
#include "KestrovaHost/Session/RewriteModelState.h"
#include "KestrovaHost/Session/SessionOverlayControlling.h"
#include "KestrovaHost/ScreenContext/MouseContextCaptureService.h"
#include "KestrovaHost/ScreenContext/OCRRegionDragController.h"
#include "KestrovaHost/ScreenContext/OCRRegionOverlayController.h"
#include "KestrovaHost/ScreenContext/ScreenReplyContextCaptureService.h"
#include "KestrovaCore/DeveloperCommands/OverlayAutomationPlan.h"
#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"
#include "KestrovaHost/SettingsWindow/SettingsWindowControlling.h"
#include "KestrovaHost/Welcome/KestrovaWelcomeWindowController.h"
#include "KestrovaHost/Learning/VoiceQualityKnowledgeStoreOpener.h"
#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"
#include "KestrovaHost/Session/VoiceSessionAnalytics.h"
#include "KestrovaHost/Session/VoiceSessionBackgroundWork.h"
#include "KestrovaHost/Session/VoiceSessionState.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticsLogger.h"
#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Application/SoftwareUpdate.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/CrashReporting/CrashReporter.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/KeyboardPlatform.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "KestrovaPlatform/Workspace/InsertionDesktop.h"
#include "KestrovaPlatform/Network/HTTPClient.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/Runtime/TaskSleeper.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"

namespace kestrova {

class AppDelegate final : public OverlayAutomationHost {
public:
    using ASRSessionRequesterFactory =
        std::function<std::shared_ptr<KestrovaASRSessionRequesting>(std::shared_ptr<KestrovaControlPlaneTokenProvider>)>;

    // Everything the delegate takes from the platform; main.cpp passes the real and simulated pieces, tests their
    // own. A facility whose platform piece is missing (no keyboard, display or web engine) says it is not available.
    struct Platform {
        MainQueue& mainQueue;
        boost::asio::io_context& context;
        TaskSleeper& sleeper;
        const Clock& clock;
        ApplicationObject& application;
        StatusBar& statusBar;
        AlertPresenter& alerts;
        UtilityPanelPresenter& panels;
        const DesktopContext& desktop;
        const SystemLocale& locale;
        ShortcutDiagnosticsLogger& shortcutLogger;
        Environment environment;
        std::shared_ptr<UserDefaults> defaults;
        // The installed info dictionary; an empty object when there is none.
        nlohmann::json bundleInfo = nlohmann::json::object();
        // Where bundle images (the status-bar icon) are looked up.
        std::filesystem::path resourcesDirectory;
        std::shared_ptr<HTTPClient> session;
        std::shared_ptr<SecretStore> secrets;
        std::shared_ptr<CrashReporter> crashReporter;
        std::shared_ptr<SoftwareUpdateFacility> updateFacility;
        std::shared_ptr<ConsoleSink> console;
        // None: the analytics queue's default file.
        std::optional<std::filesystem::path> analyticsQueueFile;
        // The screens the overlay is drawn on; with none (and no overlay given) a stand-in overlay is used.
        std::shared_ptr<DisplayPlatform> display;
        // None: the overlay facade over `display`.
        std::shared_ptr<SessionOverlayControlling> captionPanel;
        // None: the cloud realtime recogniser with the default audio capture.
        std::function<std::shared_ptr<RealtimeTranscriptionControlling>()> makeTranscriptionService;
        // None: the provider files are not readable yet, so the settings page gets the fallback.
        RewriteProviderOptionsSource availableProviderOptions;
        // None: KestrovaASRSessionClient over the token provider and the session.
        ASRSessionRequesterFactory makeASRSessionRequester;
        // None: KestrovaASRSessionCredentialStore over the secrets.
        std::shared_ptr<KestrovaASRSessionCredentialStoring> asrCredentialStore;
        std::shared_ptr<MicrophoneAuthorization> microphoneAuthorization;
        std::shared_ptr<WorkspaceURLOpener> urlOpener;
        // The whole overlay interface (tests); none: the facade over `display`, or over `captionPanel`.
        std::shared_ptr<VoiceCaptionPanelControlling> overlayPanel;
        // The keyboard the global shortcut listens on; none: the shortcut says it is not available.
        std::optional<KeyboardPlatform> keyboard;
        // The desktop whose focused fields text insertion reads and writes, and whose front application a
        // dictation targets; none: an empty simulated desktop of the delegate's own (no application to write to).
        std::optional<InsertionDesktop> insertionDesktop;
        // None: the chat-completion client over `session`, the AI gateway and the provider files.
        std::shared_ptr<DeepSeekFinalRewriteService> finalRewriteService;
        // Where insertion steps are logged (tests: their own file); none: the process-wide continuous-rewrite log.
        ContinuousRewriteDiagnosticsLogger* continuousRewriteLogger = nullptr;
        // Screen Recording access and still images of the screen; none: no access, so screen captures fail.
        std::shared_ptr<ScreenCapturePlatform> screenCapture;
        // None: Tesseract, loaded on the first recognition.
        std::shared_ptr<TextRecognizer> textRecognizer;
        // The settings and welcome windows; none: simulated windows of the delegate's own (nothing on screen).
        std::shared_ptr<WindowPlatform> windows;
        // Developer builds: where a development build of the settings page may lie (SettingsWeb/dist/index.html
        // under each), after the resources folder.
        std::vector<std::filesystem::path> developerSettingsPageRoots;
        // Developer builds: the working directory, where welcome pictures are also looked for.
        std::optional<std::filesystem::path> developerWorkingDirectory;
    };

    static constexpr const char* welcomeCompletedSchemaVersionKey = "Kestrova.Welcome.completedSchemaVersion";

    static constexpr const char* statusBarIconResource = "KestrovaStatusBar.png";

    explicit AppDelegate(Platform platform);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch and re-open.
    void applicationDidFinishLaunching();
    void startLaunchServices();
    // Runs `shown` once the status item is in the tray (at once when there is no item): the windows' launch work
    // waits for it, since the main queue also serves the tray's registration.
    void whenStatusItemShown(std::function<void()> shown);
    void startOverlayAutomationIfNeeded();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // Preferences.
    VoiceOutputLanguage loadOutputLanguage() const;
    VoiceRewriteStyle loadRewriteStyle() const;
    void saveRewriteStyle(VoiceRewriteStyle style);
    RewriteModelState rewriteModelState() const;

    // Quitting: cancels the long-running tasks and ends the application.
    void quit() override;
    void refreshMenuState() override;
    // Between overlay automation scenarios: cancels the session's tasks and recogniser session and clears the
    // per-session fields; preferences, the target application, draft generations and services stay.
    void resetCurrentSessionState() override;
    VoiceOutputLanguage selectedOutputLanguage() const override { return state_.selectedOutputLanguage; }
    VoiceInterfaceLanguage interfaceLanguage() const override;

    // ---- Gesture routing (the shortcut monitor's callbacks).
    void startShortcutMonitor();
    void handleShortcutTriggered();
    void handleShortcutDoubleTriggered();
    void handleShortcutTripleTriggered();
    void handleShortcutLongPressed();
    void handleShortcutLongPressEnded();
    void handleShortcutDoubleLongPressed();
    void handleShortcutDoubleLongPressEnded();
    void cancelCurrentSessionFromEscape();
    void handlePotentialDraftMutation();

    // ---- Dictation start.
    void beginTranscription();
    Task<void> beginTranscriptionAfterSelectionCapture();
    // `onStartFailed` (optional) runs first when the start throws, in place of the dictation's quality milestone;
    // the start-failure status follows unless `reportsStartFailure` is false.
    void startTranscriptionInBackground(const std::optional<std::string>& sessionID,
                                        const VoicePersonalDictionary& personalDictionary,
                                        const std::optional<VoiceRewriteContext>& rewriteContext,
                                        std::function<void()> onStartFailed = {}, bool reportsStartFailure = true);

    // ---- Recogniser event hub.
    void handleTranscriptionEvent(const VoiceRealtimeEvent& event);
    std::optional<std::string> currentOverlayDiagnosticInteractionMode(const std::optional<std::string>& fallback) const;
    void restoreCaptureOverlayAfterASRReconnect();

    // ---- Stop, failures, reconnect and retry.
    void stopTranscription();
    void handleASRTransportFailure(VoiceRealtimeTransportFailure failure);
    void retryASRConnection(VoiceRealtimeTransportFailure failure);
    void handleTranscriptionFailure(const std::string& message);
    std::optional<FailedTranscriptionRetry> failedTranscriptionRetrySnapshot();
    void retryFailedTranscription();
    // The insertion failure status with a Retry action that runs the dictation's end again from its transcript;
    // false (nothing shown) when there is no transcript to retry.
    bool offerInsertionRetry(const std::string& transcript, const VoiceRewriteContext& context,
                             const std::optional<RunningApplication>& target);
    void captureCrashTranscriptionFailure(const std::string& message);
    void captureVoiceSessionMetric(bool success, const std::string& reason);

    // ---- Session draft tracking.
    bool isFocusedDraftTrusted(const FocusedDraftSnapshot& draft, const std::optional<RunningApplication>& application);
    // The recorded draft while the checks against the target's facts read `now` (`focusedTargetFacts`) pass; clears
    // the record when one fails.
    std::optional<std::string> accumulatedSessionDraft(const std::optional<RunningApplication>& application,
                                                       WallTime referenceDate, const FocusedTargetFacts& now);
    // What the trusted-draft record's checks need of the target, awaited off the main thread: its title and signature
    // where the record keeps them, and whether its field is empty when `withEmptiness`. Nothing is read without a
    // record of this target.
    Task<FocusedTargetFacts> focusedTargetFacts(std::optional<RunningApplication> application, bool withEmptiness);
    void suppressDraftMutationInvalidation(double seconds);
    void clearAccumulatedSessionDraft(const std::string& reason, const std::optional<RunningApplication>& application);

    // ---- Final text and speculative rewrite adoption.
    bool isEligibleForSpeculativeRewrite() const;
    bool shouldDeferDirectInputInsertionUntilSessionEnded() const;
    void setupSpeculativeRewriteManagerIfEligible();
    void insertFinalTextIfNeeded(const VoiceRealtimeEvent& event);
    Task<std::optional<std::string>> tryAdoptSpeculativeRewriteResult(std::string finalText);

    // ---- Final rewrite, insertion mode and the selected-text command.
    // A fresh read of the focused field, awaited off the main thread (a frozen target holds up only this task); it
    // sets the inserter's latest draft read method.
    Task<std::optional<FocusedDraftSnapshot>> freshFocusedDraft(std::optional<RunningApplication> application);
    // The focused field's text as the learning monitor watches it ("" for an empty field, none when no field was
    // found), awaited off the main thread the same way.
    Task<std::optional<std::string>> focusedTextPreviewOffMainThread(std::optional<RunningApplication> application);
    // The contextual flows' reads of the target, awaited off the main thread the same way: its rewrite context, and
    // the rewrite context with the focused input's frame in one go.
    Task<VoiceRewriteContext> rewriteContextOffMainThread(std::optional<RunningApplication> application,
                                                          bool selectedTextMode,
                                                          VoicePersonalDictionary personalDictionary);
    Task<std::pair<VoiceRewriteContext, std::optional<AXRect>>> rewriteContextAndInputFrameOffMainThread(
        std::optional<RunningApplication> application, VoicePersonalDictionary personalDictionary);
    Task<VoiceContinuousRewriteInsertionMode> resolvedInsertionMode(VoiceContinuousRewriteInsertionMode preferred,
                                                                    std::string originalASRText,
                                                                    std::optional<std::string> expectedFocusedDraft,
                                                                    std::optional<RunningApplication> application);
    VoiceRewriteStyle rewriteStyle(const VoiceRewriteContext& context);

    // ---- Final insertion.
    void insertRewrittenText(const std::string& text, const std::string& originalASRText,
                             const std::optional<PostInsertionLanguageSwapSeed>& seed,
                             const VoiceRewriteContext& rewriteContext,
                             const std::optional<RunningApplication>& application,
                             VoiceContinuousRewriteInsertionMode insertionMode, bool logContinuousRewriteDiagnostics,
                             bool observeDictionaryLearning, bool preservePostInsertionLanguageSwapState);
    // A write that returned but never reached its target (its keys were withheld, or the target never fetched the
    // paste): logged as a failure and, unless another dictation started since, shown with Retry.
    void insertionDidNotLand(const std::string& text, const std::string& originalASRText,
                             const VoiceRewriteContext& rewriteContext,
                             const std::optional<RunningApplication>& application,
                             VoiceContinuousRewriteInsertionMode insertionMode,
                             std::optional<FocusedTextAccessMethod> draftReadMethod,
                             bool logContinuousRewriteDiagnostics, bool sameSession);
    void rememberTrustedFocusedDraft(const std::string& text, const std::optional<RunningApplication>& application);
    // Against the target's facts read `now` (`focusedTargetFacts`).
    bool isPostInsertionFocusedTargetStable(const std::optional<RunningApplication>& application,
                                            const FocusedTargetFacts& now) const;
    static std::string normalizedDraftForInsertionComparison(std::string_view text);
    void schedulePostInsertionReadbackDiagnostic(std::string insertedText, std::string originalASRText,
                                                 std::optional<RunningApplication> application,
                                                 VoiceContinuousRewriteInsertionMode insertionMode,
                                                 std::optional<FocusedTextAccessMethod> draftReadMethod,
                                                 std::optional<FocusedTextAccessMethod> actualInsertionMethod);

    // ---- Language swap after an insertion, and the Shift toggle.
    void rememberPostInsertionLanguageSwapCandidate(const std::string& text, const PostInsertionLanguageSwapSeed& seed,
                                                    const VoiceRewriteContext& rewriteContext,
                                                    const std::optional<RunningApplication>& application,
                                                    VoiceContinuousRewriteInsertionMode insertionMode);
    void prewarmPostInsertionLanguageSwapIfNeeded(const std::string& requestID, VoiceOutputLanguage targetLanguage);
    void consumePendingOutputLanguageToggleIfNeeded();
    Task<PostInsertionLanguageSwapValidationResult> validatedPostInsertionLanguageSwapTarget(
        PostInsertionLanguageSwapState candidate, WallTime requestedAt);
    Task<std::string> resolvedPostInsertionLanguageSwapText(std::string requestID, VoiceOutputLanguage targetLanguage);
    bool isEligibleForSessionOutputLanguageToggle() const;
    void handleOutputLanguageToggleDuringVoiceInput();
    void handlePostInsertionOutputLanguageToggleIfPossible(WallTime requestedAt);

    // ---- What the session asks of the contextual actions, learning and settings, in their least form.
    void beginQuickShortcutCommand();
    void beginScreenReply();
    void beginHeldContextQuestion();
    void handleHeldContextQuestionTranscriptionEvent(const VoiceRealtimeEvent& event);
    void resolveHeldContextQuestionAfterRelease(const std::string& voiceInstruction);
    void finishHeldContextQuestionWithoutAction(const std::string& message);
    void handleScreenReplyInstructionEvent(const VoiceRealtimeEvent& event);
    void generateScreenReply(const std::string& voiceInstruction);
    void finishScreenReplyInstructionSession();
    void generateMouseContextAnswer(const ScreenReplyCapturedContext& capturedContext,
                                    const std::string& voiceInstruction);
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect);
    // Ends a failed contextual question: the session is cleared and abandoned, and one error status says why.
    void finishContextQuestionWithError(const std::exception_ptr& error);
    // The status key of a failed contextual question, by the error and the session's flow (none: no flow).
    static VoiceInterfaceStringKey contextQuestionErrorKey(const std::exception_ptr& error,
                                                           std::optional<ContextCaptureInteractionMode> mode);
    // An error numbered as a timed-out URL exchange (whatever its kind), or whose description says "timed out".
    static bool isContextAnswerTimeout(const std::exception_ptr& error);
    void generatePlainContextQuestionAnswer(const std::string& voiceInstruction);
    void failHeldContextQuestionPermissionGate(bool requestScreenRecording);
    void finishHeldContextQuestionResolution(const std::optional<SelectedTextContext>& selectedTextContext,
                                             const std::optional<ScreenReplyCapturedContext>& capturedContext,
                                             const std::string& voiceInstruction,
                                             const std::exception_ptr& captureError,
                                             const VoicePersonalDictionary& personalDictionary,
                                             const std::optional<VoiceRewriteContext>& targetRewriteContext);
    void generateQuickShortcutOCRTranslation(const ScreenReplyCapturedContext& capturedContext);
    // Ends the quick command on recognised text with an error status named after the command in force.
    void finishQuickShortcutOCRWithError(const std::exception_ptr& error);
    // Ends a screen reply with one error status (the capture's own words where it has them).
    void finishScreenReplyWithError(const std::exception_ptr& error);

    // What the held question's context-capture task carries from the release.
    struct HeldQuestionCapture {
        std::optional<ScreenRect> region;
        std::optional<RunningApplication> application;
        std::optional<std::int64_t> highlightWindowNumber;
        std::string captureID;
        std::string instruction;
        VoicePersonalDictionary dictionary;
    };
    void startQuickShortcutCommandRewrite(const std::string& sourceText, const std::string& originalText,
                                          const std::optional<RunningApplication>& application,
                                          const VoiceRewriteContext& rewriteContext,
                                          const std::optional<ScreenRect>& anchorRect);
    Task<VoicePersonalDictionary> effectiveDictionaryForVoiceSession(VoiceRewriteContext context);
    void recordQualitySessionMilestone(const std::string& milestone, const std::map<std::string, std::string>& metadata,
                                       bool completed);
    void scheduleWorkflowLearningIfNeeded(const VoiceRewriteContext& context);
    void requestMicrophonePermission();
    void stopActiveSessionForPermissionPrompt();

    // ---- Permissions and the settings window.
    // The four permissions now, read without prompting.
    SystemPermissionStates currentPermissionStates();
    void openAccessibilitySettings();
    void openInputMonitoringSettings();
    void openScreenRecordingSettings();
    // One re-check 1.2 s after the last prompt: the shortcut monitor again, its suspension and the menu.
    void schedulePermissionRefresh();
    // Suspended while a shortcut is being recorded, or while the welcome window is visible and the microphone,
    // Accessibility or Input Monitoring is missing.
    void refreshShortcutMonitorSuspension();
    KestrovaWindowPresenceCoordinator& windowPresenceCoordinator();
    WindowPlatform& windowPlatform();
    // The one settings controller, built on first use with `selectedTab`.
    VoiceWebSettingsWindowController& settingsController(VoiceWebSettingsWindowController::Tab selectedTab);
    void openSettings(VoiceWebSettingsWindowController::Tab tab);
    void openSettingsMenu();
    void openPersonalDictionary();
    void prewarmSettingsWindow();
    std::optional<RunningApplication> settingsPreviewTargetApplication() const;
    VoiceWebSettingsWindowController::CurrentAppWorkflowState
    currentAppWorkflowState(const std::optional<RunningApplication>& application, const VoiceRewriteContext& context);
    void applyCurrentAppWorkflowOverride(const std::optional<std::string>& workflowIdentifier);
    // The application in front when the settings window was last opened (another application than this one).
    std::optional<RunningApplication> settingsPreviewApplication;

    // ---- The welcome window.
    // Builds the welcome controller when there is none, and presents it.
    void presentWelcome();
    // Offers the welcome window 0.35 s after launch, once the status item is in the tray, until the flow has been
    // finished once.
    void presentWelcomeIfNeeded();
    // The menu's item: the flow again, unless a dictation runs.
    void openWelcome();
    // The desktop posts here when the application becomes active.
    ApplicationActivationNotifier& applicationActivation() { return *applicationActivation_; }

    // The services of other issues in their minimal form.
    void prepareVoiceQualityKnowledgeStoreIfEnabled();
    // "[Kestrova Quality] <label>: <error type>" on standard error; never the error's message.
    void reportQualityInfrastructureError(const std::string& label, const std::exception& error);
    // The same line for tasks that outlive the delegate.
    static void writeQualityInfrastructureError(ConsoleSink& console, const std::string& label,
                                                const std::exception& error);
    // Plays the plan on the overlay; it ends when the plan has been played (with autoQuit, after quit()).
    Task<void> runOverlayAutomation(OverlayAutomationPlan plan);

    // The lazily built services.
    // The one knowledge store of the process, opened on first use (off the main thread) and shared with the settings
    // window; null when opening failed, which is reported once ("knowledge_store_init") and never retried.
    Task<std::shared_ptr<VoiceQualityKnowledgeStore>> voiceQualityKnowledgeStore();
    // The store once opened; null before (without opening it) and after a failed opening.
    std::shared_ptr<VoiceQualityKnowledgeStore> openedVoiceQualityKnowledgeStore() const;
    const std::shared_ptr<VoiceQualityKnowledgeStoreOpener>& knowledgeStoreOpener() const { return knowledgeStoreOpener_; }
    // Waits until the knowledge store's opening and the work handed so far to it and to the quality sample store
    // have run. The delegate's teardown does so before anything goes: that work must not outlive it.
    void waitUntilQualityStoreWorkHasRun() const;
    // Where the personal dictionary file is read: at launch, for a dictation without the knowledge store, after
    // the settings page changed it.
    const std::shared_ptr<SerialQueue>& personalDictionaryQueue() const { return personalDictionaryQueue_; }
    // The personal dictionary with the default terms as last read on that queue, for steps on the main thread that
    // cannot wait for a read.
    VoicePersonalDictionary effectivePersonalDictionary() const;
    // Where the shell's reads of the secret store run (the keyring may wait for a password prompt): the crash-report
    // destination for launch, the consent switch and the settings page.
    const std::shared_ptr<SerialQueue>& settingsSecretsQueue() const { return settingsSecretsQueue_; }
    // Where launch stores the preferences it seeds: a first launch's write of the defaults file waits on the disk.
    const std::shared_ptr<SerialQueue>& preferencesQueue() const { return preferencesQueue_; }
    // How long the shell waits for the crash-report destination: longer than a keyring prompt is given, so an
    // answered prompt still counts; a store that never answers ends here (as if no destination were configured).
    static constexpr double crashDestinationDeadlineSeconds = 35.0;
    const std::optional<std::string>& statusBarIcon();
    std::shared_ptr<KestrovaASRSessionCredentialCoordinator> asrCredentialCoordinator();
    std::shared_ptr<RealtimeTranscriptionControlling> transcriptionService();

    VoiceSessionState& state() { return state_; }
    VoiceSessionAnalytics& analytics() { return *analytics_; }
    BackgroundSchedules& schedules() { return *schedules_; }
    KestrovaStatusMenu& statusMenu() { return *statusMenu_; }
    KestrovaUpdater& updater() { return *updater_; }
    SessionOverlayControlling& sessionOverlay() { return *captionPanel_; }
    // The whole overlay interface; only when the delegate built the overlay itself or was given a facade over one.
    bool hasCaptionPanel() const { return overlayPanel_ != nullptr; }
    VoiceCaptionPanelControlling& captionPanel() override { return *overlayPanel_; }
    const std::shared_ptr<KestrovaControlPlaneTokenProvider>& controlPlaneTokenProvider() const {
        return controlPlaneTokenProvider_;
    }
    const std::shared_ptr<KestrovaControlPlaneTokenProvider>& aiGatewayTokenProvider() const {
        return aiGatewayTokenProvider_;
    }
    // The chat-completion client of every rewrite: provider racing on, the AI gateway on its own token provider.
    const std::shared_ptr<DeepSeekFinalRewriteService>& finalRewriteService() const { return finalRewriteService_; }
    FocusedTextInserter& textInserter() { return *textInserter_; }
    AccessibilityActivator& accessibilityActivator() { return *accessibilityActivator_; }
    // None until the shortcut monitor was started with a keyboard.
    GlobalVoiceShortcutMonitor* shortcutMonitor() { return shortcutMonitor_.get(); }
    // Built on first use.
    VoiceDictionaryAutoLearningMonitor& dictionaryLearningMonitor();
    MicrophonePermissionService& permissionService() { return *permissionService_; }
    // The front application of the insertion desktop.
    std::optional<RunningApplication> frontmostApplication() const;
    OCRRegionDragController& ocrRegionDragController() { return ocrRegionDragController_; }
    OCRRegionOverlayController& ocrRegionOverlay() { return ocrRegionOverlay_; }
    ScreenReplyContextCaptureService& screenReplyContextCaptureService() { return *screenReplyContextCaptureService_; }
    MouseContextCaptureService& mouseContextCaptureService() { return *mouseContextCaptureService_; }
    // The one sample store, shared with the settings window.
    VoiceQualitySampleStore& qualitySampleStore() { return *qualitySampleStore_; }
    const std::shared_ptr<VoiceQualitySampleStore>& sharedQualitySampleStore() const { return qualitySampleStore_; }

    // ---- Learning and quality hooks.
    void recordQualityLearningCandidate(const VoiceDictionaryCorrectionCandidate& candidate,
                                        VoiceLearningCommitSignal commitSignal);
    void recordQualityEditObservation(const VoiceQualityEditObservation& observation);
    void showDictionaryLearningStarted() {}
    void showDictionaryLearningFinished(const std::optional<VoiceDictionaryLearningResult>& result);
    void showAutomaticallyLearnedTerm(const std::string& term);
    void undoAutomaticallyLearnedTerm(const std::string& term);
    // The six upserts run on the store's queue; the first failure is thrown.
    Task<void> seedCuratedTechnicalHotwordsIfNeeded(std::shared_ptr<VoiceQualityKnowledgeStore> store);
    void prepareLocalQualitySampleStore();
    VoiceWorkflowRewriteStyleStore& workflowRewriteStyleStore() { return *workflowRewriteStyleStore_; }
    VoiceAppWorkflowAssignmentStore& appWorkflowAssignmentStore() { return *appWorkflowAssignmentStore_; }

    std::shared_ptr<SettingsWindowControlling> settingsWindowController;
    std::shared_ptr<WelcomeWindowControlling> welcomeWindowController;

private:
    // Each area of the session keeps its private helpers in its own block below.
    // ---- private: routing
    // The interface text of `key` in the language the interface preference resolves to.
    std::string sessionText(VoiceInterfaceStringKey key) const;
    // The recogniser's state, read once.
    RealtimeTranscriptionState recognizerState();
    // Nothing of a session runs: the recogniser is idle and no start, capture or rewrite is under way.
    bool isSessionIdleForGestures();
    // A gesture's route-log line and, when the step has a feature name, its "feature.completed" event.
    void logGestureRoute(const std::string& event, const std::string& triggerKind,
                         const std::optional<std::string>& routeAction = std::nullopt);
    // A session step's route-log line (no trigger kind or action, the interaction mode, the error message).
    void recordSessionRoute(const std::string& event, const std::string& errorMessage);
    void routeMultiPressGesture(VoiceShortcutTriggerKind kind, const std::string& triggerKind,
                                const std::string& receivedEvent, const std::string& busyEvent,
                                const std::string& routedEvent);
    // Marks the session cancelled, clears its fields and cancels its tasks, the recogniser and the region drag.
    // Runs `start` unless `cancelled` is already set, and abandons what it started when it was set meanwhile.
    static void runCancellableTranscriptionStart(RealtimeTranscriptionControlling& service,
                                                 const std::atomic<bool>& cancelled, const std::function<void()>& start);
    void abandonCurrentSession();
    void offerASRReconnect(VoiceRealtimeTransportFailure failure);
    void finishASRReconnectAttempt(VoiceRealtimeTransportFailure failure, const std::string& errorMessage);
    void logContextQuestionEarlyFinishIgnored(double elapsedSeconds);
    // Writes what the loggers and the analytics queue hold before the process ends.
    void flushQueuedRecords();
    // Runs the blocking reconnect off the main thread.

    // ---- private: start
    // A route record of the session: the shortcut route, then "feature.completed" when the route has a feature.
    void logSessionRoute(const std::string& event, const std::optional<std::string>& routeAction,
                         const std::optional<std::string>& interactionMode,
                         const std::optional<std::string>& errorMessage = std::nullopt);
    // The interaction mode of the event hub's route records: the session's mode, else "voice_input".
    std::string sessionRouteInteractionMode() const;
    VoiceSessionBackgroundWork& sessionBackgroundWork();
    // Applies the focused-field snapshot of the start to the session (draft, trust, context).
    // `targetNow`: the target's facts for the accumulated draft, read after the snapshot.
    void applyTranscriptionSessionSnapshot(const TranscriptionSessionAXSnapshot& snapshot,
                                           const FocusedTargetFacts& targetNow);

    std::unique_ptr<VoiceSessionBackgroundWork> sessionBackgroundWork_;
    std::shared_ptr<VoiceQualityKnowledgeStoreOpener> knowledgeStoreOpener_;
    // A curated seed's upserts are on the store's queue.
    bool curatedSeedInFlight_ = false;
    // The settings window asked for the store before it was open and is refreshed once it is.
    bool settingsAwaitsKnowledgeStore_ = false;
    // Reads the personal dictionary file when the knowledge store gives no dictionary.
    std::shared_ptr<SerialQueue> personalDictionaryQueue_;
    std::unique_ptr<PersonalDictionaryInEffect> personalDictionary_;
    // Whether a crash-report destination is configured, as last read on `settingsSecretsQueue_`; unknown until the
    // first read has answered. The settings page shows "not available" meanwhile and is refreshed by the answer.
    std::optional<bool> crashReportingConfigured_;
    bool crashReportingCheckRunning_ = false;
    // Whether this process may use the accessibility interface, as last checked off the main thread (the check asks
    // the accessibility bus, which answers behind the reads of a target that may be frozen); unknown until the first
    // check has answered, which counts as not trusted. An answer that changes it refreshes what shows it.
    std::optional<bool> accessibilityTrusted_;
    bool accessibilityTrustCheckRunning_ = false;
    void refreshAccessibilityTrust();
    std::shared_ptr<SerialQueue> settingsSecretsQueue_;
    std::shared_ptr<SerialQueue> preferencesQueue_ = std::make_shared<SerialQueue>("Kestrova.Preferences");
    void refreshCrashReportingConfigured();
    // Reads the crash-report destination on `settingsSecretsQueue_` and answers on the main queue, once: with what
    // was found, or none after crashDestinationDeadlineSeconds (one console line; a late answer is dropped).
    void lookUpCrashDestination(std::function<void(std::optional<std::string>)> answer);
    // Launch: starts crash reporting once the destination is known, when the user consented.
    void startCrashReportingIfConsented();

    // ---- private: final
    // The one task of a session's final text: the selected-text command when the request carries selected text,
    // otherwise the dictation rewrite. Each step after an await first checks that the delegate still exists.
    Task<void> finalRewriteTask(std::weak_ptr<int> alive, FinalRewriteRequest request);
    Task<void> dictationRewrite(std::weak_ptr<int> alive, FinalRewriteRequest request);
    Task<void> selectedTextCommand(std::weak_ptr<int> alive, FinalRewriteRequest request);
    // The focused field as the insertion decides on it: the session start's read while nothing can have changed the
    // field since (no input of the user's, no write of ours), else a fresh read (`freshFocusedDraft`).
    Task<std::optional<FocusedDraftSnapshot>> focusedFieldForInsertion(std::optional<RunningApplication> application);
    // The insertion mode against a read of the focused field already made (`snapshot`, none: unreadable); with an
    // unreadable draft it awaits the trusted-draft checks' facts of the target.
    Task<VoiceContinuousRewriteInsertionMode> insertionModeForField(VoiceContinuousRewriteInsertionMode preferred,
                                                                    std::string originalASRText,
                                                                    std::optional<std::string> expectedFocusedDraft,
                                                                    std::optional<RunningApplication> application,
                                                                    std::optional<FocusedDraftSnapshot> snapshot);
    // A context for a session that has none: the target application and the effective dictionary.
    VoiceRewriteContext standaloneRewriteContext(bool selectedTextMode) const;
    session::FocusedDraftFacts focusedDraftFacts() const;
    void logContinuousRewriteDecision(const std::string& finalText, VoiceContinuousRewriteInsertionMode mode);
    void logContinuousRewriteSimpleEvent(const std::string& event, const std::string& reason,
                                         const std::optional<RunningApplication>& application);
    void recordAIOperation(const FinalRewriteRequest& request, const std::string& operation, bool success,
                           bool fallbackUsed, WallTime startedAt);
    bool plaintextDiagnosticsAllowed() const;

    // ---- private: insertion
    // Bundle, process and mutation generation of the record against the application (none: no application).
    bool trustedDraftRecordMatches(const TrustedFocusedDraftRecord& record,
                                   const std::optional<RunningApplication>& application) const;
    ContinuousRewriteDiagnosticsLogger& continuousRewriteDiagnostics() const;
    bool isPlaintextDiagnosticsEnabled() const;
    // Builds the session's quality sample and hands it to the sample store in a task of its own.
    void recordLocalQualitySample(const std::string& sessionID, std::optional<WallTime> startedAt,
                                  std::optional<WallTime> rewriteStartedAt, std::optional<int> asrLatencyMs,
                                  const std::string& originalASRText, const std::string& rewrittenText,
                                  VoiceOutputLanguage outputLanguage, const VoiceRewriteContext& context);

    // ---- private: swap
    // What a swap task carries from its start: the candidate as it was, the effective request time, the requested
    // target and the output language chosen before the swap.
    struct PostInsertionLanguageSwapRequest {
        PostInsertionLanguageSwapState candidate;
        WallTime requestedAt;
        std::string requestID;
        VoiceOutputLanguage requestedTarget = VoiceOutputLanguage::english;
        VoiceOutputLanguage languageBeforeSwap = VoiceOutputLanguage::simplifiedChinese;
    };
    // The live candidate when it still has this request identifier, else null.
    PostInsertionLanguageSwapState* livePostInsertionLanguageSwapCandidate(const std::string& requestID);
    void cancelPostInsertionLanguageSwapPrefetch();
    // Ends the candidate: clears it, cancels the prefetch and forgets a queued toggle.
    void clearPostInsertionLanguageSwapCandidate();
    bool isBusyForOutputLanguageToggle();
    // The tasks take the delegate's lifetime token when they are made: their bodies may first run after it is gone.
    Task<void> runPostInsertionLanguageSwapPrefetch(std::weak_ptr<int> alive,
                                                    std::shared_ptr<PostInsertionLanguageSwapTranslation> translation,
                                                    std::string requestID, VoiceOutputLanguage targetLanguage,
                                                    std::string sourceText, VoiceRewriteContext context,
                                                    std::string sourceGeneration,
                                                    std::optional<RunningApplication> application);
    // The swap task: its steps, then the busy marks released if the stored handle is still its own.
    Task<void> runPostInsertionLanguageSwap(std::weak_ptr<int> alive, PostInsertionLanguageSwapRequest request,
                                            std::shared_ptr<std::optional<TaskHandle>> ownHandle);
    Task<void> postInsertionLanguageSwapSteps(std::weak_ptr<int> alive, PostInsertionLanguageSwapRequest request,
                                              std::shared_ptr<std::optional<TaskHandle>> ownHandle);
    struct PostInsertionLanguageSwapWrite {
        // None: the write was cancelled.
        std::optional<FocusedDraftWriteVerification> verification;
        std::string writtenText;
    };
    // Writes the swapped text by the write scope and reads it back. A write that throws (other than a
    // cancellation) or a segment that can no longer be found answers mismatched.
    Task<PostInsertionLanguageSwapWrite> writePostInsertionLanguageSwap(std::string swappedText,
                                                                        PostInsertionLanguageSwapWriteScope scope,
                                                                        std::optional<RunningApplication> application);
    // Calls the post-insertion toggle from a main-thread task of its own.
    void handOverOutputLanguageToggle(WallTime requestedAt);
    void logLanguageSwapDiagnostic(const std::string& event, const std::string& reason,
                                   const std::optional<RunningApplication>& application);
    std::string interfaceText(VoiceInterfaceStringKey key) const;

    // ---- private: settings
    void requestSystemPermission(const std::function<bool()>& request, const std::vector<std::string>& paneURLs,
                                 VoiceInterfaceStringKey status);
    void copyPreferencesIntoSettings(VoiceWebSettingsWindowController& controller);
    void applyInterfaceLanguagePreference(VoiceInterfaceLocalePreference preference);
    std::optional<std::string> ownBundleIdentifier() const;
    std::unique_ptr<KestrovaWindowPresenceCoordinator> windowPresenceCoordinator_;
    std::shared_ptr<ApplicationActivationNotifier> applicationActivation_ = std::make_shared<ApplicationActivationNotifier>();
    std::shared_ptr<VoiceWebSettingsWindowController> settingsWebController_;

    // What the last session read, captured, inserted or failed, cleared as any session begins.
    void clearCurrentSessionContext();

    // ---- private: contextual
    Task<void> beginQuickShortcutCommandAfterSelectionCapture(ScreenRect triggerAnchor);
    Task<void> quickShortcutCommandTask(std::weak_ptr<int> alive, std::string sourceText, std::string originalText,
                                        VoiceRewriteContext context, WallTime startedAt,
                                        std::optional<ScreenRect> anchor);
    Task<void> plainContextQuestionTask(std::weak_ptr<int> alive, std::string captureID,
                                        std::optional<RunningApplication> application, std::string instruction,
                                        VoiceOutputLanguage outputLanguage, VoiceRewriteStyle style,
                                        VoiceRewriteContext context, std::optional<ScreenRect> anchor);
    Task<void> heldQuestionCaptureTask(std::weak_ptr<int> alive, HeldQuestionCapture capture);
    // The context of a contextual request when the session holds none: the target's name and bundle, the
    // effective dictionary, nothing of the focused field.
    VoiceRewriteContext contextualFallbackRewriteContext() const;
    std::optional<std::string> currentInteractionModeText() const;
    Task<void> quickShortcutOCRTask(std::weak_ptr<int> alive, ScreenReplyCapturedContext capture,
                                    VoiceRewriteContext context, WallTime startedAt, std::optional<ScreenRect> anchor);
    void startScreenReplyInstructionCapture(const VoicePersonalDictionary& personalDictionary,
                                            const VoiceRewriteContext& rewriteContext);
    Task<void> screenReplyCaptureTask(std::weak_ptr<int> alive, std::optional<RunningApplication> target,
                                      VoicePersonalDictionary dictionary,
                                      std::shared_ptr<std::optional<TaskHandle>> ownHandle);
    // What a screen reply's generation keeps from the moment it starts.
    struct ScreenReplyGeneration {
        ScreenReplyCapturedContext capture;
        std::string instruction;
        VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
        VoiceRewriteContext context;
        VoiceRewriteStyle style = VoiceRewriteStyle::standard;
        std::optional<RunningApplication> target;
        WallTime startedAt;
    };
    Task<void> screenReplyGenerationTask(std::weak_ptr<int> alive, ScreenReplyGeneration generation);
    void insertScreenReply(const std::string& reply, const ScreenReplyGeneration& generation);
    // What an answer about recognised screen text keeps from the moment it starts.
    struct ScreenTextAnswer {
        ScreenReplyCapturedContext capture;
        std::string instruction;
        std::optional<ScreenRect> anchor;
        VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
        VoiceRewriteContext context;
        VoiceRewriteStyle style = VoiceRewriteStyle::standard;
        std::string feature;
        WallTime startedAt;
    };
    Task<void> screenTextAnswerTask(std::weak_ptr<int> alive, ScreenTextAnswer answer);
    bool hasScreenRecordingAccess() const;
    // The system's Screen Recording request; true when access is granted now.
    bool requestScreenRecordingAccess();
    void openScreenRecordingPrivacyPane();

    // ---- private: shell
    void reportFeatureNotAvailable(const std::string& feature);
    // Hands a sample change's outcome to the settings window's summary.
    void refreshQualitySampleSummary();
    Task<void> recordRemoteLearningDecisionInQualitySample(std::string sessionID,
                                                           VoiceDictionaryCorrectionCandidate candidate,
                                                           VoiceLearningReview review,
                                                           VoiceQualityKnowledgeState outcomeState);
    KestrovaCrashReporter::StateProvider crashStateProvider();

    Platform platform_;
    // Counts the trusted-draft records made, so facts read for one never join a later one.
    std::uint64_t trustedDraftRecordsMade_ = 0;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    VoiceSessionState state_;
    std::unique_ptr<MicrophonePermissionService> permissionService_;
    std::unique_ptr<KestrovaUpdater> updater_;
    std::shared_ptr<KestrovaControlPlaneTokenProvider> controlPlaneTokenProvider_;
    std::shared_ptr<KestrovaControlPlaneTokenProvider> aiGatewayTokenProvider_;
    std::shared_ptr<DeepSeekFinalRewriteService> finalRewriteService_;
    std::shared_ptr<KestrovaASRSessionRequesting> asrSessionRequester_;
    std::shared_ptr<KestrovaASRSessionCredentialCoordinator> asrCredentialCoordinator_;
    std::shared_ptr<RealtimeTranscriptionControlling> transcriptionService_;
    std::shared_ptr<SessionOverlayControlling> captionPanel_;
    std::shared_ptr<VoiceCaptionPanelControlling> overlayPanel_;
    std::shared_ptr<OverlayAutomationRunner> overlayAutomationRunner_;
    std::unique_ptr<SimulatedDesktop> ownDesktop_;
    std::optional<InsertionDesktop> insertionDesktop_;
    std::unique_ptr<AccessibilityActivator> accessibilityActivator_;
    std::unique_ptr<FocusedTextInserter> textInserter_;
    std::unique_ptr<GlobalVoiceShortcutMonitor> shortcutMonitor_;
    std::unique_ptr<VoiceDictionaryAutoLearningMonitor> dictionaryLearningMonitor_;
    // The judge of the knowledge-store path.
    std::shared_ptr<VoiceDictionaryLearningService> qualityLearningReviewService_;
    OCRRegionOverlayController ocrRegionOverlay_;
    OCRRegionDragController ocrRegionDragController_;
    std::unique_ptr<ScreenReplyContextCaptureService> screenReplyContextCaptureService_;
    std::unique_ptr<MouseContextCaptureService> mouseContextCaptureService_;
    std::shared_ptr<VoiceQualitySampleStore> qualitySampleStore_;
    VoiceShortcutStore shortcutStore_;
    std::shared_ptr<VoiceWorkflowRewriteStyleStore> workflowRewriteStyleStore_;
    std::shared_ptr<VoiceAppWorkflowAssignmentStore> appWorkflowAssignmentStore_;
    bool installedWorkflowResolver_ = false;
    VoiceShortcutQuickCommandStore shortcutQuickCommandStore_;
    std::unique_ptr<VoiceSessionAnalytics> analytics_;
    std::unique_ptr<BackgroundSchedules> schedules_;
    std::unique_ptr<KestrovaStatusMenu> statusMenu_;
    bool didBuildStatusBarIcon_ = false;
    std::optional<std::string> statusBarIcon_;
};

} // namespace kestrova

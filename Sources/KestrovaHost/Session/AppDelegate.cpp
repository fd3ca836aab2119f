/*
 * Assembles the services of a voice-input application that lives in the status bar, and takes them
 * through launch, session reset and quitting. The constructor wires them from the supplied
 * Platform, using process-wide or built-in implementations where a field is empty; the recogniser
 * and its credential coordinator wait until first asked for. Launch then loads the preferences
 * into state_, the session record that the menu, analytics and session code share, before it
 * starts the monitor, windows and schedules. Callbacks that may come late hold a weak pointer to
 * lifetime_ and do nothing once it has expired. Quitting cancels work and flushes records before
 * terminating, while the destructor waits for queued store work and then releases services in
 * dependency order.
 */
#include "KestrovaHost/Session/AppDelegate.h"

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"

#include <fstream>
#include <typeinfo>

#include <boost/asio/redirect_error.hpp>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaPlatform/TextRecognition/TesseractTextRecognizer.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"
#include "KestrovaHost/Session/CaptionPanelSessionOverlay.h"
#include "KestrovaHost/Session/Internal/ErrorTypeName.h"
#include "KestrovaHost/Session/Internal/PreferenceWrite.h"
#include "KestrovaHost/Session/CloudRealtimeTranscription.h"
#include "KestrovaHost/Session/SessionOverlayPanel.h"
#include "KestrovaHost/Session/UnavailableSessionOverlay.h"
#include "KestrovaHost/Session/VoiceShellPreferences.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticsLogger.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaPlatform/Audio/AudioPlatform.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

// A PNG file begins with these eight bytes; anything else does not load as an image.
bool isLoadablePNG(const std::filesystem::path& file) {
    // A file that is absent, unreadable or shorter than eight bytes fails the read and counts as
    // not loadable. Only the signature is compared, so a PNG damaged further on still passes.
    std::ifstream stream(file, std::ios::binary);
    char signature[8] = {};
    if (!stream.read(signature, sizeof signature)) return false;
    static constexpr unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (std::size_t index = 0; index < sizeof signature; ++index) {
        // The cast matters where char is signed: the byte 0x89 would then be read as -119 and
        // never equal 137, and every real PNG would be refused.
        if (static_cast<unsigned char>(signature[index]) != png[index]) return false;
    }
    return true;
}

// Loads the configuration anew on each call and returns a separate provider, so the control plane
// and the AI gateway share the secret store but not a provider object.
std::shared_ptr<KestrovaControlPlaneTokenProvider> makeTokenProvider(const AppDelegate::Platform& platform) {
    return std::make_shared<KestrovaControlPlaneTokenProvider>(
        KestrovaControlPlaneConfiguration::load(platform.environment, platform.bundleInfo), platform.secrets);
}

} // namespace

// The parameter is moved from at once, so everything after that reads platform_. Members are
// initialised in the order the class declares them, whatever the order written here: platform_ has
// to be declared before its users, and aiGatewayTokenProvider_ before finalRewriteService_, whose
// default gateway client takes it.
AppDelegate::AppDelegate(Platform platform)
    : platform_(std::move(platform)),
      permissionService_(std::make_unique<MicrophonePermissionService>(
          platform_.microphoneAuthorization ? platform_.microphoneAuthorization : processMicrophoneAuthorization(),
          platform_.urlOpener ? platform_.urlOpener : processWorkspaceURLOpener())),
      updater_(std::make_unique<KestrovaUpdater>(
          platform_.environment,
          KestrovaUpdater::Platform{platform_.application, platform_.panels, platform_.alerts,
                                    platform_.updateFacility ? platform_.updateFacility
                                                             : platformSoftwareUpdateFacility(),
                                    platform_.defaults, [info = platform_.bundleInfo] { return info; }})),
      controlPlaneTokenProvider_(makeTokenProvider(platform_)),
      // The AI gateway gets a provider of its own, built the same way.
      aiGatewayTokenProvider_(makeTokenProvider(platform_)),
      finalRewriteService_(platform_.finalRewriteService
                               ? platform_.finalRewriteService
                               : std::make_shared<DeepSeekFinalRewriteService>(
                                     platform_.session, true,
                                     std::make_shared<KestrovaAIGatewayClient>(aiGatewayTokenProvider_),
                                     DeepSeekFinalRewriteService::defaultConfigurationLoader())),
      ocrRegionOverlay_(platform_.display, &platform_.mainQueue),
      ocrRegionDragController_(platform_.display),
      shortcutStore_(platform_.defaults, "voiceShortcut", "voiceShortcutMigratedFromFunctionDefault"),
      workflowRewriteStyleStore_(
          std::make_shared<VoiceWorkflowRewriteStyleStore>(platform_.defaults, "workflowRewriteStyles")),
      appWorkflowAssignmentStore_(std::make_shared<VoiceAppWorkflowAssignmentStore>(
          platform_.defaults, "appWorkflowManualOverrides", "appWorkflowLearnedAssignments", platform_.clock)),
      shortcutQuickCommandStore_(platform_.defaults, "voiceShortcutQuickCommand") {
    // Stand-ins may outlive the delegate (a store a settings task still holds): they report only while it lives.
    const FeatureNotAvailableReporter report = [this, alive = std::weak_ptr<int>(lifetime_)](const std::string& feature) {
        // The report ends in analytics_, which is created further down in this constructor, so
        // nothing may call the reporter until construction has finished.
        if (!alive.expired()) reportFeatureNotAvailable(feature);
    };
    {
        // Both capture services are built from this one description and therefore use the same
        // text recogniser.
        ScreenContextCapturePlatform capture;
        capture.screenCapture = platform_.screenCapture;
        capture.textRecognizer =
            platform_.textRecognizer ? platform_.textRecognizer : std::make_shared<TesseractTextRecognizer>();
        capture.display = platform_.display;
        capture.defaults = platform_.defaults;
        capture.environment = platform_.environment;
        capture.clock = &platform_.clock;
        screenReplyContextCaptureService_ = std::make_unique<ScreenReplyContextCaptureService>(capture);
        mouseContextCaptureService_ = std::make_unique<MouseContextCaptureService>(capture);
    }
    // Picks the overlay in a fixed order: a supplied full panel, a supplied caption panel, a real
    // controller when there is a display, and last an overlay that reports itself unavailable.
    // Each branch sets captionPanel_. overlayPanel_ can still be empty after the second and the
    // last, which is why the adapter follows.
    if (platform_.overlayPanel) {
        overlayPanel_ = platform_.overlayPanel;
        captionPanel_ = std::make_shared<CaptionPanelSessionOverlay>(overlayPanel_);
    } else if (platform_.captionPanel) {
        captionPanel_ = platform_.captionPanel;
        // A caption panel that already wraps a full panel gives that panel up here, so session and
        // shell drive the same object. For other overlays the cast yields null and overlayPanel_
        // stays empty for the adapter.
        if (const auto facade = std::dynamic_pointer_cast<CaptionPanelSessionOverlay>(captionPanel_)) {
            overlayPanel_ = facade->panel();
        }
    } else if (platform_.display) {
        VoiceOverlayHostServices services;
        services.mainQueue = &platform_.mainQueue;
        services.display = platform_.display;
        services.clock = &platform_.clock;
        overlayPanel_ = std::make_shared<VoiceCaptionPanelController>(*platform_.defaults, platform_.environment,
                                                                      std::move(services), platform_.console);
        captionPanel_ = std::make_shared<CaptionPanelSessionOverlay>(overlayPanel_);
    } else {
        captionPanel_ = std::make_shared<UnavailableSessionOverlay>(report, platform_.console);
    }
    // The session talks to the whole overlay interface; a shell overlay without one is seen through an adapter.
    if (!overlayPanel_) overlayPanel_ = std::make_shared<SessionOverlayPanel>(captionPanel_);
    // Without a supplied desktop the delegate owns a simulated one. It is kept in a member, not a
    // local, so that it lasts beyond this block along with the interfaces taken from it.
    if (platform_.insertionDesktop) {
        insertionDesktop_.emplace(*platform_.insertionDesktop);
    } else {
        ownDesktop_ = std::make_unique<SimulatedDesktop>(platform_.mainQueue);
        insertionDesktop_.emplace(ownDesktop_->interfaces());
    }
    // Must exist before the text inserter, which is handed a reference to it in the next
    // statement.
    accessibilityActivator_ = std::make_unique<AccessibilityActivator>(
        insertionDesktop_->accessibility, insertionDesktop_->workspace, platform_.clock);
    // The fields are filled by position, so this list has to follow the declaration order of
    // FocusedTextInserterPlatform. The last one is a queue only for desktops whose accessibility
    // calls wait on other applications; the rest get null.
    textInserter_ = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
        insertionDesktop_->accessibility, insertionDesktop_->pasteboard, insertionDesktop_->keyEventPoster,
        insertionDesktop_->workspace, insertionDesktop_->selectedTextRetriever,
        platform_.urlOpener ? *platform_.urlOpener : *processWorkspaceURLOpener(), platform_.mainQueue,
        *accessibilityActivator_, insertionDesktop_->mouseLocation, platform_.clock,
        platform_.continuousRewriteLogger,
        insertionDesktop_->accessibilityWaitsOnApplications ? std::make_shared<SerialQueue>("Kestrova.Accessibility")
                                                           : nullptr});
    // The error callback holds the console and not the delegate, so an opening that fails late can
    // still be reported. That is also why it calls the function that takes the console as an
    // argument.
    knowledgeStoreOpener_ = std::make_shared<VoiceQualityKnowledgeStoreOpener>(
        VoiceQualityKnowledgeStore::defaultDatabaseURL(platform_.environment), platform_.environment,
        [console = platform_.console](const std::exception& error) {
            writeQualityInfrastructureError(*console, "knowledge_store_init", error);
        });
    // The loader below captures a copy of the environment and nothing of the delegate, so a load
    // on this queue never reaches into delegate state.
    personalDictionaryQueue_ = std::make_shared<SerialQueue>("Kestrova.PersonalDictionaryFile");
    personalDictionary_ = std::make_unique<PersonalDictionaryInEffect>(
        personalDictionaryQueue_, [environment = platform_.environment] {
            // The user's manual terms with the default terms, without automatic terms and corrections.
            return VoicePersonalDictionaryStore::loadEffectiveDictionary(
                VoicePersonalDictionaryStore::defaultFileURL(environment), false, environment);
        });
    // Reads of the secret store for the crash destination go through this queue, so a store that
    // is slow to answer holds up the queue and not the main thread.
    settingsSecretsQueue_ = std::make_shared<SerialQueue>("Kestrova.SettingsSecrets");
    // The privacy setting and the encryption key are passed as functions, so they are looked up
    // when the store asks and not fixed at construction. They hold the preferences and secrets
    // themselves, not the delegate, because queued store work may still need them.
    qualitySampleStore_ = std::make_shared<VoiceQualitySampleStore>(
        VoiceQualitySampleStore::defaultFileURL(platform_.environment), VoiceQualitySampleStore::defaultRetentionInterval,
        VoiceQualitySampleStore::defaultMaximumSampleCount, VoiceQualitySampleStore::defaultMaximumEncryptedBytes,
        VoiceQualitySampleStore::defaultMaximumCharactersPerSample,
        [defaults = platform_.defaults, environment = platform_.environment] {
            return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling, *defaults,
                                                          environment);
        },
        [secrets = platform_.secrets] { return VoiceQualitySampleKeyStore::loadOrCreateKey(*secrets); },
        [secrets = platform_.secrets] { VoiceQualitySampleKeyStore::replaceKey(*secrets); });
    qualityLearningReviewService_ = std::make_shared<VoiceDictionaryLearningService>(
        platform_.session, VoiceDictionaryLearningService::defaultConfigurationLoader(platform_.environment),
        VoicePersonalDictionaryStore::defaultFileURL(platform_.environment));

    // The upload callback uses schedules_, which the next statement creates, so analytics must not
    // ask for an upload before the constructor is done.
    analytics_ = std::make_unique<VoiceSessionAnalytics>(
        state_, VoiceSessionAnalytics::Dependencies{
                    platform_.defaults, platform_.environment, platform_.bundleInfo, platform_.analyticsQueueFile,
                    platform_.clock, platform_.mainQueue, platform_.desktop, platform_.shortcutLogger, platform_.locale,
                    // The recogniser is read only once built: the menu refresh at launch builds it.
                    [this] { return transcriptionService_ ? transcriptionService_->state()
                                                          : RealtimeTranscriptionState::idle; },
                    [this] { schedules_->scheduleAnalyticsUpload(); }});
    // The credential source is a function so that building the schedules does not build the
    // credential coordinator; that happens when the source is first asked for.
    schedules_ = std::make_unique<BackgroundSchedules>(BackgroundSchedules::Dependencies{
        platform_.context, platform_.sleeper, platform_.clock, controlPlaneTokenProvider_,
        [this] {
            // Has to come first: the call also creates asrSessionRequester_, which the return
            // statement dereferences.
            std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator = asrCredentialCoordinator();
            return BackgroundSchedules::CredentialSource{
                coordinator, asrSessionRequester_->controlPlaneConfiguration().has_value()};
        },
        platform_.defaults, platform_.analyticsQueueFile, platform_.session, platform_.console});
    // Comes last because it takes the updater, the caption panel and analytics by dereferencing
    // their pointers. Unlike the analytics callback above, its state callback goes through
    // transcriptionService() and so builds the recogniser if there is none yet.
    statusMenu_ = std::make_unique<KestrovaStatusMenu>(KestrovaStatusMenu::Dependencies{
        state_, platform_.statusBar, platform_.defaults, platform_.locale,
        [this] { return transcriptionService()->state(); }, *updater_, *captionPanel_, *analytics_,
        [this] { return statusBarIcon(); }, [this] { openSettingsMenu(); }, [this] { openWelcome(); },
        [this] { quit(); }, platform_.analyticsQueueFile,
        [this](std::function<void(std::optional<std::string>)> answer) { lookUpCrashDestination(std::move(answer)); },
        platform_.crashReporter, platform_.console});
}

AppDelegate::~AppDelegate() {
    // The delegate gives up its token before the waits below, so that callbacks arriving meanwhile
    // find it expired and leave the half-dismantled object alone.
    lifetime_.reset();
    // Launch work (the opening, the migration, the curated seed, the samples' compaction) may still be queued when a
    // quit arrives. Its tasks die with the main loop, and the store work can then be the last owner of its store,
    // which nobody waits for: it would run on into the process's exit and use static data already destroyed there.
    waitUntilQualityStoreWorkHasRun();
    // The preferences launch seeded are stored before the process can end.
    preferencesQueue_->waitUntilIdle();
    // Waits for a field snapshot in progress, which reads through the inserter.
    sessionBackgroundWork_.reset();
    // A read-back still waiting would otherwise keep its wait (and itself) alive on the main queue.
    if (state_.postInsertionReadbackTask) state_.postInsertionReadbackTask->cancel();
    // The provider is process-wide. Only a delegate that installed one during launch removes it,
    // so destroying a delegate that never launched leaves the current provider in place.
    if (installedWorkflowResolver_) VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({});
    // The schedules' tasks end at their next step; the menu must go before the services it calls.
    statusMenu_.reset();
    schedules_.reset();
}

// Blocks the calling thread until the three queues are idle, one after the other. It must not be
// called from work running on one of them, which would wait for itself.
void AppDelegate::waitUntilQualityStoreWorkHasRun() const {
    // The opening queue hands its callers' work on to the store's queue: it goes first.
    knowledgeStoreOpener_->queue()->waitUntilIdle();
    // Looked up only once the opening queue is idle. Asked earlier, it could find no store while
    // an opening was still under way, and the work of that store would go unwaited for. No store
    // at all simply skips this wait.
    if (const std::shared_ptr<VoiceQualityKnowledgeStore> store = openedVoiceQualityKnowledgeStore()) {
        store->queue()->waitUntilIdle();
    }
    qualitySampleStore_->queue()->waitUntilIdle();
}

// Tells the user on the console and records the same feature name as a route in analytics. For
// "overlay automation" the line reads "[Kestrova] overlay automation is not available". Needs
// analytics_ to exist.
void AppDelegate::reportFeatureNotAvailable(const std::string& feature) {
    platform_.console->writeOutputLine("[Kestrova] " + feature + " is not available");
    analytics_->logShortcutRoute("feature_not_available", {.routeAction = feature});
}

// Launch.

void AppDelegate::applicationDidFinishLaunching() {
    // Launch order matters from here on: the preferences reach state_ first, then the workflow
    // provider is installed, and only then do the services start that act on both.
    platform_.application.setActivationPolicy(ApplicationActivationPolicy::accessory);
    ConsoleSink& console = *platform_.console;
    // Loading may migrate an older stored shortcut, which writes.
    if (!session::writePreference(console, "the voice shortcut", [this] { state_.voiceShortcut = shortcutStore_.load(); })) {
        // When the load or its migration write fails, this run goes on with the default shortcut.
        // Only state_ gets it; nothing is stored, so the next launch tries the load again.
        state_.voiceShortcut = VoiceShortcut::defaultShortcut();
    }
    state_.voiceShortcutQuickCommand = shortcutQuickCommandStore_.load();
    state_.selectedInterfaceLocalePreference = VoiceInterfaceLocaleStore::loadPreference(*platform_.defaults);
    state_.selectedOutputLanguage = loadOutputLanguage();
    // A first launch seeds several preferences: one write of the file (each one syncs) stores them all, off the
    // main thread.
    session::PreferenceBatch seeded(platform_.console, platform_.defaults);
    // Asks whether a value was ever stored, since loadOutputLanguage() returns a language either
    // way. With none stored, an interface that resolves to English seeds English and any other
    // seeds Simplified Chinese. Once the seed is stored, later launches skip this block, and
    // changing the interface language no longer changes the output language.
    if (!platform_.defaults->hasObject(VoiceShellPreferences::selectedOutputLanguageKey)) {
        const VoiceOutputLanguage derived =
            resolvedLanguage(state_.selectedInterfaceLocalePreference, platform_.locale) ==
                    VoiceInterfaceLanguage::english
                ? VoiceOutputLanguage::english
                : VoiceOutputLanguage::simplifiedChinese;
        state_.selectedOutputLanguage = derived;
        // The lambda refers to the local derived, so it has to run before this block ends; only
        // the commit below may be left to another thread.
        seeded.write("the output language",
                     [&] { VoiceShellPreferences::saveOutputLanguage(derived, *platform_.defaults); });
    }
    state_.selectedRewriteStyle = loadRewriteStyle();
    seeded.write("the learning defaults", [this] {
        VoiceQualityFeatureFlags::applyProductionLearningDefaultsIfNeeded(*platform_.defaults);
    });
    seeded.commit(*preferencesQueue_);
    // From now on every workflow decision resolves manual overrides and learned assignments first.
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider(
        [store = appWorkflowAssignmentStore_](const VoiceRewriteContext& context) -> std::optional<VoiceAppWorkflow> {
            // The provider shares ownership of the assignment store and knows nothing of the
            // delegate, so a decision made while the delegate is being torn down still has a store
            // to ask.
            return store
                ->resolve(context.sourceApplicationName(), context.sourceApplicationBundleIdentifier(),
                          context.focusedElementDescription(), context.focusedTextPreview())
                .workflow;
        });
    // Marks the process-wide provider as this delegate's to remove, which the destructor checks.
    installedWorkflowResolver_ = true;
    startCrashReportingIfConsented();
    analytics_->captureAnalyticsEvent("app.session_started");
    personalDictionary_->refresh();
    prepareVoiceQualityKnowledgeStoreIfEnabled();
    prepareLocalQualitySampleStore();
    updater_->start();
    // Precedes startLaunchServices(), whose first step refreshes the menu.
    statusMenu_->configureStatusItem();
    std::weak_ptr<int> alive = lifetime_;
    // Hiding a contextual result also ends the region drag and hides the region frame, which would
    // otherwise stay on screen without the result they belong to. The token is tested because the
    // panel is shared and may outlive the delegate.
    captionPanel_->setOnContextualResultHidden([this, alive] {
        if (alive.expired()) return;
        (void)ocrRegionDragController_.stop();
        ocrRegionOverlay_.hide();
    });
    captionPanel_->reset();
    captionPanel_->setSessionOutputLanguage(state_.selectedOutputLanguage);
    startLaunchServices();
}

// Does nothing if the process already has a running reporter or the user has not consented.
// Otherwise it only begins the lookup; launch goes on and the reporter starts when the answer
// arrives.
void AppDelegate::startCrashReportingIfConsented() {
    // Without consent the secret store is never asked.
    if (KestrovaCrashReporter::isStarted() || !platform_.defaults->boolForKey(KestrovaCrashReporter::consentKey)) return;
    std::weak_ptr<int> alive = lifetime_;
    lookUpCrashDestination([this, alive](std::optional<std::string> destination) {
        if (alive.expired()) return;
        // An empty destination is passed on as well: whether there is enough to start with is
        // decided in this call, not here.
        KestrovaCrashReporter::startIfConsentedAndConfigured(platform_.defaults, crashStateProvider(), destination,
                                                             platform_.crashReporter);
    });
}

// Races a read on the secrets queue against a deadline on the main queue. Whichever comes first
// sets answered and calls the callback, and the other then does nothing, so the callback runs at
// most once, and not at all if the delegate has gone. A timeout and a failed read both arrive as
// an empty optional.
void AppDelegate::lookUpCrashDestination(std::function<void(std::optional<std::string>)> answer) {
    // Shared by the timer and the reading task, so it lasts until both have let go. answered is a
    // plain bool, which requires both sides to run on the same thread.
    struct Lookup {
        std::function<void(std::optional<std::string>)> answer;
        bool answered = false;
        WorkItem deadline;
    };
    auto lookup = std::make_shared<Lookup>(Lookup{std::move(answer), false, {}});
    std::weak_ptr<int> alive = lifetime_;
    // A raw pointer is enough: the timer tests the lifetime token before it uses the console, and
    // platform_ holds the console as long as the delegate lives.
    ConsoleSink* console = platform_.console.get();
    lookup->deadline = platform_.mainQueue.postAfter(crashDestinationDeadlineSeconds, [alive, lookup, console] {
        if (alive.expired() || lookup->answered) return;
        lookup->answered = true;
        console->writeOutputLine("[Kestrova] the secret store did not answer within " +
                                 std::to_string(static_cast<int>(crashDestinationDeadlineSeconds)) +
                                 " s: no crash-report destination");
        lookup->answer(std::nullopt);
    });
    // Captures nothing and takes everything as parameters on purpose. Parameters are copied into
    // the coroutine's frame, whereas captures stay in the lambda object, which is gone once this
    // function returns, while the task may still be suspended.
    auto read = [](std::weak_ptr<int> delegateAlive, std::shared_ptr<Lookup> asked, std::shared_ptr<SerialQueue> queue,
                   Environment environment, std::shared_ptr<SecretStore> secrets) -> Task<void> {
        // Runs on the secrets queue. An exception from the store becomes an empty result here, so
        // the waiting task sees a missing destination and not a throw.
        std::function<std::optional<std::string>()> work = [environment, secrets]() -> std::optional<std::string> {
            try {
                return KestrovaCrashReporter::loadDSN(environment, secrets);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        Task<std::optional<std::string>> reading = performOn<std::optional<std::string>>(std::move(queue), std::move(work));
        std::optional<std::string> destination = co_await std::move(reading);
        // Both conditions are tested after the wait because either can change during it. The read
        // is not interrupted by the deadline; a result that comes too late is dropped here.
        if (delegateAlive.expired() || asked->answered) co_return;
        asked->answered = true;
        // Releases the pending timer. The answered flag alone would already keep it from printing
        // the timeout message.
        asked->deadline.cancel();
        asked->answer(std::move(destination));
    };
    spawnTask(platform_.context, read(alive, lookup, settingsSecretsQueue_, platform_.environment, platform_.secrets));
}

// The crash reporter may ask for state after the delegate has gone, and then gets a default State
// instead of a read through a dangling analytics_.
KestrovaCrashReporter::StateProvider AppDelegate::crashStateProvider() {
    std::weak_ptr<int> alive = lifetime_;
    return [this, alive] {
        return alive.expired() ? KestrovaCrashReporter::State{} : analytics_->crashStateSnapshot();
    };
}

// The last step of launch, run once the preferences, the workflow provider and the status item are
// in place.
void AppDelegate::startLaunchServices() {
    refreshMenuState();
    startShortcutMonitor();
    prewarmSettingsWindow();
    presentWelcomeIfNeeded();
    schedules_->scheduleASRCredentialRefresh();
    startOverlayAutomationIfNeeded();
    schedules_->scheduleAnalyticsUpload();
}

// Without a status item the callback runs at once, before this method returns; with one it runs
// when the item reports itself shown, provided the delegate still lives. Callers must cope with
// both.
void AppDelegate::whenStatusItemShown(std::function<void()> shown) {
    const std::shared_ptr<StatusItem> item = statusMenu_ ? statusMenu_->statusItem() : nullptr;
    if (!item) {
        shown();
        return;
    }
    std::weak_ptr<int> alive = lifetime_;
    item->whenShown([alive, shown = std::move(shown)] {
        if (!alive.expired()) shown();
    });
}

// Does nothing unless the environment describes a plan.
void AppDelegate::startOverlayAutomationIfNeeded() {
    std::optional<OverlayAutomationPlan> plan = OverlayAutomationPlan::fromEnvironment(platform_.environment);
    if (!plan) return;
    std::weak_ptr<int> alive = lifetime_;
    // Takes parameters instead of captures for the same reason as the secret lookup: they live in
    // the coroutine's frame. The token is tested first because the task may get its turn only
    // after the delegate has gone.
    auto play = [](AppDelegate* delegate, std::weak_ptr<int> delegateAlive, OverlayAutomationPlan played) -> Task<void> {
        if (delegateAlive.expired()) co_return;
        co_await delegate->runOverlayAutomation(std::move(played));
    };
    spawnTask(platform_.context, play(this, alive, std::move(*plan)));
}

Task<void> AppDelegate::runOverlayAutomation(OverlayAutomationPlan plan) {
    if (!overlayPanel_ || !platform_.display) {
        // A stand-in overlay has nothing to play on.
        reportFeatureNotAvailable("overlay automation");
        // An unattended run that asked to quit at the end must still end when there is nothing to
        // play.
        if (plan.autoQuit) quit();
        co_return;
    }
    // A second request while a plan is playing is dropped; a finished runner is replaced by a new
    // one.
    if (overlayAutomationRunner_ && !overlayAutomationRunner_->isFinished()) co_return;
    // The runner sees the delegate only while it lives: the pointer shares the delegate's lifetime token.
    const std::shared_ptr<OverlayAutomationHost> host(lifetime_, static_cast<OverlayAutomationHost*>(this));
    overlayAutomationRunner_ = std::make_shared<OverlayAutomationRunner>(
        host, OverlayAutomationRunner::Dependencies{
                  platform_.mainQueue, *platform_.display, TencentCloudASRDiagnosticsLogger::shared(),
                  platform_.clock, *platform_.defaults, platform_.environment, [] {
                      // The logs' appends run on their own queues; wait for them so the files are whole at exit.
                      // Frames need nothing: each is written when it is presented.
                      VoiceOverlayDiagnosticsLogger::shared().waitUntilIdle();
                      TencentCloudASRDiagnosticsLogger::shared().waitUntilIdle();
                  }});
    // Suspends until the runner reports the end of the plan; the timer only serves as the wake-up.
    auto executor = co_await boost::asio::this_coro::executor;
    // Set to the latest possible time, the timer never goes off in practice. The wait ends only
    // when the runner's completion callback cancels it.
    auto finished = std::make_shared<boost::asio::steady_timer>(executor);
    finished->expires_at(boost::asio::steady_timer::time_point::max());
    overlayAutomationRunner_->runOverlayAutomation(plan, [finished] { finished->cancel(); });
    // cancel() wakes only waits that have already begun. A plan that finished inside the call
    // above has used up its cancel, and waiting now would never end, hence the test.
    if (!overlayAutomationRunner_->isFinished()) {
        // A cancelled wait completes with an error, which redirect_error stores here instead of
        // throwing it out of the coroutine.
        boost::system::error_code ignored;
        co_await finished->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

// Brings state_ back to the point where a new session can begin. Running tasks and the recogniser
// are cancelled before the fields are cleared, and preferences such as the chosen output language
// are left alone.
void AppDelegate::resetCurrentSessionState() {
    for (std::optional<TaskHandle>* task : {&state_.beginSessionTask, &state_.contextCaptureTask, &state_.rewriteTask}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    // Goes through the accessor, so a reset before the first use builds the recogniser.
    transcriptionService()->cancel();
    state_.isCurrentSessionCancelled = false;
    state_.didInsertCurrentSession = false;
    state_.insertedTextPreview.reset();
    state_.latestRecoverableASRText.reset();
    state_.isRetryingASRConnection = false;
    state_.outputLanguageForCurrentSession.reset();
    state_.forgetFocusedFieldContext();
    state_.pendingScreenReplyVoiceInstruction.reset();
    state_.forgetContextQuestion();
    // The swap candidate ends with the scenario, its prefetch and any queued toggle with it.
    clearPostInsertionLanguageSwapCandidate();
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    state_.isScreenReplyInstructionSession = false;
    // The quality identifier and its timings are cleared together; a start time left behind would
    // be counted towards the next session.
    state_.qualitySessionIDForCurrentSession.reset();
    state_.qualitySessionStartedAtForCurrentSession.reset();
    state_.qualityASRLatencyMsForCurrentSession.reset();
    state_.qualityRewriteStartedAtForCurrentSession.reset();
    state_.forgetHeldContextQuestion();
    state_.didDetectScreenReplyVoiceInstruction = false;
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
    // The session's own output language was cleared above, so the panel returns to the user's
    // chosen one.
    captionPanel_->setSessionOutputLanguage(state_.selectedOutputLanguage);
}

// Resolved on every call and not cached, so a changed preference shows at the next call.
VoiceInterfaceLanguage AppDelegate::interfaceLanguage() const {
    return resolvedLanguage(state_.selectedInterfaceLocalePreference, platform_.locale);
}

// Brings forward a window that is already visible, the welcome window before the settings window,
// and opens none. The argument is ignored, and false tells the application that no default
// reopening is wanted.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    if (welcomeWindowController && welcomeWindowController->isWindowVisible()) {
        welcomeWindowController->present();
    } else if (settingsWindowController && settingsWindowController->isWindowVisible()) {
        settingsWindowController->showWindow();
    }
    return false;
}

// Preferences.

VoiceOutputLanguage AppDelegate::loadOutputLanguage() const {
    return VoiceShellPreferences::loadOutputLanguage(*platform_.defaults);
}

VoiceRewriteStyle AppDelegate::loadRewriteStyle() const {
    return VoiceShellPreferences::loadRewriteStyle(*platform_.defaults);
}

// A failed write is not passed back to the caller. state_.selectedRewriteStyle is not touched
// either, so a caller that wants the style in effect now must set it there too.
void AppDelegate::saveRewriteStyle(VoiceRewriteStyle style) {
    session::writePreference(*platform_.console, "the output style",
                             [&] { VoiceShellPreferences::saveRewriteStyle(style, *platform_.defaults); });
}

// Takes the first source that answers: the environment's provider menu, then the platform's list
// of options, then a fixed single entry.
RewriteModelState AppDelegate::rewriteModelState() const {
    // Rewrites go to the environment's provider whenever it configures one: the page names that one.
    if (const std::optional<DeepSeekProviderMenu> menu =
            DeepSeekCredentialStore::environmentProviderMenu(platform_.environment)) {
        RewriteModelState state{menu->selectedProviderID, {}};
        for (const DeepSeekProviderOption& option : menu->options) {
            state.options.push_back({option.id, option.modelID, option.displayTitle});
        }
        return state;
    }
    // A list the platform returns is used as it is, even if empty; only a missing function or an
    // exception leads to the fallback.
    try {
        if (platform_.availableProviderOptions) return platform_.availableProviderOptions();
    } catch (...) {
        // Unreadable provider files: the fixed fallback below.
    }
    // The selected identifier equals that of the single option, so the page always has a selection
    // to show.
    return RewriteModelState{"deepseek", {{"deepseek", "deepseek-v4-flash", "DeepSeek (DeepSeek)"}}};
}

// Quitting and the menu.

void AppDelegate::quit() {
    // Route records still waiting for their main-queue turn would never get it: they are built now, while the
    // session they describe is as it was, and again below for any that quitting itself logs.
    analytics_->flushPendingShortcutRoutes();
    schedules_->cancelASRCredentialRefresh();
    // The same three tasks that resetCurrentSessionState() cancels, and also the read-back that
    // follows an insertion.
    for (std::optional<TaskHandle>* task : {&state_.beginSessionTask, &state_.contextCaptureTask, &state_.rewriteTask,
                                            &state_.postInsertionReadbackTask}) {
        if (*task) (*task)->cancel();
        task->reset();
    }
    if (state_.postInsertionLanguageSwapPrefetch) state_.postInsertionLanguageSwapPrefetch->task.cancel();
    if (state_.permissionRefreshWorkItem) state_.permissionRefreshWorkItem->cancel();
    // A paste's borrowed clipboard goes back now: its delayed restore would never run.
    textInserter_->restorePasteboardNow();
    (void)ocrRegionDragController_.stop();
    ocrRegionOverlay_.hide();
    if (dictionaryLearningMonitor_) dictionaryLearningMonitor_->cancelObservation();
    state_.activeDictionaryLearningTasks = 0;
    if (state_.dictionaryLearningResetWorkItem) state_.dictionaryLearningResetWorkItem->cancel();
    state_.dictionaryLearningResetWorkItem.reset();
    // Tests the member instead of calling transcriptionService(), which would build a recogniser
    // only to cancel it.
    if (transcriptionService_) transcriptionService_->cancel();
    analytics_->flushPendingShortcutRoutes();
    // Follows the second route flush, so that records built by that flush are among those written
    // out. Termination comes last because nothing after it can be relied on to run.
    flushQueuedRecords();
    platform_.application.terminate();
}

void AppDelegate::refreshMenuState() { statusMenu_->refreshMenuState(); }

// The services of other issues.

std::optional<RunningApplication> AppDelegate::frontmostApplication() const {
    // Asks the same workspace the text inserter works with, so both mean the same application,
    // also on a simulated desktop.
    return insertionDesktop_->workspace.frontmostApplication();
}

void AppDelegate::reportQualityInfrastructureError(const std::string& label, const std::exception& error) {
    writeQualityInfrastructureError(*platform_.console, label, error);
}

// Takes the console as an argument so that callbacks without a delegate can use it. Only the type
// of the exception is written, not its message, which keeps whatever text the message holds out of
// the error output. The label comes first, as in "[Kestrova Quality] knowledge_store_init: " and
// then the type name.
void AppDelegate::writeQualityInfrastructureError(ConsoleSink& console, const std::string& label,
                                                  const std::exception& error) {
    console.writeErrorLine(std::string("[Kestrova Quality] ") + label + ": " + session::errorTypeName(typeid(error)));
}

// Lazy services.

const std::optional<std::string>& AppDelegate::statusBarIcon() {
    // A separate flag is needed because an empty optional is also a valid answer. It is set before
    // the file is looked at, so an absent or unusable icon is checked once and not at every menu
    // refresh.
    if (!didBuildStatusBarIcon_) {
        didBuildStatusBarIcon_ = true;
        const std::filesystem::path file = platform_.resourcesDirectory / statusBarIconResource;
        if (isLoadablePNG(file)) statusBarIcon_ = file.string();
    }
    return statusBarIcon_;
}

// Creates the session requester and the coordinator together on the first call and returns the
// same coordinator afterwards. There is no lock, so callers must stay on one thread. Code that
// reads asrSessionRequester_ has to call this first.
std::shared_ptr<KestrovaASRSessionCredentialCoordinator> AppDelegate::asrCredentialCoordinator() {
    if (!asrCredentialCoordinator_) {
        asrSessionRequester_ = platform_.makeASRSessionRequester
                                   ? platform_.makeASRSessionRequester(controlPlaneTokenProvider_)
                                   : std::make_shared<KestrovaASRSessionClient>(controlPlaneTokenProvider_,
                                                                                platform_.session, platform_.clock);
        // A supplied credential store takes precedence; otherwise credentials are kept through the
        // platform's secret store.
        std::shared_ptr<KestrovaASRSessionCredentialStoring> store =
            platform_.asrCredentialStore ? platform_.asrCredentialStore
                                         : std::make_shared<KestrovaASRSessionCredentialStore>(platform_.secrets);
        asrCredentialCoordinator_ = std::make_shared<KestrovaASRSessionCredentialCoordinator>(
            asrSessionRequester_, store, platform_.context.get_executor(),
            KestrovaASRSessionCredentialCoordinator::defaultLocalCredentialLoader(), platform_.clock);
    }
    return asrCredentialCoordinator_;
}

// Built on first use and then shared by the menu and the sessions. The coordinator is made
// beforehand even when a supplied factory builds the recogniser, and the default recogniser reads
// the member directly, so it must be set by then.
std::shared_ptr<RealtimeTranscriptionControlling> AppDelegate::transcriptionService() {
    if (!transcriptionService_) {
        (void)asrCredentialCoordinator();
        transcriptionService_ = platform_.makeTranscriptionService
                                    ? platform_.makeTranscriptionService()
                                    : CloudRealtimeTranscription::make(asrCredentialCoordinator_, platform_.environment);
    }
    return transcriptionService_;
}

} // namespace kestrova

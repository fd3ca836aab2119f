/*
 * Drives the settings page, the permission prompts and the welcome window of a whole application
 * shell against simulated windows, microphone and desktop, on virtual time. A test prepares the
 * shell, calls launch(), posts the JSON messages a page would send or calls the delegate directly,
 * then pumps so that the queued handlers run before it checks anything. Results are read from the
 * delegate's state, the stored defaults, the recording overlay, the captured console and the
 * scripts sent to the page. What the launch itself reads, such as the keyboard switch or the
 * welcome version, has to be set before launch().
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"
#include "ShellTestSupport.h"
#include "StoreHolds.h"

namespace kestrova::testing {
namespace {

// The two numbers only have to differ: they tell Mail from the application itself when a test
// changes which one is in front.
constexpr std::int32_t mailPID = 5100;
constexpr std::int32_t kestrovaPID = 5200;

// Adds the platform parts the settings need to the shared fixture. The constructor only stores the
// configure function; make() calls it when launch() builds the delegate, so values changed between
// the two still count.
struct SettingsShell : ShellFixture {
    SimulatedDesktop insertionDesktop{mainQueue};
    std::shared_ptr<SimulatedWindowPlatform> windows = std::make_shared<SimulatedWindowPlatform>();
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> microphone =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    // Read when the delegate is built, so a test clears it before launch(). Without a keyboard, a
    // check of the shortcut monitor writes a "not available" console line, which the tests count
    // to see when a recheck ran.
    bool withKeyboard = true;

    SettingsShell() {
        insertionDesktop.addApplication({RunningApplication{mailPID, "com.apple.mail", "Mail", std::nullopt}});
        insertionDesktop.addApplication({RunningApplication{kestrovaPID, "com.kestrova.app", "Kestrova", std::nullopt}});
        // The fixture's keyboard desktop has Notes in front, while this one has Mail. The tests
        // that expect com.apple.mail therefore also show which of the two the settings preview
        // follows.
        insertionDesktop.setFrontmostApplication(mailPID);
        configure = [this](AppDelegate::Platform& platform) {
            platform.windows = windows;
            platform.urlOpener = opener;
            platform.microphoneAuthorization = microphone;
            platform.insertionDesktop.emplace(insertionDesktop.interfaces());
            if (withKeyboard) platform.keyboard.emplace(desktop.platform());
        };
    }
    // Members of this struct are destroyed before the base destructor runs, and that destructor
    // would drop the delegate too late: it holds interfaces of insertionDesktop. So the delegate
    // goes here, after the pending microphone answers have been delivered, and the last pump runs
    // what is still queued.
    ~SettingsShell() {
        microphone->waitUntilAnswersDelivered();
        delegate.reset();
        pump();
    }
    // The first web view created, which is the settings page. at() throws when none exists yet, so
    // a test that calls this too early fails instead of reading a bad reference.
    SimulatedWebView& page() { return *windows->webViews().at(0); }
    // The state the page was sent last.
    nlohmann::json lastState() {
        // Works only while the newest script is a receiveState call, because the prefix is cut off
        // by length and not compared. The last two characters close the call: from a script ending
        // in receiveState({"a":1}); the text {"a":1} remains. Any other script would most likely
        // make the parse throw.
        const std::string& script = page().evaluatedScripts().back();
        const std::string prefix = "window.KestrovaSettings && window.KestrovaSettings.receiveState(";
        return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    }
    SimulatedWindow& window() { return *windows->windows().at(0); }
    // Counts lines equal to the whole text, not lines containing it. Tests compare with a count
    // taken after launch, since the launch may write the same line itself.
    std::size_t consoleCount(const std::string& line) const {
        const auto lines = console->outputLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

// Each prompt restarts the 1.2 second wait. The prompts come at 0 and 0.5 seconds, so the recheck
// is due at 1.7: nothing at 0.5 + 1.19 = 1.69, one line at 1.70. Had the first prompt kept its own
// timer, a line would already have appeared at 1.2.
TEST(SettingsWiringTest, APromptDuringASessionCancelsItOnceAndTheRecheckRunsOnce12SecondsAfterTheLastPrompt) {
    SettingsShell shell;
    shell.withKeyboard = false;
    AppDelegate& delegate = shell.launch();
    shell.defaults->setBool(userDefaultsKey(VoiceQualityFeature::qualitySessionV2), true);
    // No real dictation is started; the recogniser's state and the session's identifier and start
    // time are set by hand so that the delegate sees a session in progress.
    shell.recognizer->current = RealtimeTranscriptionState::running;
    delegate.state().qualitySessionIDForCurrentSession = "session-1";
    delegate.state().qualitySessionStartedAtForCurrentSession = shell.clock.now();
    const std::string notAvailable = "[Kestrova] voice shortcut is not available";
    const std::size_t before = shell.consoleCount(notAvailable);

    delegate.openInputMonitoringSettings();
    EXPECT_EQ(shell.recognizer->cancels, 1);
    // The test recogniser only counts cancels and keeps its state, so the test ends the session
    // itself. The second prompt then finds nothing running and the count stays at 1.
    shell.recognizer->current = RealtimeTranscriptionState::idle;
    // Without a keyboard there is no listen access to grant: the pane opens, older form first.
    EXPECT_EQ(shell.opener->requestedURLs(), SystemPermissionRequester::inputMonitoringPrivacyPaneURLs());

    shell.mainQueue.advance(0.5);
    delegate.openScreenRecordingSettings();
    EXPECT_EQ(shell.recognizer->cancels, 1);
    shell.mainQueue.advance(1.19);
    shell.pump();
    EXPECT_EQ(shell.consoleCount(notAvailable), before);
    shell.mainQueue.advance(0.01);
    shell.pump();
    EXPECT_EQ(shell.consoleCount(notAvailable), before + 1);
    // Well past any further 1.2 second wait, so a recheck that repeated itself would show up as a
    // second line.
    shell.mainQueue.advance(5);
    shell.pump();
    EXPECT_EQ(shell.consoleCount(notAvailable), before + 1);
}

// Access is missing at launch but granted by the request itself, so exactly one request is made
// and there is no reason to send the user to the system's privacy pane.
TEST(SettingsWiringTest, InputMonitoringGrantedAtOnceOpensNoPaneButStillShowsTheStatus) {
    SettingsShell shell;
    shell.desktop.setListenEventAccessGranted(false);
    shell.desktop.setListenEventAccessGrantedOnRequest(true);
    AppDelegate& delegate = shell.launch();
    delegate.openInputMonitoringSettings();
    EXPECT_EQ(shell.desktop.listenEventAccessRequestCount(), 1);
    EXPECT_TRUE(shell.opener->requestedURLs().empty());
    // Stops the test here when no status was shown, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(shell.overlay->statuses.empty());
    EXPECT_EQ(shell.overlay->statuses.back().message, zh(VoiceInterfaceStringKey::statusAllowInputMonitoring));
    EXPECT_FALSE(shell.overlay->statuses.back().isError);
    EXPECT_EQ(shell.overlay->statuses.back().autoHideDelay, 1.8);
}

// The delegate's flag and the monitor's suspension have to change together. If the global shortcut
// stayed active, the keys pressed for the recording could also start a dictation.
TEST(SettingsWiringTest, RecordingAShortcutInTheSettingsPageSuspendsTheGlobalShortcutUntilItEnds) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    ASSERT_NE(delegate.shortcutMonitor(), nullptr);
    shell.page().postMessage({{"type", "beginShortcutRecording"}});
    shell.pump();
    EXPECT_TRUE(delegate.state().isSettingsShortcutRecording);
    EXPECT_TRUE(delegate.shortcutMonitor()->isSuspended());
    shell.page().postMessage({{"type", "cancelShortcutRecording"}});
    shell.pump();
    EXPECT_FALSE(delegate.state().isSettingsShortcutRecording);
    EXPECT_FALSE(delegate.shortcutMonitor()->isSuspended());
}

TEST(SettingsWiringTest, ChangingTheInterfaceLanguageAlsoChangesTheOutputLanguageAndRetitlesTheWindow) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    // Launching may already have reset the overlay, so the checks below count from here.
    const int resets = shell.overlay->resets;
    shell.page().postMessage({{"type", "setInterfaceLocale"}, {"locale", "english"}});
    shell.pump();
    EXPECT_EQ(delegate.state().selectedInterfaceLocalePreference, VoiceInterfaceLocalePreference::english);
    EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(shell.defaults->stringForKey("selectedOutputLanguage"), "english");
    EXPECT_EQ(shell.defaults->stringForKey("selectedInterfaceLanguage"), "english");
    // Two settings change with one message, yet the overlay is reset once and not once for each.
    EXPECT_EQ(shell.overlay->resets, resets + 1);
    EXPECT_EQ(shell.overlay->sessionLanguages.back(), VoiceOutputLanguage::english);
    EXPECT_EQ(shell.window().title(), VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsWindowTitle,
                                                                  VoiceInterfaceLanguage::english));

    // The output language set on its own: the overlay is reset and nothing else changes.
    shell.page().postMessage({{"type", "setOutputLanguage"}, {"language", "english"}});
    shell.pump();
    // English was already the output language from the step before; choosing the same value again
    // still resets the overlay.
    EXPECT_EQ(shell.overlay->resets, resets + 2);
    EXPECT_EQ(delegate.state().selectedInterfaceLocalePreference, VoiceInterfaceLocalePreference::english);
}

// Checks the order from the weakest source up: first the front application, then the one
// remembered when the settings opened, and last the target of the current session, which wins over
// both.
TEST(SettingsWiringTest, ThePreviewedApplicationIsTheDictationTargetElseTheRememberedOneElseTheFrontOne) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    EXPECT_EQ(delegate.settingsPreviewTargetApplication()->bundleIdentifier, "com.apple.mail");
    delegate.openSettingsMenu();
    EXPECT_EQ(delegate.settingsPreviewApplication->bundleIdentifier, "com.apple.mail");

    // Opened again while this application is in front: the remembered application stays.
    shell.insertionDesktop.setFrontmostApplication(kestrovaPID);
    // Opening the settings can bring this application itself to the front. If it replaced the
    // remembered one, the page would preview the settings' own application instead of Mail.
    delegate.openSettingsMenu();
    EXPECT_EQ(delegate.settingsPreviewTargetApplication()->bundleIdentifier, "com.apple.mail");

    // Process 77 was never added to the simulated desktop, so the session's target is used as it
    // is, without being looked up among the running applications.
    delegate.state().targetApplicationForCurrentSession = RunningApplication{77, "com.example.editor", "Editor", {}};
    EXPECT_EQ(delegate.settingsPreviewTargetApplication()->bundleIdentifier, "com.example.editor");
}

TEST(SettingsWiringTest, AnOverrideFromThePageIsStoredForThePreviewedApplicationAndNoneClearsIt) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    // Remembers Mail as the previewed application. The message below names only a workflow, so
    // this is what decides which bundle identifier the override is stored under.
    delegate.openSettingsMenu();
    shell.page().postMessage({{"type", "setAppWorkflowOverride"}, {"workflow", "social"}});
    shell.pump();
    EXPECT_EQ(delegate.appWorkflowAssignmentStore().manualOverrideIdentifier("com.apple.mail"), "social");
    // The state is made from the front field's context as the page read it last.
    const auto workflowState = [&delegate] {
        const std::optional<RunningApplication> previewed = delegate.settingsPreviewTargetApplication();
        return delegate.currentAppWorkflowState(
            previewed, delegate.textInserter().rewriteContext(previewed, false, VoicePersonalDictionary()));
    };
    const auto state = workflowState();
    EXPECT_EQ(state.source, VoiceAppWorkflowResolutionSource::manual);
    EXPECT_EQ(state.manualOverrideWorkflowIdentifier, "social");
    EXPECT_TRUE(state.canPersist);
    // A JSON null, not a missing key or an empty string, is what the page sends to remove the
    // override.
    shell.page().postMessage({{"type", "setAppWorkflowOverride"}, {"workflow", nullptr}});
    shell.pump();
    EXPECT_EQ(delegate.appWorkflowAssignmentStore().manualOverrideIdentifier("com.apple.mail"), std::nullopt);
    // The fixture stores learned assignments for its own example applications but none for Mail,
    // so with the override gone the built-in rule decides.
    EXPECT_EQ(workflowState().source, VoiceAppWorkflowResolutionSource::rule);
}

TEST(SettingsWiringTest, AProviderTheConfigurationLacksLeavesTheProviderAndWritesTheConsoleLine) {
    SettingsShell shell;
    shell.launch();
    const int resets = shell.overlay->resets;
    shell.page().postMessage({{"type", "setModel"}, {"model", "no-such-provider"}});
    shell.pump();
    const auto lines = shell.console->outputLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // rfind with position 0 tries only the start of the line, which makes this a prefix test;
        // the text after the colon is the reason and is left open.
        return line.rfind("[Settings] failed to switch rewrite model: ", 0) == 0;
    }));
    // The overlay's reset count stands for the switch itself: a refused provider must leave it
    // where it was.
    EXPECT_EQ(shell.overlay->resets, resets);
}

// The offer comes 0.35 seconds after launch: not yet at 0.34, there after 0.01 more. Each case
// builds its own shell, so its virtual time and stored defaults start afresh.
TEST(SettingsWiringTest, WelcomeIsOfferedAfterAThirdOfASecondOnlyWhileItIsDueAndNoDictationRuns) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> completedVersion;
        bool dictating;
        bool offered;
    };
    // Version 2 counts as finished, while no stored version or the older 1 makes the welcome due.
    // The last case is due as well but loses its offer to the running dictation.
    const std::vector<Case> cases{
        {"first launch", std::nullopt, false, true},
        {"finished an older flow", 1, false, true},
        {"finished", 2, false, false},
        {"a dictation runs when it is due", std::nullopt, true, false},
    };
    for (const Case& test : cases) {
        SettingsShell shell;
        // The fixture's constructor stores version 2, so the key has to be removed before launch
        // for the welcome to be due at all.
        shell.defaults->remove(AppDelegate::welcomeCompletedSchemaVersionKey);
        if (test.completedVersion) shell.defaults->setInteger(AppDelegate::welcomeCompletedSchemaVersionKey, *test.completedVersion);
        AppDelegate& delegate = shell.launch();
        // Set after launch and before the wait has ended, so the last case passes only if the
        // recogniser is asked at the moment the offer is due.
        shell.recognizer->current =
            test.dictating ? RealtimeTranscriptionState::running : RealtimeTranscriptionState::idle;
        const auto welcomeShown = [&] {
            return delegate.welcomeWindowController && delegate.welcomeWindowController->isWindowVisible();
        };
        shell.mainQueue.advance(0.34);
        shell.pump();
        EXPECT_FALSE(welcomeShown()) << test.name;
        shell.mainQueue.advance(0.01);
        shell.pump();
        EXPECT_EQ(welcomeShown(), test.offered) << test.name;
        // Ends the dictation and waits long enough for a postponed offer to appear. None may: an
        // offer missed at launch is dropped, not kept for later.
        shell.recognizer->current = RealtimeTranscriptionState::idle;
        shell.mainQueue.advance(10);
        shell.pump();
        EXPECT_EQ(welcomeShown(), test.offered) << test.name << ": offered once, at launch";
    }
}

TEST(SettingsWiringTest, TheWelcomeAndTheSettingsWindowWaitUntilTheStatusItemIsInTheTray) {
    SettingsShell shell;
    shell.defaults->remove(AppDelegate::welcomeCompletedSchemaVersionKey);
    shell.application.holdStatusItemsOutOfTheTray();
    AppDelegate& delegate = shell.launch();
    const auto welcomeShown = [&] {
        return delegate.welcomeWindowController && delegate.welcomeWindowController->isWindowVisible();
    };
    // One second is well past the 0.35 second wait of the welcome, so only the missing tray item
    // can still be holding it back.
    shell.mainQueue.advance(1);
    shell.pump();
    EXPECT_FALSE(welcomeShown());
    EXPECT_TRUE(shell.windows->windows().empty()) << "the settings window was built before the tray took the menu";

    // No virtual time passes after this. Both windows must follow from the item's arrival alone,
    // once the main queue has run.
    shell.application.statusItems().at(0)->showInTray();
    shell.pump();
    EXPECT_TRUE(welcomeShown());
    EXPECT_FALSE(shell.windows->windows().empty());
}

TEST(SettingsWiringTest, SettingsAndWelcomeOpenTogetherMakeOneRegularAndOneAccessoryCall) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    // Policy calls made by the launch are left out by comparing only what was added after this
    // position.
    const std::size_t atLaunch = shell.application.activationPolicyCalls().size();
    delegate.openSettingsMenu();
    delegate.openWelcome();
    shell.pump();
    // Windows are listed in the order they were built, the settings window first because the
    // launch builds it. Both references below depend on this count.
    ASSERT_EQ(shell.windows->windows().size(), 2u);
    SimulatedWindow& settings = *shell.windows->windows().at(0);
    SimulatedWindow& welcome = *shell.windows->windows().at(1);
    ASSERT_TRUE(settings.isVisible());
    ASSERT_TRUE(welcome.isVisible());
    settings.userClose();
    shell.pump();
    EXPECT_EQ(shell.application.activationPolicy(), ApplicationActivationPolicy::regular) << "welcome is still open";
    welcome.userClose();
    shell.pump();
    const auto& calls = shell.application.activationPolicyCalls();
    // Compares the whole list of new calls, not just the final policy. A second "regular" when the
    // welcome opens, or an "accessory" when only the settings close, would fail here.
    EXPECT_EQ(std::vector<ApplicationActivationPolicy>(calls.begin() + static_cast<std::ptrdiff_t>(atLaunch), calls.end()),
              (std::vector<ApplicationActivationPolicy>{ApplicationActivationPolicy::regular,
                                                        ApplicationActivationPolicy::accessory}));
}

TEST(SettingsWiringTest, TheAnswerToTheFirstMicrophonePromptRefreshesTheSettingsPageAndThePermissionsOnce) {
    SettingsShell shell;
    shell.withKeyboard = false;
    shell.microphone->setStatus(CaptureAuthorizationStatus::notDetermined);
    AppDelegate& delegate = shell.launch();
    delegate.openSettingsMenu();
    // The page reports that it has loaded, and the state sent in reply gives microphoneAllowed a
    // script to read.
    shell.page().postMessage({{"type", "ready"}});
    shell.pump();
    const auto microphoneAllowed = [&] {
        const std::string& script = shell.page().evaluatedScripts().back();
        const std::string prefix = "window.KestrovaSettings && window.KestrovaSettings.receiveState(";
        const nlohmann::json state = nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
        return state["permissions"][0]["allowed"].get<bool>();
    };
    ASSERT_FALSE(microphoneAllowed());
    const std::string notAvailable = "[Kestrova] voice shortcut is not available";
    const std::size_t before = shell.consoleCount(notAvailable);

    delegate.requestMicrophonePermission();
    EXPECT_EQ(shell.microphone->requestCount(), 1u);
    shell.microphone->answerPrompt(true);
    // The answer may arrive from another thread, so the test first waits for its delivery and only
    // then pumps the main-queue work that it queued.
    shell.microphone->waitUntilAnswersDelivered();
    shell.pump();
    ASSERT_FALSE(shell.application.alertsShown().empty());
    EXPECT_EQ(shell.application.alertsShown().back().messageText,
              zh(VoiceInterfaceStringKey::notificationMicrophoneGrantedTitle));
    EXPECT_TRUE(microphoneAllowed()) << "the page learns the answer without waiting for its own timer";
    // The page is refreshed at once, but the shortcut check keeps its 1.2 second wait, so no new
    // console line may exist yet.
    EXPECT_EQ(shell.consoleCount(notAvailable), before);
    shell.mainQueue.advance(1.2);
    shell.pump();
    EXPECT_EQ(shell.consoleCount(notAvailable), before + 1) << "the shortcut monitor is checked again";

    // Asked again once decided: no prompt, no refresh.
    delegate.requestMicrophonePermission();
    shell.mainQueue.advance(5);
    shell.pump();
    EXPECT_EQ(shell.microphone->requestCount(), 1u);
    EXPECT_EQ(shell.consoleCount(notAvailable), before + 1);
}

// The steps on the main thread that cannot wait for a read (a held question's start, the retry snapshot) use the
// personal dictionary last read; a term the page adds or deletes is in effect for them once the file is read again.
TEST(SettingsWiringTest, ATermThePageAddsOrDeletesIsInEffectForTheNextSession) {
    SettingsShell shell;
    AppDelegate& delegate = shell.launch();
    const auto has = [&](const std::string& phrase) {
        // The dictionary is held in a local so that begin() and end() belong to the same terms and
        // stay valid during the search.
        const VoicePersonalDictionary dictionary = delegate.effectivePersonalDictionary();
        return std::any_of(dictionary.terms().begin(), dictionary.terms().end(),
                           [&](const VoicePersonalDictionaryTerm& term) { return term.phrase() == phrase; });
    };
    shell.pump();
    ASSERT_FALSE(has("Kestrova"));
    delegate.openSettingsMenu();
    shell.page().postMessage({{"type", "ready"}});
    shell.pump();
    shell.page().postMessage({{"type", "addDictionaryTerm"}, {"phrase", "Kestrova"}});
    // This pump also waits for the dictionary's own queue and runs its answer on the main queue.
    // Without it the check could still see the dictionary read before the change.
    shell.pump();
    EXPECT_TRUE(has("Kestrova"));
    shell.page().postMessage({{"type", "deleteDictionaryTerm"}, {"phrase", "Kestrova"}});
    shell.pump();
    EXPECT_FALSE(has("Kestrova"));
}

// Another process holds the knowledge database and the keyring waits for a password nobody gives, while the user
// opens the settings page, adds a term and clears the samples: every store and keyring call waits on its own
// queue, the main queue keeps answering, and each operation ends once what held it lets go.
TEST(SettingsWiringTest, ThePagesStoreAndKeyringCallsWaitOffTheMainQueue) {
    auto keyring = std::make_shared<UnansweredKeyring>(
        std::set<std::string>{},
        std::set<std::string>{KestrovaCrashReporter::keychainService, VoiceQualitySampleKeyStore::service});
    SettingsShell shell;
    // A copy, because configure is replaced on the next line; calling it by name from inside the
    // new function would call itself without end. The copy runs first, so the keyring then takes
    // the place of the fixture's in-memory secrets.
    const auto base = shell.configure;
    shell.configure = [base, keyring](AppDelegate::Platform& platform) {
        base(platform);
        platform.secrets = keyring;
    };
    AppDelegate& delegate = shell.launch();
    // Opened before the lock is taken, so the test keeps a working store to read the result from
    // at the end.
    const std::shared_ptr<VoiceQualityKnowledgeStore> store = delegate.openedVoiceQualityKnowledgeStore();
    ASSERT_TRUE(store);
    constexpr int busyTimeout = VoiceQualityKnowledgeStore::busyTimeoutMilliseconds;
    {
        // Lives until the closing brace of this block. The release has to come before the final
        // pump, which waits for the store queues.
        DatabaseWriteLock lock(VoiceQualityKnowledgeStore::defaultDatabaseURL(shell.environment));
        ASSERT_TRUE(lock.holds());
        // From here the test's pumping runs only the main thread's work, as the real main loop does.
        shell.waitsForStoreQueues = false;
        // Forgets the launch, whose turns may be long, so that only turns taken under the lock are
        // measured.
        shell.longestTurn = {};
        delegate.openSettingsMenu();
        shell.page().postMessage({{"type", "ready"}});
        shell.pump();
        shell.page().postMessage({{"type", "addDictionaryTerm"}, {"phrase", "Kestrova"}});
        shell.page().postMessage({{"type", "clearQualitySamples"}});
        shell.pump();
        EXPECT_TRUE(keyring->waitForCalls(2)) << "the crash-report destination and the samples' key were asked for";
        // Held past half the busy timeout (the longest a turn may take here), and let go well before all of it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeout * 6 / 10);
        // A main thread stuck on the lock would spend the whole hold in one turn. With a timeout
        // of 5000 ms, for example, the hold is about 3000 ms and the limit below 2500, so such a
        // turn fails the check. The sleep lies outside turn() and is not counted.
        while (std::chrono::steady_clock::now() < until) {
            shell.pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(shell.longestTurn, std::chrono::milliseconds(busyTimeout / 2))
            << std::chrono::duration<double>(shell.longestTurn).count() << " s";
        EXPECT_EQ(shell.lastState()["appPrivacy"]["crashReportingAvailable"], false);
        EXPECT_EQ(shell.lastState()["qualitySampleOperation"]["status"], "working");
    }
    // Must come before the store queues are waited for again: the secrets queue is still held by
    // the unanswered keyring, and pump() would wait for it on this thread.
    keyring->giveUp();
    shell.waitsForStoreQueues = true;
    shell.pump();

    std::vector<std::string> phrases;
    // Read straight from the store and not from the page, so the term is shown to have reached the
    // database.
    for (const VoiceLexiconTermRecord& term : store->fetchTerms()) phrases.push_back(term.canonicalText);
    EXPECT_NE(std::find(phrases.begin(), phrases.end(), "Kestrova"), phrases.end()) << "stored once the lock went";
    // Only says that the operation has ended; whether clearing succeeded without the key is left
    // open.
    EXPECT_NE(shell.lastState()["qualitySampleOperation"]["status"], "working") << "the clear has answered";
    EXPECT_EQ(shell.lastState()["appPrivacy"]["crashReportingAvailable"], false);
}

} // namespace
} // namespace kestrova::testing

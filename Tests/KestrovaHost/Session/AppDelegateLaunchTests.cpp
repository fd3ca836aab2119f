/*
 * Drives the application delegate inside a simulated shell and checks what construction, launch,
 * reopening, quitting and a session reset leave behind. A test seeds the fixture's defaults,
 * environment, locale or platform, then calls launch(), or make() where the state before launch
 * matters. Results are read from the delegate's state and from what the fixture's overlay,
 * console, recogniser and application recorded. The seeding has to come first, because launch is
 * when stored preferences reach the state. Table-driven tests build a new shell for each row, so
 * no row sees preferences stored by another.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeatureFlags.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "ShellTestSupport.h"
#include "Support/LoopbackHTTPServer.h"

namespace kestrova {
namespace {

using testing::ShellFixture;
using testing::TemporaryDirectory;

TEST(AppDelegateLaunchTest, FirstLaunchDerivesTheOutputLanguageFromTheInterfaceLanguageAndStoresIt) {
    // interfacePreference is the stored interface choice; nullopt leaves the key unset, which
    // means the interface follows the system.
    struct Case {
        std::string name;
        std::vector<std::string> systemLanguages;
        std::optional<std::string> interfacePreference;
        VoiceOutputLanguage expected;
    };
    // The last two rows set the stored choice against the system: zh-Hans-CN with "english" stored
    // gives English output, and en-GB with "simplifiedChinese" stored gives Chinese. The system
    // language decides when nothing is stored.
    const std::vector<Case> cases{
        {"English system, following it", {"en-US"}, std::nullopt, VoiceOutputLanguage::english},
        {"Chinese system, following it", {"zh-Hans-CN"}, std::nullopt, VoiceOutputLanguage::simplifiedChinese},
        {"Chinese system, English chosen", {"zh-Hans-CN"}, "english", VoiceOutputLanguage::english},
        {"English system, Chinese chosen", {"en-GB"}, "simplifiedChinese", VoiceOutputLanguage::simplifiedChinese},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        // The second argument stays "xx" while the expected language changes from row to row, so
        // the result can't have come from it.
        shell.locale = FixedSystemLocale(test.systemLanguages, "xx");
        if (test.interfacePreference) shell.defaults->setString("selectedInterfaceLanguage", *test.interfacePreference);
        AppDelegate& delegate = shell.launch();
        // The derived language has to arrive in three places: the live state, the stored
        // preference as its raw value, and the overlay's session language.
        EXPECT_EQ(delegate.state().selectedOutputLanguage, test.expected) << test.name;
        EXPECT_EQ(shell.defaults->stringForKey("selectedOutputLanguage"), std::string(rawValue(test.expected)))
            << test.name;
        // Fatal on purpose: back() on an empty vector is undefined behaviour.
        ASSERT_FALSE(shell.overlay->sessionLanguages.empty()) << test.name;
        EXPECT_EQ(shell.overlay->sessionLanguages.back(), test.expected) << test.name;
    }
}

// Every write of the preferences file syncs the file and its folder: a first launch stores all the preferences it
// seeds at once; the curated dictionary seed's version follows in a write of its own once the knowledge store holds
// the terms. A later launch writes nothing.
TEST(AppDelegateLaunchTest, AFirstLaunchStoresItsPreferencesWithOneWriteAndALaterLaunchWritesNone) {
    // Declared outside the loop, so the file survives the first shell and the second pass really
    // is a later launch.
    TemporaryDirectory folder;
    const std::filesystem::path file = folder / "Defaults.json";
    int writes = 0;
    // A rename onto the preferences file counts as one write, and renames to other paths are
    // ignored. The hook returns 0, which lets the operation go ahead: the values are read back
    // from the file below.
    filesystem::ScopedFaultHook counting([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
        if (operation == filesystem::FileOperation::rename && path == file) ++writes;
        return 0;
    });
    for (int launch = 1; launch <= 2; ++launch) {
        ShellFixture shell;
        shell.locale = FixedSystemLocale({"en-US"}, "en_US");
        // Replaces the shell's own defaults with a file-backed store. Each launch gets a new store
        // object, so the second one depends on what the first left in the file.
        shell.configure = [&](AppDelegate::Platform& platform) {
            platform.defaults = std::make_shared<JSONFileUserDefaults>(file);
        };
        AppDelegate& delegate = shell.launch();
        EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::english) << launch;
        // The counter isn't reset between passes. A total of 2 after the first launch and still 2
        // after the second means the second launch added none.
        EXPECT_EQ(writes, 2) << launch;
        // Opens the file through a separate store, to check what was persisted and not what the
        // launched application's own object holds.
        JSONFileUserDefaults stored(file);
        EXPECT_EQ(stored.stringForKey("selectedOutputLanguage"), "english") << launch;
        EXPECT_TRUE(stored.boolForKey(VoiceQualityFeatureFlags::productionLearningRolloutKey)) << launch;
    }
}

TEST(AppDelegateLaunchTest, StoredPreferencesAreRestoredAndUnknownValuesAreReadAsDefaultsWithoutRewriting) {
    // The stored values are JSON and not strings, so that a row can hold a value of the wrong
    // type, such as 7 or true.
    struct Case {
        std::string name;
        nlohmann::json storedLanguage;
        nlohmann::json storedStyle;
        VoiceOutputLanguage language;
        VoiceRewriteStyle style;
    };
    // Matching is exact: "English" with a capital letter is as unknown as "klingon". Language and
    // style each fall back to their own default.
    const std::vector<Case> cases{
        {"valid values", "english", "calm", VoiceOutputLanguage::english, VoiceRewriteStyle::calm},
        {"unknown texts", "klingon", "shouty", VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard},
        {"wrong types", 7, true, VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard},
        {"case differs", "English", "Calm", VoiceOutputLanguage::simplifiedChinese, VoiceRewriteStyle::standard},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        // On an English system a first launch would derive English output, yet the rows with
        // unusable values expect simplifiedChinese. A key that is present, even if it holds 7,
        // leads to the fixed default and doesn't start the derivation from the interface language.
        shell.locale = FixedSystemLocale({"en-US"}, "en_US");
        shell.defaults->set("selectedOutputLanguage", test.storedLanguage);
        shell.defaults->set("selectedRewriteStyle", test.storedStyle);
        AppDelegate& delegate = shell.launch();
        EXPECT_EQ(delegate.state().selectedOutputLanguage, test.language) << test.name;
        EXPECT_EQ(delegate.state().selectedRewriteStyle, test.style) << test.name;
        // A stored value, even one that is no raw value, stays as it was.
        EXPECT_EQ(shell.defaults->object("selectedOutputLanguage"), test.storedLanguage) << test.name;
        EXPECT_EQ(shell.defaults->object("selectedRewriteStyle"), test.storedStyle) << test.name;
    }
}

// The stored language and quick command differ from the ones construction sets, so the checks
// before launch show that construction doesn't read them. Reading preferences in the constructor
// would break this test.
TEST(AppDelegateLaunchTest, ConstructionKeepsDefaultsUntilLaunchRestoresTheStoredShortcutAndQuickCommand) {
    ShellFixture shell;
    shell.defaults->setString("selectedOutputLanguage", "english");
    shell.defaults->setString("voiceShortcutQuickCommand", "organize-text");
    VoiceShortcutStore(shell.defaults).save(VoiceShortcut::modifierKey(54));
    // make() builds the delegate without launching it, which is the one moment the untouched state
    // can be seen.
    AppDelegate& delegate = shell.make();
    EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::simplifiedChinese);
    EXPECT_EQ(delegate.state().voiceShortcutQuickCommand, VoiceShortcutQuickCommand::quickTranslate);
    EXPECT_EQ(delegate.state().voiceShortcut, VoiceShortcut::defaultShortcut());
    EXPECT_EQ(shell.application.activationPolicy(), ApplicationActivationPolicy::regular);

    // launch() carries on with the delegate that make() built: the reference taken above now sees
    // the restored values. The same call turns the activation policy from regular to accessory.
    shell.launch();
    EXPECT_EQ(shell.application.activationPolicy(), ApplicationActivationPolicy::accessory);
    EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(delegate.state().voiceShortcutQuickCommand, VoiceShortcutQuickCommand::organizeText);
    EXPECT_EQ(delegate.state().voiceShortcut, VoiceShortcut::modifierKey(54));
    // The menu lookup below relies on a status item, so a missing or second one stops the test
    // here.
    ASSERT_EQ(shell.application.statusItems().size(), 1u);
    EXPECT_NE(shell.application.menuItem({testing::zh(VoiceInterfaceStringKey::menuQuit)}), nullptr);
}

TEST(AppDelegateLaunchTest, TheRewriteServiceRacesProvidersAndReachesTheGatewayThroughItsOwnTokenProvider) {
    ShellFixture shell;
    AppDelegate& delegate = shell.make();
    ASSERT_NE(delegate.finalRewriteService(), nullptr);
    EXPECT_TRUE(delegate.finalRewriteService()->providerRaceEnabled());
    // Compares addresses, not contents: the gateway client must hold the very object the delegate
    // exposes. The next check makes sure that object isn't shared with the control plane.
    EXPECT_EQ(&delegate.finalRewriteService()->gatewayClient().tokenProvider(), delegate.aiGatewayTokenProvider().get());
    EXPECT_NE(delegate.aiGatewayTokenProvider(), delegate.controlPlaneTokenProvider());
}

TEST(AppDelegateLaunchTest, LaunchPreparesTheOverlayAndRecordsTheSessionStartWhenAnalyticsIsOn) {
    ShellFixture shell;
    // Consent has to be stored before launch, because the session start is recorded while
    // launching.
    shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
    shell.launch();
    EXPECT_EQ(shell.overlay->resets, 1);
    // Fatal because the next line calls the callback, which must have been set during launch.
    ASSERT_TRUE(shell.overlay->onHidden);
    shell.overlay->onHidden(); // stopping a drag and hiding the highlight when neither runs is harmless
    const std::vector<KestrovaAnalytics::Event> events = shell.queuedEvents();
    // Exactly one event: neither preparing the overlay nor its hidden callback may queue another.
    // The check also protects the indexing below.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app.session_started");
    EXPECT_EQ(events[0].properties.at("app_version"), "2.3.4");
}

TEST(AppDelegateLaunchTest, LaunchInstallsTheWorkflowResolverSoAManualOverrideDecidesTheWorkflow) {
    ShellFixture shell;
    AppDelegate& delegate = shell.make();
    // The context carries the same application identifier that the override is saved under further
    // down; that identifier is what links the two.
    const VoiceRewriteContext context(std::nullopt, "Slack", "com.tinyspeck.slackmacgap", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, false, VoicePersonalDictionary());
    const std::string byRules = delegate.analytics().workflowIdentifier(context);
    // Picks a workflow that differs from whatever the rules answer, so the two can't be confused.
    // If the rules say "email-reply" the override is "social"; for any other answer it is
    // "email-reply".
    const std::string overridden = byRules == "email-reply" ? "social" : "email-reply";
    // Makes sure the policy knows the chosen identifier, so that a renamed workflow fails here and
    // not in the comparison after launch.
    ASSERT_TRUE(VoiceAppWorkflowPolicy::workflow(overridden).has_value());
    delegate.appWorkflowAssignmentStore().saveManualOverride(overridden, "com.tinyspeck.slackmacgap", "Slack");
    EXPECT_EQ(delegate.analytics().workflowIdentifier(context), byRules); // not installed before launch
    shell.launch();
    EXPECT_EQ(delegate.analytics().workflowIdentifier(context), overridden);
    // The provider is reached through the policy class and not through a delegate, so it could
    // outlive the delegate that installed it and decide workflows in later tests.
    shell.delegate.reset();
    EXPECT_FALSE(VoiceAppWorkflowPolicy::resolvedWorkflowProvider()); // the hook goes with the delegate
}

TEST(AppDelegateLaunchTest, CrashReportingStartsAtLaunchOnlyWithConsentAndADestination) {
    struct Case {
        std::string name;
        bool consent;
        std::optional<std::string> destination;
        bool started;
    };
    // Consent and a destination are both required, and a destination of nothing but spaces counts
    // as none.
    const std::vector<Case> cases{
        {"consent and destination", true, "https://key@crash.example/1", true},
        {"no consent", false, "https://key@crash.example/1", false},
        {"no destination", true, std::nullopt, false},
        {"blank destination", true, "   ", false},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        shell.defaults->setBool(KestrovaCrashReporter::consentKey, test.consent);
        // Without a destination the variable stays unset instead of being set to an empty text,
        // which keeps the missing case apart from the blank one.
        if (test.destination) shell.environment[KestrovaCrashReporter::destinationEnvironmentKey] = *test.destination;
        shell.launch();
        EXPECT_EQ(KestrovaCrashReporter::isStarted(), test.started) << test.name;
        // Second piece of evidence beside the flag: the fixture's reporter has received options in
        // the row that starts reporting and has none in the others.
        EXPECT_EQ(shell.crashReporter->lastOptions().has_value(), test.started) << test.name;
        // The started flag belongs to the class and not to the shell. Without this stop, the row
        // without consent could find the reporter of the first row still running.
        KestrovaCrashReporter::stop();
    }
}

TEST(AppDelegateLaunchTest, RewriteModelStateFallsBackToDeepSeekWhenTheProviderFilesCannotBeRead) {
    ShellFixture shell;
    // make() accepts the function that reads the provider files. This one throws, and the
    // exception must not reach the caller: rewriteModelState() answers with a single built-in
    // provider instead.
    AppDelegate& failing = shell.make([]() -> RewriteModelState { throw std::runtime_error("unreadable"); });
    const RewriteModelState fallback = failing.rewriteModelState();
    EXPECT_EQ(fallback.selectedProviderID, "deepseek");
    ASSERT_EQ(fallback.options.size(), 1u);
    EXPECT_EQ(fallback.options[0], (RewriteModelState::ProviderOption{"deepseek", "deepseek-v4-flash",
                                                                       "DeepSeek (DeepSeek)"}));

    // When the reading succeeds, the result passes through unchanged, including a selected
    // provider other than the fallback and the order of the options.
    const RewriteModelState listed{"kimi", {{"kimi", "kimi-k2", "Kimi"}, {"deepseek", "deepseek-chat", "DeepSeek"}}};
    AppDelegate& reading = shell.make([listed] { return listed; });
    EXPECT_EQ(reading.rewriteModelState(), listed);
}

// The environment's provider takes every rewrite: the settings page names it, not the provider files' choice.
TEST(AppDelegateLaunchTest, RewriteModelStateNamesTheProviderTheEnvironmentSendsRewritesTo) {
    // What the files say differs from both states expected of the environment, so the result shows
    // which source was used.
    const RewriteModelState files{"deepseek", {{"deepseek", "deepseek-v4-flash", "DeepSeek (DeepSeek)"}}};
    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        RewriteModelState expected;
    };
    const std::vector<Case> cases{
        {"provider, base URL and model",
         {{"KESTROVA_REWRITE_API_KEY", "sk-test"},
          {"KESTROVA_REWRITE_PROVIDER", "openrouter"},
          {"KESTROVA_REWRITE_BASE_URL", "https://openrouter.example/api/v1"},
          {"KESTROVA_REWRITE_MODEL", "qwen-plus"}},
         {"openrouter", {{"openrouter", "qwen-plus", "qwen-plus (openrouter) · openrouter.example"}}}},
        {"loopback endpoint without a provider name",
         {{"KESTROVA_REWRITE_API_KEY", "sk-test"}, {"KESTROVA_REWRITE_BASE_URL", "http://127.0.0.1:8080/v1"}},
         {"custom", {{"custom", "deepseek-v4-flash", "deepseek-v4-flash (custom) · 127.0.0.1:8080"}}}},
        {"no key: the provider files decide",
         {{"KESTROVA_REWRITE_PROVIDER", "openrouter"}, {"KESTROVA_REWRITE_BASE_URL", "https://openrouter.example"}},
         files},
        {"a refused base URL configures nothing", {{"KESTROVA_REWRITE_API_KEY", "sk-test"},
                                                   {"KESTROVA_REWRITE_BASE_URL", "http://rewrites.example/v1"}},
         files},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        for (const auto& [key, value] : test.environment) shell.environment[key] = value;
        AppDelegate& delegate = shell.make([files] { return files; });
        EXPECT_EQ(delegate.rewriteModelState(), test.expected) << test.name;
    }
}

// Can take the place of either window. Both ways of bringing a window forward add to the same
// counter, so the test doesn't depend on which one the delegate calls. Visibility is fixed at
// construction and showing the window doesn't change it.
class VisibleWindow final : public SettingsWindowControlling, public WelcomeWindowControlling {
public:
    explicit VisibleWindow(bool visible) : visible_(visible) {}
    bool isWindowVisible() const override { return visible_; }
    void showWindow() override { ++shows; }
    void present() override { ++shows; }
    int shows = 0;

private:
    bool visible_;
};

TEST(AppDelegateLaunchTest, ReopenBringsForwardTheVisibleWelcomeWindowFirstAndAlwaysAnswersFalse) {
    struct Case {
        std::string name;
        std::optional<bool> welcomeVisible; // none: no controller
        std::optional<bool> settingsVisible;
        int welcomeShows;
        int settingsShows;
    };
    // With both windows visible the welcome window gets the one show and the settings window none.
    // Hidden windows are left hidden: reopening doesn't open anything.
    const std::vector<Case> cases{
        {"both visible", true, true, 1, 0},
        {"only settings visible", false, true, 0, 1},
        {"no controllers", std::nullopt, std::nullopt, 0, 0},
        {"nothing visible", false, false, 0, 0},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        AppDelegate& delegate = shell.launch();
        // Kept beside the delegate's pointers so that the counters can be read. A row without a
        // value leaves its pointer null and the delegate's controller as launch() left it; the
        // count compared is then 0.
        std::shared_ptr<VisibleWindow> welcome, settings;
        if (test.welcomeVisible) delegate.welcomeWindowController = welcome = std::make_shared<VisibleWindow>(*test.welcomeVisible);
        if (test.settingsVisible) delegate.settingsWindowController = settings = std::make_shared<VisibleWindow>(*test.settingsVisible);
        EXPECT_FALSE(delegate.applicationShouldHandleReopen(true)) << test.name;
        EXPECT_EQ(welcome ? welcome->shows : 0, test.welcomeShows) << test.name;
        EXPECT_EQ(settings ? settings->shows : 0, test.settingsShows) << test.name;
    }
}

TEST(AppDelegateLaunchTest, ServicesNotBuiltYetSayOnTheConsoleAndInTheRouteLogThatTheyAreNotAvailable) {
    ShellFixture shell;
    shell.launch();
    const std::vector<std::string> lines = shell.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Kestrova] voice shortcut is not available"), lines.end());
    bool logged = false;
    // value() with a default lets a record that lacks a field count as no match, where at() would
    // throw. Both fields have to match in the same record.
    for (const nlohmann::json& record : shell.shortcutRecords()) {
        if (record.value("event", "") == "feature_not_available" && record.value("routeAction", "") == "voice shortcut")
            logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST(AppDelegateLaunchTest, TheMenusSettingsItemOpensTheSettingsWindowThatLaunchBuiltAhead) {
    ShellFixture shell;
    // The test keeps its own pointer to the window platform, so it can count the windows created
    // and look at their visibility.
    auto windows = std::make_shared<SimulatedWindowPlatform>();
    shell.configure = [windows](AppDelegate::Platform& platform) { platform.windows = windows; };
    AppDelegate& delegate = shell.launch();
    // The settings window already exists after launch, but hidden.
    ASSERT_EQ(windows->windows().size(), 1u);
    EXPECT_FALSE(windows->windows()[0]->isVisible());
    shell.application.click({testing::zh(VoiceInterfaceStringKey::menuOpenSettings)});
    // Lets any work the click queued run before the window is checked.
    shell.pump();
    EXPECT_TRUE(windows->windows()[0]->isVisible());
    // Still one window: the click showed the one built ahead and didn't create another.
    EXPECT_EQ(windows->windows().size(), 1u);
    // Asking for the controller again must return the one the delegate holds, compared by address.
    EXPECT_EQ(delegate.settingsWindowController.get(), &delegate.settingsController(VoiceWebSettingsWindowController::Tab::input));
    // Launch had set the accessory policy; opening the settings window turns it back to regular.
    EXPECT_EQ(shell.application.activationPolicy(), ApplicationActivationPolicy::regular);
    const std::vector<std::string> lines = shell.console->outputLines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "[Kestrova] settings window is not available"), lines.end());
}

TEST(AppDelegateLaunchTest, QuitCancelsTheRecogniserAndTheCredentialLoopAndTerminates) {
    testing::LoopbackHTTPServer controlPlane;
    ShellFixture shell;
    // Without a control plane the credential loop isn't created, and there would be nothing for
    // quitting to cancel.
    shell.environment["KESTROVA_CONTROL_PLANE_URL"] = controlPlane.baseURL();
    AppDelegate& delegate = shell.launch();
    ASSERT_TRUE(delegate.schedules().asrCredentialRefreshTask().has_value());
    shell.application.click({testing::zh(VoiceInterfaceStringKey::menuQuit)});
    EXPECT_TRUE(shell.application.terminateWasRequested());
    // Quitting clears the stored task handle too, so the schedules no longer report a refresh
    // loop.
    EXPECT_FALSE(delegate.schedules().asrCredentialRefreshTask().has_value());
    EXPECT_EQ(shell.recognizer->cancels, 1);
}

TEST(AppDelegateLaunchTest, SessionResetCancelsTheSessionAndClearsItsFieldsButKeepsPreferencesAndTheTarget) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    VoiceSessionState& state = delegate.state();
    bool beginCancelled = false;
    // A task that can end within the test just by being cancelled: the sleep is far longer than
    // the test, and cancellation surfaces from co_await as a system_error. The flag comes in as a
    // parameter and not as a capture, so the running coroutine doesn't depend on the lambda
    // object.
    auto waitForever = [](bool& cancelled) -> Task<void> {
        try {
            co_await sleepFor(1e6);
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
    };
    state.beginSessionTask = spawnTask(shell.context, waitForever(beginCancelled));
    // Lets the coroutine reach its sleep. A task cancelled before it starts might not enter the
    // try block, and the flag would stay false.
    shell.pump();
    // From here on the fields get values that a cleared field wouldn't have, so that both clearing
    // and keeping can be seen afterwards.
    state.selectedOutputLanguage = VoiceOutputLanguage::english;
    state.targetApplicationForCurrentSession = RunningApplication{42, "com.example.notes", "Notes"};
    state.draftMutationGeneration = 7;
    state.isCurrentSessionCancelled = true;
    state.didInsertCurrentSession = true;
    state.insertedTextPreview = "sent";
    state.outputLanguageForCurrentSession = VoiceOutputLanguage::english;
    state.focusedDraftForCurrentSession = "draft";
    state.pendingOutputLanguageToggleTarget = VoiceOutputLanguage::english;
    state.pendingOutputLanguageToggleRequestedAt = shell.clock.now();
    state.isQuickShortcutCommandSession = true;
    state.qualitySessionIDForCurrentSession = "quality";
    state.didDetectScreenReplyVoiceInstruction = true;
    // A baseline, because the recogniser may have been cancelled before; the reset must add
    // exactly one.
    const int cancelsBefore = shell.recognizer->cancels;

    delegate.resetCurrentSessionState();
    // The cancelled coroutine sets its flag when it resumes, and for that the queue has to run.
    shell.pump();

    EXPECT_TRUE(beginCancelled);
    EXPECT_FALSE(state.beginSessionTask.has_value());
    EXPECT_EQ(shell.recognizer->cancels, cancelsBefore + 1);
    EXPECT_FALSE(state.isCurrentSessionCancelled);
    EXPECT_FALSE(state.didInsertCurrentSession);
    EXPECT_FALSE(state.insertedTextPreview.has_value());
    EXPECT_FALSE(state.outputLanguageForCurrentSession.has_value());
    EXPECT_FALSE(state.focusedDraftForCurrentSession.has_value());
    EXPECT_FALSE(state.pendingOutputLanguageToggleTarget.has_value());
    EXPECT_FALSE(state.pendingOutputLanguageToggleRequestedAt.has_value());
    EXPECT_FALSE(state.isQuickShortcutCommandSession);
    EXPECT_FALSE(state.qualitySessionIDForCurrentSession.has_value());
    EXPECT_FALSE(state.didDetectScreenReplyVoiceInstruction);
    // Left alone: the user's choice, the session's target application and the draft generation.
    EXPECT_EQ(state.selectedOutputLanguage, VoiceOutputLanguage::english);
    EXPECT_TRUE(state.targetApplicationForCurrentSession.has_value());
    EXPECT_EQ(state.draftMutationGeneration, 7u);
    ASSERT_FALSE(shell.overlay->sessionLanguages.empty());
    EXPECT_EQ(shell.overlay->sessionLanguages.back(), VoiceOutputLanguage::english);
}

TEST(AppDelegateLaunchTest, AnAutomationPlanWithoutARealOverlaySaysSoAndStillQuitsWhenAsked) {
    ShellFixture shell;
    // One variable asks for an automation run and the other for quitting after it. The quit must
    // not depend on the run, which can't take place without a real overlay.
    shell.environment["KESTROVA_OVERLAY_AUTORUN_SCENARIO"] = "full";
    shell.environment["KESTROVA_OVERLAY_AUTORUN_AUTO_QUIT"] = "1";
    // Nothing has to be pumped or advanced after this: the console line and the request to
    // terminate are both there once launch() returns.
    shell.launch();
    const std::vector<std::string> lines = shell.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Kestrova] overlay automation is not available"), lines.end());
    EXPECT_TRUE(shell.application.terminateWasRequested());
}

} // namespace
} // namespace kestrova

/*
 * Drives the status-bar menu inside a simulated shell and reads the effects back from the
 * application state, the stored defaults, the overlay's recorded statuses and resets, the update
 * facility's counters and the analytics queue. Each test builds a ShellFixture, prepares it, calls
 * launch, and then either clicks items by title or calls the menu's methods directly. Whatever
 * launch depends on, such as the feed URL, a failing updater or a stored language, has to be set
 * before that call. Changes made to the state or the recogniser afterwards reach the items through
 * refreshMenuState. Crash-reporting answers arrive through queued work, so those tests pump the
 * shell before looking.
 */
#include <gtest/gtest.h>

#include "ShellTestSupport.h"
#include "StoreHolds.h"

namespace kestrova {
namespace {

using Key = VoiceInterfaceStringKey;
using testing::ShellFixture;
using testing::zh;

// A null item reads as disabled here and as unchecked below, so an item that was never built fails
// an expectation of true instead of crashing the test.
bool enabled(const std::shared_ptr<MenuItem>& item) { return item && item->isEnabled; }
bool on(const std::shared_ptr<MenuItem>& item) { return item && item->state == MenuItemState::on; }

TEST(KestrovaStatusMenuTest, BuildsTheMenuInOrderWithTargetsTitlesAndTheQuitKey) {
    ShellFixture shell;
    shell.launch();
    const auto& statusItems = shell.application.statusItems();
    ASSERT_EQ(statusItems.size(), 1u);
    StatusItemButton& button = statusItems[0]->button();
    EXPECT_EQ(button.toolTip, zh(Key::appName));
    EXPECT_EQ(button.title, "");
    EXPECT_FALSE(button.imageName.has_value()); // no status-bar image among the fixture's resources
    const std::shared_ptr<Menu> menu = statusItems[0]->menu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> titles;
    // Separators are written as "-", so their positions are compared along with the titles.
    for (const auto& item : menu->items()) titles.push_back(item->isSeparator() ? "-" : item->title);
    // Both parent titles carry the current choice, which after a launch with nothing chosen is
    // Chinese and the standard style. The lookups by index below rely on this order: 2 is the
    // language parent and 3 the style parent.
    const std::vector<std::string> expected{
        zh(Key::menuOpenSettings),
        "-",
        zh(Key::menuOutputLanguagePrefix, zh(Key::languageChinese)),
        zh(Key::menuOutputStylePrefix, menuTitle(VoiceRewriteStyle::standard, *shell.defaults, shell.locale)),
        "-",
        zh(Key::menuWelcome),
        zh(Key::menuCheckForUpdates),
        "-",
        zh(Key::menuQuit),
    };
    EXPECT_EQ(titles, expected);
    const std::shared_ptr<MenuItem> quit = menu->items().back();
    EXPECT_EQ(quit->keyEquivalent, "q");
    EXPECT_NE(quit->target, nullptr);
    EXPECT_EQ(menu->items()[2]->target, nullptr); // opens its submenu only
    const std::shared_ptr<Menu> styles = menu->items()[3]->submenu;
    ASSERT_NE(styles, nullptr);
    ASSERT_EQ(styles->items().size(), 4u);
    std::vector<std::string> represented;
    for (const auto& item : styles->items()) {
        // An item without an object becomes an empty entry, so it shows up as a difference in the
        // list comparison.
        represented.push_back(item->representedObject.value_or(""));
        EXPECT_NE(item->target, nullptr);
    }
    // selectOutputStyle takes its style from this object, so the raw names are spelled out here,
    // in menu order.
    EXPECT_EQ(represented, (std::vector<std::string>{"standard", "socialExpert", "amplifiedSpokesperson", "calm"}));
}

TEST(KestrovaStatusMenuTest, EnabledAndCheckedStatesFollowRecogniserRewriteLanguageStyleAndUpdater) {
    // The setup loop turns these into three situations: a feed URL with a facility that starts, no
    // feed URL at all, and a feed URL with a facility that fails to start. Only the first is
    // expected to leave the update item enabled.
    enum class Updates { configured, notConfigured, startFailed };
    struct Case {
        std::string name;
        RealtimeTranscriptionState recognizer;
        bool rewriting;
        VoiceOutputLanguage language;
        VoiceRewriteStyle style;
        Updates updates;
        // The three expectations depend on different things. Settings needs only an idle
        // recogniser; the language, style and welcome items also need that no rewrite is in
        // progress; the update item follows the updater alone.
        bool settingsEnabled;
        bool interactive;
        bool updatesEnabled;
    };
    using S = RealtimeTranscriptionState;
    using L = VoiceOutputLanguage;
    using R = VoiceRewriteStyle;
    // "rewriting while idle" separates the first two rules: settings stays enabled while the other
    // choices do not. "finishing and rewriting" separates the third: only the update item is still
    // enabled of the three groups.
    const std::vector<Case> cases{
        {"idle", S::idle, false, L::simplifiedChinese, R::standard, Updates::configured, true, true, true},
        {"idle, English, calm", S::idle, false, L::english, R::calm, Updates::notConfigured, true, true, false},
        {"rewriting while idle", S::idle, true, L::english, R::socialExpert, Updates::configured, true, false, true},
        {"running", S::running, false, L::simplifiedChinese, R::amplifiedSpokesperson, Updates::startFailed, false,
         false, false},
        {"finishing and rewriting", S::finishing, true, L::english, R::standard, Updates::configured, false, false,
         true},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        // The feed URL and the scripted failure have to be in place before launch, because the
        // updater is started there.
        if (test.updates != Updates::notConfigured) {
            shell.environment["KESTROVA_UPDATE_FEED_URL"] = "https://updates.example/appcast.xml";
        }
        shell.updateFacility->startFails = test.updates == Updates::startFailed;
        AppDelegate& delegate = shell.launch();
        // The state is written directly, past the menu's own handlers, so that the single refresh
        // below has to bring checks, titles and enabled states up to date together.
        delegate.state().selectedOutputLanguage = test.language;
        delegate.state().selectedRewriteStyle = test.style;
        delegate.state().isRewritingCurrentSession = test.rewriting;
        shell.recognizer->current = test.recognizer;
        delegate.refreshMenuState();

        const KestrovaStatusMenu& menu = delegate.statusMenu();
        EXPECT_EQ(enabled(menu.shortcutSettingsMenuItem), test.settingsEnabled) << test.name;
        for (const auto& item : {menu.outputLanguageMenuItem, menu.chineseOutputMenuItem, menu.englishOutputMenuItem,
                                 menu.outputStyleMenuItem, menu.welcomeMenuItem}) {
            EXPECT_EQ(enabled(item), test.interactive) << test.name << ": " << item->title;
        }
        EXPECT_EQ(enabled(menu.checkForUpdatesMenuItem), test.updatesEnabled) << test.name;
        EXPECT_EQ(on(menu.chineseOutputMenuItem), test.language == L::simplifiedChinese) << test.name;
        EXPECT_EQ(on(menu.englishOutputMenuItem), test.language == L::english) << test.name;
        // Comparing every style's item with the chosen one shows both that the right item is
        // checked and that the others are not.
        for (const auto& [style, item] : menu.outputStyleMenuItems) {
            EXPECT_EQ(on(item), style == test.style) << test.name << ": " << rawValue(style);
            EXPECT_EQ(enabled(item), test.interactive) << test.name << ": " << rawValue(style);
        }
        EXPECT_EQ(menu.outputLanguageMenuItem->title,
                  zh(Key::menuOutputLanguagePrefix, menuTitle(test.language, *shell.defaults, shell.locale)))
            << test.name;
        EXPECT_EQ(menu.outputStyleMenuItem->title,
                  zh(Key::menuOutputStylePrefix, menuTitle(test.style, *shell.defaults, shell.locale)))
            << test.name;
        // Quit is read from the application's own menu, as its last item, and has to stay enabled
        // in every row, even while the recogniser runs or a rewrite is under way.
        const std::shared_ptr<Menu> main = shell.application.statusItems()[0]->menu();
        EXPECT_TRUE(main->items().back()->isEnabled) << test.name << ": Quit";
    }
}

TEST(KestrovaStatusMenuTest, ChoosingAnOutputLanguageStoresItResetsTheOverlayAndCountsOnlyARealChange) {
    struct Case {
        std::string name;
        VoiceOutputLanguage before;
        // The key of the language whose item is clicked. In the last row it names the language
        // already in use.
        Key item;
        VoiceOutputLanguage after;
        bool counted;
    };
    const std::vector<Case> cases{
        {"Chinese to English", VoiceOutputLanguage::simplifiedChinese, Key::languageEnglish,
         VoiceOutputLanguage::english, true},
        {"English to Chinese", VoiceOutputLanguage::english, Key::languageChinese,
         VoiceOutputLanguage::simplifiedChinese, true},
        {"English again", VoiceOutputLanguage::english, Key::languageEnglish, VoiceOutputLanguage::english, false},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
        // Stored before launch, so the application comes up with the row's starting language.
        shell.defaults->setString("selectedOutputLanguage", std::string(rawValue(test.before)));
        AppDelegate& delegate = shell.launch();
        // Launch may itself reset the overlay or queue events, so the checks below count from
        // these values and not from zero.
        const int resetsBefore = shell.overlay->resets;
        const std::size_t eventsBefore = shell.queuedEvents().size();
        // Removed after launch, so the value found later must have been written by the click.
        // Without this, the "English again" row would pass on the value stored above.
        shell.defaults->remove("selectedOutputLanguage");

        // A click is given as the path of titles from the top. The parent's title names the
        // current language, so it has to be built from the language before the change.
        const std::string parent = zh(Key::menuOutputLanguagePrefix, menuTitle(test.before, *shell.defaults, shell.locale));
        ASSERT_TRUE(shell.application.click({parent, zh(Key::menuOutputOptionPrefix, zh(test.item))})) << test.name;

        EXPECT_EQ(delegate.state().selectedOutputLanguage, test.after) << test.name;
        EXPECT_EQ(shell.defaults->stringForKey("selectedOutputLanguage"), std::string(rawValue(test.after)))
            << test.name;
        // The overlay is reset once for each choice, including a choice of the language already in
        // use; only the analytics event depends on a real change.
        EXPECT_EQ(shell.overlay->resets, resetsBefore + 1) << test.name;
        EXPECT_TRUE(on(test.after == VoiceOutputLanguage::english ? delegate.statusMenu().englishOutputMenuItem
                                                                  : delegate.statusMenu().chineseOutputMenuItem))
            << test.name;
        const std::vector<KestrovaAnalytics::Event> events = shell.queuedEvents();
        // Has to hold before the newest event is read. A real change adds one event to the count
        // taken after launch, while "English again" adds none.
        ASSERT_EQ(events.size(), eventsBefore + (test.counted ? 1 : 0)) << test.name;
        if (test.counted) {
            const KestrovaAnalytics::Event& event = events.back();
            EXPECT_EQ(event.name, "setting.changed") << test.name;
            EXPECT_EQ(event.properties.at("feature"), "global_setting") << test.name;
            EXPECT_EQ(event.properties.at("source"), "menu") << test.name;
            EXPECT_EQ(event.properties.at("from_language"), std::string(rawValue(test.before))) << test.name;
            EXPECT_EQ(event.properties.at("to_language"), std::string(rawValue(test.after))) << test.name;
        }
    }
}

// Calls the handlers directly, because a click on a disabled item is refused before it reaches
// them. That way the handlers' own check of the recogniser is what keeps state, overlay and
// defaults as they were.
TEST(KestrovaStatusMenuTest, MenuChoicesAreIgnoredWhileTheRecogniserRuns) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    shell.recognizer->current = RealtimeTranscriptionState::running;
    delegate.refreshMenuState();
    const int resets = shell.overlay->resets;
    delegate.statusMenu().selectEnglishOutput();
    delegate.statusMenu().selectOutputStyle(*delegate.statusMenu().outputStyleMenuItems.at(VoiceRewriteStyle::calm));
    EXPECT_EQ(delegate.state().selectedOutputLanguage, VoiceOutputLanguage::simplifiedChinese);
    EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::standard);
    EXPECT_EQ(shell.overlay->resets, resets);
    // The language already has a stored value after launch, so it is compared. The style has none
    // until one is chosen, so the missing key shows that nothing was saved.
    EXPECT_EQ(shell.defaults->stringForKey("selectedOutputLanguage"), "simplifiedChinese");
    EXPECT_FALSE(shell.defaults->hasObject("selectedRewriteStyle"));
}

TEST(KestrovaStatusMenuTest, ChoosingAStyleSavesItAndAnItemWithoutAValidStyleIsIgnored) {
    ShellFixture shell;
    shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
    AppDelegate& delegate = shell.launch();
    // Taken after launch with consent given, so an event caused by the style change would show as
    // a larger count.
    const std::size_t events = shell.queuedEvents().size();
    const std::string parent =
        zh(Key::menuOutputStylePrefix, menuTitle(VoiceRewriteStyle::standard, *shell.defaults, shell.locale));
    // Style items carry the bare style title, unlike the language items, whose titles are built
    // with an option prefix.
    ASSERT_TRUE(shell.application.click({parent, menuTitle(VoiceRewriteStyle::calm, *shell.defaults, shell.locale)}));
    EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::calm);
    EXPECT_EQ(shell.defaults->stringForKey("selectedRewriteStyle"), "calm");
    EXPECT_TRUE(on(delegate.statusMenu().outputStyleMenuItems.at(VoiceRewriteStyle::calm)));
    EXPECT_EQ(shell.queuedEvents().size(), events); // a style change is not counted

    for (const std::optional<std::string>& represented :
         {std::optional<std::string>("Calm"), std::optional<std::string>(), std::optional<std::string>("loud")}) {
        // Built by hand, since the menu's own style items all carry an object. An item with no
        // object, or with a name that is no style, has nothing to select, so the earlier choice of
        // calm has to stand.
        MenuItem stray("stray", "selectOutputStyle:");
        stray.representedObject = represented;
        delegate.statusMenu().selectOutputStyle(stray);
        EXPECT_EQ(delegate.state().selectedRewriteStyle, VoiceRewriteStyle::calm);
    }
}

TEST(KestrovaStatusMenuTest, CheckForUpdatesAsksTheStartedUpdaterElseShowsTheNotConfiguredStatus) {
    {
        ShellFixture shell;
        shell.environment["KESTROVA_UPDATE_FEED_URL"] = "https://updates.example/appcast.xml";
        shell.launch();
        ASSERT_TRUE(shell.application.click({zh(Key::menuCheckForUpdates)}));
        EXPECT_EQ(shell.updateFacility->checks, 1);
        EXPECT_TRUE(shell.overlay->statuses.empty());
    }
    // The false pass has no feed URL; the true pass has one, but its facility fails to start. Both
    // have to end in the same disabled item and the same message.
    for (const bool feedConfigured : {false, true}) {
        ShellFixture shell;
        if (feedConfigured) shell.environment["KESTROVA_UPDATE_FEED_URL"] = "https://updates.example/appcast.xml";
        shell.updateFacility->startFails = feedConfigured; // configured but failed to start
        AppDelegate& delegate = shell.launch();
        EXPECT_FALSE(shell.application.click({zh(Key::menuCheckForUpdates)})) << "the item is disabled";
        // Called directly because the click was refused. The handler still has to answer by
        // itself, with one error status and no call to the facility.
        delegate.statusMenu().checkForUpdates();
        EXPECT_EQ(shell.updateFacility->checks, 0);
        ASSERT_EQ(shell.overlay->statuses.size(), 1u);
        EXPECT_EQ(shell.overlay->statuses[0].message, zh(Key::statusUpdatesNotConfigured));
        EXPECT_TRUE(shell.overlay->statuses[0].isError);
        EXPECT_DOUBLE_EQ(shell.overlay->statuses[0].autoHideDelay, 2.4);
    }
}

TEST(KestrovaStatusMenuTest, ALanguageChangeFromAShiftTapCountsUnderTheRunningSessionsFeature) {
    struct Case {
        std::string source;
        std::string feature;
    };
    // The first two sources take the feature of the running session, and the last two keep
    // "global_setting" even during such a session.
    for (const Case& test : std::vector<Case>{{"shift", "double_click_quick_command"},
                                              {"shift_post_insert", "double_click_quick_command"},
                                              {"settings", "global_setting"},
                                              {"menu", "global_setting"}}) {
        ShellFixture shell;
        shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
        AppDelegate& delegate = shell.launch();
        // Set for every row, so the source is the only thing that can change the feature.
        delegate.state().isQuickShortcutCommandSession = true;
        delegate.statusMenu().captureOutputLanguageChanged(VoiceOutputLanguage::simplifiedChinese,
                                                           VoiceOutputLanguage::english, test.source);
        const std::vector<KestrovaAnalytics::Event> events = shell.queuedEvents();
        ASSERT_FALSE(events.empty()) << test.source;
        EXPECT_EQ(events.back().properties.at("feature"), test.feature) << test.source;
        EXPECT_EQ(events.back().properties.at("source"), test.source) << test.source;
    }
}

TEST(KestrovaStatusMenuTest, AnalyticsConsentRecordsOnlyTheSwitchOnAndShowsItsStatus) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    // No consent was stored before launch, so the queue starts empty and the single event below
    // can only be the switch itself, recorded once consent is in place.
    delegate.statusMenu().setAnonymousAnalyticsEnabled(true);
    EXPECT_TRUE(shell.defaults->boolForKey(KestrovaAnalytics::consentKey));
    std::vector<KestrovaAnalytics::Event> events = shell.queuedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "setting.changed");
    EXPECT_EQ(events[0].properties.at("feature"), "first_party_analytics");
    EXPECT_EQ(events[0].properties.at("success"), "true");
    ASSERT_EQ(shell.overlay->statuses.size(), 1u);
    EXPECT_EQ(shell.overlay->statuses[0].message, zh(Key::statusAnalyticsEnabled));
    EXPECT_FALSE(shell.overlay->statuses[0].isError);
    EXPECT_DOUBLE_EQ(shell.overlay->statuses[0].autoHideDelay, 1.8);

    delegate.statusMenu().setAnonymousAnalyticsEnabled(false);
    EXPECT_FALSE(shell.defaults->boolForKey(KestrovaAnalytics::consentKey));
    EXPECT_TRUE(shell.queuedEvents().empty()); // withdrawing deletes the queue and records nothing
    EXPECT_EQ(shell.overlay->statuses.back().message, zh(Key::statusAnalyticsDisabled));
}

TEST(KestrovaStatusMenuTest, CrashReportingConsentNeedsADestinationAndStartsOrStopsTheReporter) {
    {
        ShellFixture shell;
        AppDelegate& delegate = shell.launch();
        delegate.statusMenu().setCrashReportingEnabled(true);
        shell.pump();
        // With no destination the choice is not stored at all, neither as true nor as false, and
        // the reporter stays off.
        EXPECT_FALSE(shell.defaults->hasObject(KestrovaCrashReporter::consentKey));
        EXPECT_FALSE(KestrovaCrashReporter::isStarted());
        ASSERT_EQ(shell.overlay->statuses.size(), 1u);
        EXPECT_EQ(shell.overlay->statuses[0].message, zh(Key::statusCrashMissing));
        EXPECT_TRUE(shell.overlay->statuses[0].isError);
        EXPECT_DOUBLE_EQ(shell.overlay->statuses[0].autoHideDelay, 2.4);
    }
    ShellFixture shell;
    shell.environment[KestrovaCrashReporter::destinationEnvironmentKey] = "https://key@crash.example/1";
    AppDelegate& delegate = shell.launch();
    delegate.statusMenu().setCrashReportingEnabled(true);
    // The answer comes through queued work, so the stored consent, the reporter and the status are
    // looked at only after pumping.
    shell.pump();
    EXPECT_TRUE(shell.defaults->boolForKey(KestrovaCrashReporter::consentKey));
    EXPECT_TRUE(KestrovaCrashReporter::isStarted());
    EXPECT_EQ(shell.overlay->statuses.back().message, zh(Key::statusCrashEnabled));
    EXPECT_FALSE(shell.overlay->statuses.back().isError);

    delegate.statusMenu().setCrashReportingEnabled(false);
    EXPECT_FALSE(shell.defaults->boolForKey(KestrovaCrashReporter::consentKey));
    // boolForKey gives false for a missing key as well, so this second check shows that switching
    // off is stored as an explicit choice and not by removing the key.
    EXPECT_TRUE(shell.defaults->hasObject(KestrovaCrashReporter::consentKey));
    // The reporter's started state belongs to the process and not to the fixture, so leaving it
    // running would carry over into later tests.
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());
    EXPECT_EQ(shell.overlay->statuses.back().message, zh(Key::statusCrashDisabled));
}

// The keyring holding the crash-report destination waits for a password nobody gives. Neither launch (consent
// given earlier) nor the consent switch reads it on the main thread; the switch answers "not configured" once the
// lookup's deadline passes, a later choice supersedes one still waiting, and the late answers change nothing.
TEST(KestrovaStatusMenuTest, CrashReportingReadsTheKeyringOffTheMainThreadAndGivesUpAtTheDeadline) {
    auto keyring = std::make_shared<testing::UnansweredKeyring>(
        std::set<std::string>{}, std::set<std::string>{KestrovaCrashReporter::keychainService});
    ShellFixture shell;
    // The lambda holds its own shared pointer, so the keyring lives as long as the platform needs
    // it while the test keeps asking it about its calls.
    shell.configure = [keyring](AppDelegate::Platform& platform) { platform.secrets = keyring; };
    shell.defaults->setBool(KestrovaCrashReporter::consentKey, true);
    // The main thread's own work only, as the real main loop runs it.
    shell.waitsForStoreQueues = false;
    AppDelegate& delegate = shell.launch();
    // Waiting for the first call gives the next check its meaning: before any lookup, a count of
    // zero on this thread would prove nothing.
    ASSERT_TRUE(keyring->waitForCalls(1)) << "launch looked the destination up";
    EXPECT_EQ(keyring->callsFrom(std::this_thread::get_id()), 0) << "launch read the keyring on the main thread";
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());

    delegate.statusMenu().setCrashReportingEnabled(true);
    shell.pump();
    EXPECT_TRUE(shell.overlay->statuses.empty()) << "the switch answered before the keyring did";
    // Moves the main queue's own clock by exactly the deadline, so the timeout comes due without
    // the test sleeping.
    shell.mainQueue.advance(AppDelegate::crashDestinationDeadlineSeconds);
    shell.pump();
    ASSERT_EQ(shell.overlay->statuses.size(), 1u);
    EXPECT_EQ(shell.overlay->statuses[0].message, zh(Key::statusCrashMissing));
    EXPECT_TRUE(shell.overlay->statuses[0].isError);
    EXPECT_FALSE(KestrovaCrashReporter::isStarted());

    // Turned on and, while that waits, off again: the later choice answers at once and the earlier never does.
    delegate.statusMenu().setCrashReportingEnabled(true);
    // Comes before any pump, so the first request is still waiting when it is superseded.
    // Switching off needs no destination and can therefore answer at once.
    delegate.statusMenu().setCrashReportingEnabled(false);
    shell.pump();
    // One status is from the earlier timeout and one from switching off. A third would mean that
    // the superseded request had answered too.
    ASSERT_EQ(shell.overlay->statuses.size(), 2u);
    EXPECT_EQ(shell.overlay->statuses[1].message, zh(Key::statusCrashDisabled));
    EXPECT_FALSE(shell.defaults->boolForKey(KestrovaCrashReporter::consentKey));
    // Ends the blocked lookups. From here on the shell waits for the store queues again, so their
    // late replies are delivered during the pump below.
    keyring->giveUp();
    shell.waitsForStoreQueues = true;
    // Also takes the clock past the superseded request's deadline, so neither its late reply nor
    // its timeout may add a status or turn consent back on.
    shell.mainQueue.advance(AppDelegate::crashDestinationDeadlineSeconds);
    shell.pump();
    EXPECT_EQ(shell.overlay->statuses.size(), 2u);
    EXPECT_FALSE(shell.defaults->boolForKey(KestrovaCrashReporter::consentKey));
    // Repeated at the end to cover the lookups made by the switch as well as the one made by
    // launch.
    EXPECT_EQ(keyring->callsFrom(std::this_thread::get_id()), 0);
}

} // namespace
} // namespace kestrova

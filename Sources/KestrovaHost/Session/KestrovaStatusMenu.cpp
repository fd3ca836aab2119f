/*
 * Builds the status bar menu, keeps its items in step with the session state and carries out the
 * chosen commands. configureStatusItem() creates the items, stores them in members and ends with
 * refreshMenuState(), which the setting methods call again after a change. A chosen action arrives
 * as a string in performMenuAction(), which forwards it to a method here or to a callback of the
 * dependencies. The setting methods store the choice, update the overlay and refresh the menu.
 * Turning on crash reporting may need an asynchronous destination lookup, so a counter and a
 * lifetime token guard its answer.
 */
#include "KestrovaHost/Session/KestrovaStatusMenu.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaHost/Session/Internal/PreferenceWrite.h"
#include "KestrovaHost/Session/VoiceShellPreferences.h"

namespace kestrova {

using Key = VoiceInterfaceStringKey;

namespace {

// These strings are the link between an item and its handler: performMenuAction() compares against
// them, so an item with a different string would do nothing when chosen.
constexpr const char* actionOpenSettings = "openSettingsMenu";
constexpr const char* actionSelectChinese = "selectChineseOutput";
constexpr const char* actionSelectEnglish = "selectEnglishOutput";
constexpr const char* actionSelectStyle = "selectOutputStyle:";
constexpr const char* actionOpenWelcome = "openWelcome";
constexpr const char* actionCheckForUpdates = "checkForUpdates:";
constexpr const char* actionQuit = "quit";

MenuItemState checked(bool on) { return on ? MenuItemState::on : MenuItemState::off; }

} // namespace

KestrovaStatusMenu::KestrovaStatusMenu(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// The language is resolved anew on each call, so a title built after the interface preference
// changes is in the new language.
std::string KestrovaStatusMenu::title(Key key) const {
    return VoiceInterfaceStrings::text(
        key, resolvedLanguage(dependencies_.state.selectedInterfaceLocalePreference, dependencies_.locale));
}

std::string KestrovaStatusMenu::title(Key key, const std::string& argument) const {
    return VoiceInterfaceStrings::text(
        key, resolvedLanguage(dependencies_.state.selectedInterfaceLocalePreference, dependencies_.locale),
        {VoiceInterfaceStrings::Argument(argument)});
}

// Without a state callback the recognizer counts as idle, which leaves the menu usable.
bool KestrovaStatusMenu::isRecognizerIdle() const {
    return !dependencies_.transcriptionState ||
           dependencies_.transcriptionState() == RealtimeTranscriptionState::idle;
}

// Needs both: no configuration error and a feed URL that resolves. The same test enables the menu
// item and guards the command.
bool KestrovaStatusMenu::updatesAreConfigured() const {
    return !dependencies_.updater.configurationError() && dependencies_.updater.resolvedFeedURLString().has_value();
}

void KestrovaStatusMenu::configureStatusItem() {
    std::shared_ptr<StatusItem> item = dependencies_.statusBar.makeSquareStatusItem();
    StatusItemButton& button = item->button();
    button.imageName = dependencies_.statusBarIcon ? dependencies_.statusBarIcon() : std::nullopt;
    button.imagePosition = StatusItemImagePosition::imageOnly;
    button.scalesImageProportionallyDown = true;
    button.isBordered = false;
    button.isTransparent = true;
    button.showsBorderOnlyWhileMouseInside = false;
    button.toolTip = title(Key::appName);
    button.title.clear();

    const VoiceSessionState& state = dependencies_.state;
    auto settings = std::make_shared<MenuItem>(title(Key::menuOpenSettings), actionOpenSettings);
    // No action: this item and the style item below only open a submenu, and the title shows the
    // current choice.
    auto outputLanguage = std::make_shared<MenuItem>(
        title(Key::menuOutputLanguagePrefix, menuTitle(state.selectedOutputLanguage, *dependencies_.defaults,
                                                       dependencies_.locale)));
    auto chinese = std::make_shared<MenuItem>(title(Key::menuOutputOptionPrefix, title(Key::languageChinese)),
                                              actionSelectChinese);
    auto english = std::make_shared<MenuItem>(title(Key::menuOutputOptionPrefix, title(Key::languageEnglish)),
                                              actionSelectEnglish);
    auto outputStyle = std::make_shared<MenuItem>(
        title(Key::menuOutputStylePrefix, menuTitle(state.selectedRewriteStyle, *dependencies_.defaults,
                                                    dependencies_.locale)));
    auto languageMenu = std::make_shared<Menu>();
    auto styleMenu = std::make_shared<Menu>();
    configureOutputStyleMenu(*styleMenu);
    outputLanguage->submenu = languageMenu;
    outputStyle->submenu = styleMenu;
    languageMenu->addItem(chinese);
    languageMenu->addItem(english);

    auto welcome = std::make_shared<MenuItem>(title(Key::menuWelcome), actionOpenWelcome);
    auto checkUpdates = std::make_shared<MenuItem>(title(Key::menuCheckForUpdates), actionCheckForUpdates);
    auto quitItem = std::make_shared<MenuItem>(title(Key::menuQuit), actionQuit, "q");

    auto menu = std::make_shared<Menu>();
    menu->addItem(settings);
    menu->addItem(MenuItem::separator());
    menu->addItem(outputLanguage);
    menu->addItem(outputStyle);
    menu->addItem(MenuItem::separator());
    menu->addItem(welcome);
    menu->addItem(checkUpdates);
    menu->addItem(MenuItem::separator());
    menu->addItem(quitItem);
    // Runs once the submenus are attached, as it reaches the language items only through their
    // parent.
    assignTargets(*menu);

    // Kept so that refreshMenuState() can change the items in place; it skips those still unset,
    // so it may run before this point.
    shortcutSettingsMenuItem = settings;
    outputLanguageMenuItem = outputLanguage;
    chineseOutputMenuItem = chinese;
    englishOutputMenuItem = english;
    outputStyleMenuItem = outputStyle;
    welcomeMenuItem = welcome;
    checkForUpdatesMenuItem = checkUpdates;
    item->setMenu(menu);
    statusItem_ = item;
    refreshMenuState();
}

void KestrovaStatusMenu::configureOutputStyleMenu(Menu& menu) {
    // Entries of an earlier build are dropped, so the map holds just the items of the menu being
    // filled.
    outputStyleMenuItems.clear();
    for (const VoiceRewriteStyle style : allCases<VoiceRewriteStyle>()) {
        auto item = std::make_shared<MenuItem>(menuTitle(style, *dependencies_.defaults, dependencies_.locale),
                                               actionSelectStyle, "");
        item->target = this;
        // Carries the style's raw value, which selectOutputStyle() turns back into the enum; one
        // action string thus serves every style.
        item->representedObject = std::string(rawValue(style));
        outputStyleMenuItems[style] = item;
        menu.addItem(item);
    }
}

void KestrovaStatusMenu::assignTargets(Menu& menu) {
    for (const std::shared_ptr<MenuItem>& item : menu.items()) {
        // Items without an action, such as submenu parents, get no target here but are still
        // descended into.
        if (!item->action.empty()) item->target = this;
        if (item->submenu) assignTargets(*item->submenu);
    }
}

void KestrovaStatusMenu::refreshMenuState() {
    const VoiceSessionState& state = dependencies_.state;
    if (welcomeMenuItem) welcomeMenuItem->title = title(Key::menuWelcome);
    const bool idle = isRecognizerIdle();
    if (shortcutSettingsMenuItem) shortcutSettingsMenuItem->isEnabled = idle;
    const bool chinese = state.selectedOutputLanguage == VoiceOutputLanguage::simplifiedChinese;
    if (chineseOutputMenuItem) chineseOutputMenuItem->state = checked(chinese);
    if (englishOutputMenuItem) englishOutputMenuItem->state = checked(!chinese);
    // Settings needs only an idle recognizer; welcome, language and style also wait for a running
    // rewrite. With the recognizer idle and a rewrite running, settings is enabled while those
    // three are disabled.
    const bool interactive = idle && !state.isRewritingCurrentSession;
    if (welcomeMenuItem) welcomeMenuItem->isEnabled = interactive;
    if (checkForUpdatesMenuItem) checkForUpdatesMenuItem->isEnabled = updatesAreConfigured();
    if (outputLanguageMenuItem) {
        outputLanguageMenuItem->title = title(
            Key::menuOutputLanguagePrefix,
            menuTitle(state.selectedOutputLanguage, *dependencies_.defaults, dependencies_.locale));
        outputLanguageMenuItem->isEnabled = interactive;
    }
    if (chineseOutputMenuItem) {
        chineseOutputMenuItem->isEnabled = interactive;
        chineseOutputMenuItem->title = title(Key::menuOutputOptionPrefix, title(Key::languageChinese));
    }
    if (englishOutputMenuItem) {
        englishOutputMenuItem->isEnabled = interactive;
        englishOutputMenuItem->title = title(Key::menuOutputOptionPrefix, title(Key::languageEnglish));
    }
    if (outputStyleMenuItem) {
        outputStyleMenuItem->title = title(
            Key::menuOutputStylePrefix,
            menuTitle(state.selectedRewriteStyle, *dependencies_.defaults, dependencies_.locale));
        outputStyleMenuItem->isEnabled = interactive;
    }
    for (const auto& [style, item] : outputStyleMenuItems) {
        item->state = checked(style == state.selectedRewriteStyle);
        item->isEnabled = interactive;
    }
    // Comes after the item changes, so the status item is notified once, with the final state.
    if (statusItem_) statusItem_->menuDidChange();
}

void KestrovaStatusMenu::selectChineseOutput() { selectOutputLanguage(VoiceOutputLanguage::simplifiedChinese); }

void KestrovaStatusMenu::selectEnglishOutput() { selectOutputLanguage(VoiceOutputLanguage::english); }

void KestrovaStatusMenu::selectOutputLanguage(VoiceOutputLanguage language) {
    // The enabled flags date from the last refresh, so the state is checked again at the time of
    // the choice.
    if (!isRecognizerIdle()) return;
    // Read before the assignment; the analytics call needs both values to skip a choice that
    // changes nothing.
    const VoiceOutputLanguage previous = dependencies_.state.selectedOutputLanguage;
    dependencies_.state.selectedOutputLanguage = language;
    session::writePreference(*dependencies_.console, "the output language",
                             [&] { VoiceShellPreferences::saveOutputLanguage(language, *dependencies_.defaults); });
    dependencies_.overlay.reset();
    captureOutputLanguageChanged(previous, language, "menu");
    refreshMenuState();
}

void KestrovaStatusMenu::selectOutputStyle(MenuItem& sender) {
    if (!isRecognizerIdle()) return;
    // An item with no raw value, or one that names no known style, leaves the selection as it is.
    if (!sender.representedObject) return;
    const std::optional<VoiceRewriteStyle> style = fromRawValue<VoiceRewriteStyle>(*sender.representedObject);
    if (!style) return;
    dependencies_.state.selectedRewriteStyle = *style;
    session::writePreference(*dependencies_.console, "the output style",
                             [&] { VoiceShellPreferences::saveRewriteStyle(*style, *dependencies_.defaults); });
    dependencies_.overlay.reset();
    refreshMenuState();
}

void KestrovaStatusMenu::checkForUpdates() {
    if (updatesAreConfigured()) {
        dependencies_.updater.checkForUpdates();
        return;
    }
    // The item may still be enabled from an earlier refresh, so an unconfigured updater is
    // answered with a status message instead of a check.
    dependencies_.overlay.showStatus(title(Key::statusUpdatesNotConfigured), true, updatesNotConfiguredDelay);
}

void KestrovaStatusMenu::captureOutputLanguageChanged(VoiceOutputLanguage from, VoiceOutputLanguage to,
                                                      const std::string& source) {
    if (from == to) return;
    // Sources starting with "shift" are credited to the feature the analytics object currently
    // names; "menu", as passed above, gives "global_setting".
    const std::string feature =
        source.starts_with("shift") ? dependencies_.analytics.currentAnalyticsFeatureName() : "global_setting";
    dependencies_.analytics.captureAnalyticsEvent("setting.changed", {
                                                                         {"feature", feature},
                                                                         {"source", source},
                                                                         {"from_language", std::string(rawValue(from))},
                                                                         {"to_language", std::string(rawValue(to))},
                                                                     });
}

void KestrovaStatusMenu::setAnonymousAnalyticsEnabled(bool enabled) {
    if (!session::writePreference(*dependencies_.console, "the analytics choice", [&] {
            KestrovaAnalytics::setEnabled(enabled, dependencies_.defaults, dependencies_.analyticsQueueFile);
        })) {
        // A failed store ends here, so neither the event nor a status claims that the choice took
        // effect.
        refreshMenuState();
        return;
    }
    // Sent after the choice is stored, and only for turning on; turning off sends no event from
    // here.
    if (enabled) {
        dependencies_.analytics.captureAnalyticsEvent("setting.changed",
                                                      {{"feature", "first_party_analytics"}, {"success", "true"}});
    }
    dependencies_.overlay.showStatus(title(enabled ? Key::statusAnalyticsEnabled : Key::statusAnalyticsDisabled),
                                     false, consentStatusDelay);
    refreshMenuState();
}

KestrovaCrashReporter::StateProvider KestrovaStatusMenu::crashStateProvider() const {
    // The provider holds a weak token, not the menu itself, so it can be called after the menu is
    // gone and then returns an empty state. The analytics pointer is used only while the token is
    // alive.
    std::weak_ptr<int> alive = lifetime_;
    VoiceSessionAnalytics* analytics = &dependencies_.analytics;
    return [alive, analytics] {
        return alive.expired() ? KestrovaCrashReporter::State{} : analytics->crashStateSnapshot();
    };
}

void KestrovaStatusMenu::setCrashReportingEnabled(bool enabled) {
    // Each choice gets a new number. If turning on takes 5 and turning off takes 6 before the
    // lookup answers, the late answer for 5 is ignored and reporting stays off.
    const std::uint64_t choice = ++crashReportingChoice_;
    if (enabled) {
        // Without a lookup function the destination counts as missing, so the user sees the same
        // message as after a lookup that finds none.
        if (!dependencies_.lookUpCrashDestination) {
            finishEnablingCrashReporting(std::nullopt);
            return;
        }
        std::weak_ptr<int> alive = lifetime_;
        dependencies_.lookUpCrashDestination([this, alive, choice](std::optional<std::string> destination) {
            // The token is tested first because reading the counter goes through this, which is
            // dangling once the menu is destroyed.
            if (alive.expired() || choice != crashReportingChoice_) return;
            finishEnablingCrashReporting(destination);
        });
        return;
    }
    // Reporting stops even when the choice cannot be stored.
    session::writePreference(*dependencies_.console, "the crash-reporting choice",
                             [&] { dependencies_.defaults->setBool(KestrovaCrashReporter::consentKey, false); });
    if (KestrovaCrashReporter::isStarted()) KestrovaCrashReporter::stop();
    dependencies_.overlay.showStatus(title(Key::statusCrashDisabled), false, consentStatusDelay);
    refreshMenuState();
}

void KestrovaStatusMenu::finishEnablingCrashReporting(const std::optional<std::string>& destination) {
    std::shared_ptr<UserDefaults> defaults = dependencies_.defaults;
    // Returns before the consent key is written, so a missing destination leaves the stored choice
    // as it was.
    if (!destination) {
        dependencies_.overlay.showStatus(title(Key::statusCrashMissing), true, crashMissingDelay);
        refreshMenuState();
        return;
    }
    // The start call below is given these same defaults, so consent is stored first; if that
    // fails, reporting is not started.
    if (!session::writePreference(*dependencies_.console, "the crash-reporting choice",
                                  [&] { defaults->setBool(KestrovaCrashReporter::consentKey, true); })) {
        refreshMenuState();
        return;
    }
    // Turning the setting on twice does not start the reporter a second time.
    if (!KestrovaCrashReporter::isStarted()) {
        KestrovaCrashReporter::startIfConsentedAndConfigured(defaults, crashStateProvider(), destination,
                                                             dependencies_.crashReporter);
    }
    dependencies_.overlay.showStatus(title(Key::statusCrashEnabled), false, consentStatusDelay);
    refreshMenuState();
}

// The sender matters only for the style action, whose item carries the value. An action string
// that matches none is ignored, as is one whose callback is not set.
void KestrovaStatusMenu::performMenuAction(const std::string& action, MenuItem& sender) {
    if (action == actionOpenSettings) {
        if (dependencies_.openSettingsMenu) dependencies_.openSettingsMenu();
    } else if (action == actionSelectChinese) {
        selectChineseOutput();
    } else if (action == actionSelectEnglish) {
        selectEnglishOutput();
    } else if (action == actionSelectStyle) {
        selectOutputStyle(sender);
    } else if (action == actionOpenWelcome) {
        if (dependencies_.openWelcome) dependencies_.openWelcome();
    } else if (action == actionCheckForUpdates) {
        checkForUpdates();
    } else if (action == actionQuit) {
        if (dependencies_.quit) dependencies_.quit();
    }
}

} // namespace kestrova

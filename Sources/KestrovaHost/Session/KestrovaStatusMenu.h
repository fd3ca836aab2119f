// The status-bar item and its menu: built once at launch, re-derived by refreshMenuState() after every state
// change, and the menu's actions (output language and style, update check, settings, welcome, quit) together with
// the two consent switches the settings window calls. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Session/KestrovaUpdater.h"
#include "KestrovaHost/Session/RealtimeTranscriptionControlling.h"
#include "KestrovaHost/Session/SessionOverlayControlling.h"
#include "KestrovaHost/Session/VoiceSessionAnalytics.h"
#include "KestrovaHost/Session/VoiceSessionState.h"
#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Application/Menu.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/CrashReporting/CrashReporter.h"

namespace kestrova {

class KestrovaStatusMenu final : public MenuActionTarget {
public:
    static constexpr double updatesNotConfiguredDelay = 2.4;
    static constexpr double crashMissingDelay = 2.4;
    static constexpr double consentStatusDelay = 1.8;

    struct Dependencies {
        VoiceSessionState& state;
        StatusBar& statusBar;
        std::shared_ptr<UserDefaults> defaults;
        const SystemLocale& locale;
        // The recogniser's state (building the recogniser on first read).
        std::function<RealtimeTranscriptionState()> transcriptionState;
        KestrovaUpdater& updater;
        SessionOverlayControlling& overlay;
        VoiceSessionAnalytics& analytics;
        // The status item's image (a bundle image name), none when missing.
        std::function<std::optional<std::string>()> statusBarIcon;
        std::function<void()> openSettingsMenu;
        std::function<void()> openWelcome;
        std::function<void()> quit;
        // None: the analytics queue's default file.
        std::optional<std::filesystem::path> analyticsQueueFile;
        // Looks the crash-report destination up off the main thread (the secret store may wait for a keyring prompt)
        // and answers later on the main thread: none when there is none or the store did not answer in time.
        std::function<void(std::function<void(std::optional<std::string>)>)> lookUpCrashDestination;
        std::shared_ptr<CrashReporter> crashReporter;
        // Where a preference that could not be stored is reported.
        std::shared_ptr<ConsoleSink> console;
    };

    explicit KestrovaStatusMenu(Dependencies dependencies);

    void configureStatusItem();
    void configureOutputStyleMenu(Menu& menu);
    void assignTargets(Menu& menu);
    void refreshMenuState();

    void selectChineseOutput();
    void selectEnglishOutput();
    void selectOutputStyle(MenuItem& sender);
    void checkForUpdates();
    void captureOutputLanguageChanged(VoiceOutputLanguage from, VoiceOutputLanguage to, const std::string& source);
    void setAnonymousAnalyticsEnabled(bool enabled);
    // Turning it on answers once the destination lookup has: a later choice made meanwhile wins.
    void setCrashReportingEnabled(bool enabled);

    // MenuActionTarget
    void performMenuAction(const std::string& action, MenuItem& sender) override;

    std::shared_ptr<StatusItem> statusItem() const { return statusItem_; }
    std::shared_ptr<MenuItem> shortcutSettingsMenuItem, welcomeMenuItem, checkForUpdatesMenuItem,
        outputLanguageMenuItem, chineseOutputMenuItem, englishOutputMenuItem, outputStyleMenuItem;
    std::map<VoiceRewriteStyle, std::shared_ptr<MenuItem>> outputStyleMenuItems;

private:
    std::string title(VoiceInterfaceStringKey key) const;
    std::string title(VoiceInterfaceStringKey key, const std::string& argument) const;
    bool isRecognizerIdle() const;
    bool updatesAreConfigured() const;
    void selectOutputLanguage(VoiceOutputLanguage language);
    KestrovaCrashReporter::StateProvider crashStateProvider() const;
    void finishEnablingCrashReporting(const std::optional<std::string>& destination);

    Dependencies dependencies_;
    std::shared_ptr<StatusItem> statusItem_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    // Counts the crash-reporting choices, so that a lookup's late answer for a superseded one is dropped.
    std::uint64_t crashReportingChoice_ = 0;
};

} // namespace kestrova

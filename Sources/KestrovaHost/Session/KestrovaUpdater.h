// Whether software updates are configured (a feed URL from KESTROVA_UPDATE_FEED_URL or the installed info file,
// https only, or http to 127.0.0.1), starting the update facility once at launch, and the user-initiated check of
// the menu. Decided once: the environment is copied at construction. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaHost/Session/KestrovaLocalizedUpdateUserDriver.h"
#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Application/SoftwareUpdate.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class KestrovaUpdater final : public SoftwareUpdaterDelegate {
public:
    static constexpr const char* feedURLEnvironmentKey = "KESTROVA_UPDATE_FEED_URL";
    // The installed info file's entry for the feed URL.
    static constexpr const char* feedURLInfoKey = "KestrovaUpdateFeedURL";
    // Files of the installed resources: the feed URL the package carries (empty by default: not configured) and
    // the publisher's public key that downloaded packages are verified against.
    static constexpr const char* feedURLFileName = "update-feed-url";
    static constexpr const char* publicKeyFileName = "update-public-key";

    // The info dictionary with the installed feed-URL file's text as its feed-URL entry, when that file exists.
    static nlohmann::json withInstalledFeedURL(nlohmann::json info, const std::filesystem::path& resources);

    struct Platform {
        ApplicationObject& application;
        UtilityPanelPresenter& panels;
        AlertPresenter& alerts;
        std::shared_ptr<SoftwareUpdateFacility> facility = platformSoftwareUpdateFacility();
        std::shared_ptr<UserDefaults> defaults = standardUserDefaults();
        // The installed info dictionary (the bundle's Info elsewhere); read when the environment names no feed.
        std::function<nlohmann::json()> bundleInfo;
    };

    KestrovaUpdater(Environment environment, Platform platform);

    // Starts the facility unless already started, failed before, or not configured. A failure is recorded, not
    // shown.
    void start();
    // The trimmed feed URL text when it is acceptable, else none.
    std::optional<std::string> resolvedFeedURLString() const;
    // The menu's user-initiated check; nothing when the facility was never started.
    void checkForUpdates();

    bool isStarted() const { return updater_ != nullptr; }
    const std::optional<std::string>& configurationError() const { return configurationError_; }
    KestrovaLocalizedUpdateUserDriver* userDriver() const { return userDriver_.get(); }

    // SoftwareUpdaterDelegate
    std::optional<std::string> feedURLString() override { return resolvedFeedURLString(); }
    bool shouldPromptForPermissionToCheckForUpdates() override { return false; }

private:
    const Environment environment_;
    Platform platform_;
    std::unique_ptr<KestrovaLocalizedUpdateUserDriver> userDriver_;
    std::unique_ptr<SoftwareUpdater> updater_;
    std::optional<std::string> configurationError_;
};

}  // namespace kestrova

/*
 * Works out the update feed URL and runs the update facility when there is one. The URL comes from
 * the environment or else the info dictionary, and is then trimmed, parsed and checked by scheme
 * and host. start() keeps the driver and updater as members only once the updater has started;
 * until then checkForUpdates() does nothing.
 */
#include "KestrovaHost/Session/KestrovaUpdater.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"
#include "KestrovaPlatform/Network/URL.h"

namespace kestrova {

KestrovaUpdater::KestrovaUpdater(Environment environment, Platform platform)
    : environment_(std::move(environment)), platform_(std::move(platform)) {
    if (!platform_.bundleInfo) {
        const Environment copy = environment_;
        platform_.bundleInfo = [copy] {
            return withInstalledFeedURL(mainBundleInfoDictionary(copy), directories::resources(copy));
        };
    }
}

nlohmann::json KestrovaUpdater::withInstalledFeedURL(nlohmann::json info, const std::filesystem::path& resources) {
    if (!info.is_object()) info = nlohmann::json::object();
    if (const std::optional<std::string> text = filesystem::readFile(resources / feedURLFileName)) {
        // The file's text replaces an entry already in the dictionary, even when it is empty,
        // which then resolves to no feed.
        info[feedURLInfoKey] = *text;
    }
    return info;
}

std::optional<std::string> KestrovaUpdater::resolvedFeedURLString() const {
    std::string candidate;
    if (const auto found = environment_.find(feedURLEnvironmentKey); found != environment_.end()) {
        // Present, even empty, the environment decides and the info file is not consulted.
        candidate = found->second;
    } else {
        const nlohmann::json info = platform_.bundleInfo();
        if (!info.is_object() || !info.contains(feedURLInfoKey) || !info[feedURLInfoKey].is_string()) {
            return std::nullopt;
        }
        candidate = info[feedURLInfoKey].get<std::string>();
    }
    const std::string trimmedText = text::trimmed(candidate);
    if (trimmedText.empty()) {
        return std::nullopt;
    }
    const std::optional<URL> url = URL::parse(trimmedText);
    if (!url) {
        return std::nullopt;
    }
    if (url->scheme() == "https") {
        return trimmedText;
    }
    // The host is compared as text, so plain http to localhost is refused.
    if (url->scheme() == "http" && url->host() == "127.0.0.1") {
        return trimmedText;
    }
    return std::nullopt;
}

void KestrovaUpdater::start() {
    if (updater_ || configurationError_ || !resolvedFeedURLString()) {
        return;
    }
    const std::shared_ptr<UserDefaults> defaults = platform_.defaults;
    auto driver = std::make_unique<KestrovaLocalizedUpdateUserDriver>(
        [defaults] { return VoiceInterfaceLocaleStore::load(*defaults); },
        KestrovaLocalizedUpdateUserDriver::Platform{platform_.application, platform_.panels, platform_.alerts,
                                                    *platform_.facility});
    // The updater is handed a reference to the driver, so the driver must outlive it: it is
    // created first here and declared first in the class. Moving the unique_ptr below leaves the
    // driver's address unchanged.
    std::unique_ptr<SoftwareUpdater> updater = platform_.facility->makeUpdater(*driver, *this);
    try {
        updater->start();
    } catch (const SoftwareUpdateError& error) {
        // Both members stay empty, so isStarted() remains false, and the recorded error makes
        // later start() calls return at once.
        configurationError_ = error.what();
        return;
    }
    userDriver_ = std::move(driver);
    updater_ = std::move(updater);
}

void KestrovaUpdater::checkForUpdates() {
    if (updater_) {
        updater_->checkForUpdates();
    }
}

}  // namespace kestrova

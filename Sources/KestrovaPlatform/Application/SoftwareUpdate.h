// The software-update facility the updater wraps: an updater over the application's own bundle that can fail to
// start, checks when the user asks, asks its delegate for the feed URL and whether to prompt for automatic
// checks, and reports through a user driver. platformSoftwareUpdateFacility() is the facility where no package
// carries the program: its start always fails with a configuration error, so it never downloads or runs anything;
// an installed package uses PackageUpdateFacility (Platform/SoftwareUpdate).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrova {

// Start failed; what() is the localised description the updater records.
class SoftwareUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SoftwareUpdaterDelegate {
public:
    virtual ~SoftwareUpdaterDelegate() = default;
    virtual std::optional<std::string> feedURLString() = 0;
    virtual bool shouldPromptForPermissionToCheckForUpdates() = 0;
};

// An update the facility found; only passed back to the standard interface.
struct SoftwareUpdateItem {
    std::string displayVersion;
    // The facility's own version of the release (a package version), which names it to the standard interface.
    std::string version;
};

class SoftwareUpdateUserDriver {
public:
    virtual ~SoftwareUpdateUserDriver() = default;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateNotFound(const std::string& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const std::string& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdateFound(const SoftwareUpdateItem& item, std::function<void(bool install)> reply) = 0;
};

class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    // Throws SoftwareUpdateError.
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;
};

class SoftwareUpdateFacility {
public:
    virtual ~SoftwareUpdateFacility() = default;
    // The driver and delegate must outlive the updater.
    virtual std::unique_ptr<SoftwareUpdater> makeUpdater(SoftwareUpdateUserDriver& userDriver,
                                                         SoftwareUpdaterDelegate& delegate) = 0;
    // The standard interface for a found update, which a user driver may fall back on.
    virtual void showStandardUpdateFound(const SoftwareUpdateItem& item, std::function<void(bool install)> reply) = 0;
};

// The facility where nothing can be updated (a build tree, the tests): starting it always fails.
std::shared_ptr<SoftwareUpdateFacility> platformSoftwareUpdateFacility();

}  // namespace kestrova

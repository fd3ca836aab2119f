// The software-update facility of an installed Debian package. A user-initiated check fetches the update feed
// (UpdateFeed.h) over HTTPS, picks the newest release above the running version and reports through the user
// driver. The standard found-update interface is an UpdateFoundWindow: Install downloads the package (capped at
// the length the feed announces, with progress), verifies its Ed25519 signature against the public key the
// installed package carries, and hands it to a PackageInstaller (PackageKit); when none answers, the window says
// where the verified file is and how to install it. A download that is cut, of another length or badly signed is
// deleted and reported as an updater error. Nothing is checked automatically.
//
// Main thread only; network, file and installer work runs elsewhere and comes back through the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Application/SoftwareUpdate.h"
#include "KestrovaPlatform/Application/UpdateFoundWindow.h"
#include "KestrovaPlatform/Network/HTTPClient.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/SoftwareUpdate/PackageInstaller.h"

namespace kestrova {

class PackageUpdateFacility final : public SoftwareUpdateFacility,
                                    public std::enable_shared_from_this<PackageUpdateFacility> {
public:
    struct Options {
        MainQueue& mainQueue;
        std::shared_ptr<HTTPClient> http;
        std::shared_ptr<UpdateFoundWindowPresenter> windows;
        std::shared_ptr<PackageInstaller> installer;
        // The installed package's version (Debian ordering).
        std::string runningVersion;
        // The publisher's Ed25519 public key as the package carries it (base64); starting fails without a valid one.
        std::string publicKeyText;
        // Where downloads are kept (created when needed); verified packages stay there for the user.
        std::filesystem::path downloadFolder;
        // Starts the program anew after an installation; empty when it cannot.
        std::function<void()> relaunch;
        double feedTimeoutSeconds = 30;
        double downloadTimeoutSeconds = 30 * 60;
    };

    // The name the package file gets in the download folder.
    static std::string downloadFileName(const std::string& version);

    explicit PackageUpdateFacility(Options options);
    ~PackageUpdateFacility() override;

    std::unique_ptr<SoftwareUpdater> makeUpdater(SoftwareUpdateUserDriver& userDriver,
                                                 SoftwareUpdaterDelegate& delegate) override;
    void showStandardUpdateFound(const SoftwareUpdateItem& item, std::function<void(bool install)> reply) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrova

/*
 * Supplies the facility used where updates cannot be installed: its updaters throw on start, and a
 * found update is declined.
 */
#include "KestrovaPlatform/Application/SoftwareUpdate.h"

namespace kestrova {

namespace {

class UnavailableUpdater final : public SoftwareUpdater {
public:
    void start() override {
        throw SoftwareUpdateError("Software updates are not available on this platform.");
    }
    void checkForUpdates() override {}
};

class UnavailableFacility final : public SoftwareUpdateFacility {
public:
    // Driver and delegate are ignored, so neither is ever called back.
    std::unique_ptr<SoftwareUpdater> makeUpdater(SoftwareUpdateUserDriver&, SoftwareUpdaterDelegate&) override {
        return std::make_unique<UnavailableUpdater>();
    }
    void showStandardUpdateFound(const SoftwareUpdateItem&, std::function<void(bool)> reply) override {
        // The refusal is given before this returns, so a caller waiting for the reply is not left
        // hanging.
        if (reply) {
            reply(false);
        }
    }
};

}  // namespace

std::shared_ptr<SoftwareUpdateFacility> platformSoftwareUpdateFacility() {
    // Created on the first call and shared by all callers.
    static const std::shared_ptr<SoftwareUpdateFacility> facility = std::make_shared<UnavailableFacility>();
    return facility;
}

}  // namespace kestrova

// The update facility's interfaces for a running check, for no update found and for errors, replaced by our own
// small panel and alerts in the user's interface language; a found update goes to the facility's standard
// interface. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaPlatform/Application/ApplicationPlatform.h"
#include "KestrovaPlatform/Application/SoftwareUpdate.h"

namespace kestrova {

class KestrovaLocalizedUpdateUserDriver final : public SoftwareUpdateUserDriver {
public:
    struct Platform {
        ApplicationObject& application;
        UtilityPanelPresenter& panels;
        AlertPresenter& alerts;
        SoftwareUpdateFacility& facility;
    };

    // The language provider is asked each time a panel or alert is built.
    KestrovaLocalizedUpdateUserDriver(std::function<VoiceInterfaceLanguage()> languageProvider, Platform platform);

    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateNotFound(const std::string& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const std::string& error, std::function<void()> acknowledgement) override;
    void showUpdateFound(const SoftwareUpdateItem& item, std::function<void(bool install)> reply) override;

    // The checking panel's Cancel button: closes the panel, then calls the facility's cancellation once.
    void cancelCheckingForUpdates();
    // Closes the panel if shown and forgets the cancellation without calling it.
    void closeCheckingPanel();
    bool isShowingCheckingPanel() const { return checkingPanel_ != nullptr; }

private:
    void showAlert(bool updateNotFound, std::function<void()> acknowledgement);

    std::function<VoiceInterfaceLanguage()> languageProvider_;
    Platform platform_;
    std::shared_ptr<UtilityPanel> checkingPanel_;
    std::function<void()> checkingCancellation_;
};

}  // namespace kestrova

/*
 * Shows the progress panel and the result alerts of an update check. At most one checking panel is
 * held, together with the cancellation callback it belongs to; each of the four show calls closes
 * that panel first, which drops the callback uncalled. Pressing the panel's button leads to the
 * one method here that calls it. Texts are picked from two fixed tables by the language at the
 * time of display.
 */
#include "KestrovaHost/Session/KestrovaLocalizedUpdateUserDriver.h"

#include <string>

namespace kestrova {

namespace {

struct DriverTexts {
    const char* panelTitle;
    const char* panelLabel;
    const char* panelButton;
    const char* upToDateMessage;
    const char* upToDateDetail;
    const char* errorMessage;
    const char* errorDetail;
    const char* alertButton;
};

// Initialised by position, so the order must match the struct's fields, as in the Chinese table
// below.
constexpr DriverTexts english{
    "Software Update",
    "Checking for updates…",
    "Cancel",
    "You're up to date",
    "You're using the latest version of Kestrova.",
    "Unable to Check for Updates",
    "The update service is temporarily unavailable. Please try again later.",
    "OK",
};

constexpr DriverTexts chinese{
    "软件更新",
    "正在检查更新…",
    "取消",
    "已是最新版本",
    "您正在使用 Kestrova 的最新版本。",
    "无法检查更新",
    "暂时无法连接更新服务，请稍后再试。",
    "好",
};

const DriverTexts& textsFor(VoiceInterfaceLanguage language) {
    // Any language other than English gets the Chinese table.
    return language == VoiceInterfaceLanguage::english ? english : chinese;
}

}  // namespace

KestrovaLocalizedUpdateUserDriver::KestrovaLocalizedUpdateUserDriver(
    std::function<VoiceInterfaceLanguage()> languageProvider, Platform platform)
    : languageProvider_(std::move(languageProvider)), platform_(platform) {}

void KestrovaLocalizedUpdateUserDriver::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    closeCheckingPanel();
    checkingCancellation_ = std::move(cancellation);
    const DriverTexts& texts = textsFor(languageProvider_());
    UtilityPanelContent content;
    content.title = texts.panelTitle;
    content.width = 360;
    content.height = 118;
    content.label = texts.panelLabel;
    content.labelFontSize = 14;
    content.showsIndeterminateProgress = true;
    content.buttonTitle = texts.panelButton;
    // The closure holds a bare this, so the driver must still exist whenever the button can be
    // pressed.
    content.onButton = [this] { cancelCheckingForUpdates(); };
    platform_.application.activate(true);
    checkingPanel_ = platform_.panels.show(std::move(content));
}

void KestrovaLocalizedUpdateUserDriver::closeCheckingPanel() {
    if (checkingPanel_) {
        checkingPanel_->close();
    }
    checkingPanel_.reset();
    checkingCancellation_ = nullptr;
}

void KestrovaLocalizedUpdateUserDriver::cancelCheckingForUpdates() {
    // Taken out before the panel closes, because closing clears the member; calling it last also
    // means the old panel is gone if the callback starts another check.
    std::function<void()> cancellation = std::move(checkingCancellation_);
    closeCheckingPanel();
    if (cancellation) {
        cancellation();
    }
}

void KestrovaLocalizedUpdateUserDriver::showAlert(bool updateNotFound, std::function<void()> acknowledgement) {
    closeCheckingPanel();
    const DriverTexts& texts = textsFor(languageProvider_());
    Alert alert;
    alert.style = AlertStyle::informational;
    alert.messageText = updateNotFound ? texts.upToDateMessage : texts.errorMessage;
    alert.informativeText = updateNotFound ? texts.upToDateDetail : texts.errorDetail;
    alert.buttonTitles = {texts.alertButton};
    platform_.application.activate(true);
    platform_.alerts.runModal(alert);
    // Comes after runModal(), so the acknowledgement is sent once the alert call has returned.
    if (acknowledgement) {
        acknowledgement();
    }
}

// The facility's error is not shown: the user gets the generic texts whatever went wrong.
void KestrovaLocalizedUpdateUserDriver::showUpdateNotFound(const std::string&, std::function<void()> acknowledgement) {
    showAlert(true, std::move(acknowledgement));
}

void KestrovaLocalizedUpdateUserDriver::showUpdaterError(const std::string&, std::function<void()> acknowledgement) {
    showAlert(false, std::move(acknowledgement));
}

void KestrovaLocalizedUpdateUserDriver::showUpdateFound(const SoftwareUpdateItem& item,
                                                        std::function<void(bool install)> reply) {
    // The facility's own interface takes over from here; the reply is passed on and not called by
    // this class.
    closeCheckingPanel();
    platform_.facility.showStandardUpdateFound(item, std::move(reply));
}

}  // namespace kestrova

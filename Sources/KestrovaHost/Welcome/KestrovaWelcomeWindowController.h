// Owns the welcome window: builds it (texts, pictures, permission model, the drawn card) in a borderless 800 × 560
// window centred on the pointer's screen, brings it back when it exists, closes it, and reports finishing once per
// window. Main thread only; it touches the platform only from present() on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaHost/SettingsWindow/SettingsWindowControlling.h"
#include "KestrovaHost/Welcome/KestrovaWelcomeView.h"
#include "KestrovaPlatform/Base/Memory.h"
#include "KestrovaPlatform/Windows/WindowPlatform.h"

namespace kestrova {

class KestrovaWelcomeWindowController final : public WelcomeWindowControlling,
                                              public std::enable_shared_from_this<KestrovaWelcomeWindowController> {
public:
    struct Environment {
        WindowPlatform& windows;
        MainQueue& mainQueue;
        std::shared_ptr<ApplicationActivationNotifier> activation;
        std::function<void()> activateApplication;
        std::filesystem::path resourcesDirectory;
        // Developer builds: the working directory, for pictures under Resources/KestrovaHost/Welcome.
        std::optional<std::filesystem::path> developerDirectory;
        // Pixels per point of the drawn card.
        double scale = 2;
    };

    static std::shared_ptr<KestrovaWelcomeWindowController> make(
        Environment environment, VoiceInterfaceLanguage language, std::optional<std::string> shortcutTitle,
        int initialStepIndex, KestrovaWelcomePermissionModel::SnapshotProvider permissionSnapshot,
        KestrovaWelcomePermissionModel::PermissionAction permissionAction,
        KestrovaWelcomePermissionModel::SnapshotObserver onPermissionSnapshotChanged, std::function<void()> onFinished,
        std::function<void(bool)> onVisibilityChanged);

    bool isWindowVisible() const override { return window_ && window_->isVisible(); }
    void present() override;
    void refreshPermissions() override;
    void close();

    PlatformWindow* window() const { return window_.get(); }
    KestrovaWelcomeView* view() const { return view_.get(); }
    KestrovaWelcomePermissionModel* permissionModel() const { return permissionModel_.get(); }

    static drawing::Color brand() { return {97.0 / 255.0, 30.0 / 255.0, 1.0, 1}; }
    static drawing::Color brandHighlight() { return {0.68, 0.55, 1.0, 1}; }

private:
    explicit KestrovaWelcomeWindowController(Environment environment) : env_(std::move(environment)) {}
    void redraw();
    // Redraws at the frame rate while the card's page change animates.
    void animate();
    void bringForward();

    Environment env_;
    VoiceInterfaceLanguage language_ = VoiceInterfaceLanguage::simplifiedChinese;
    std::optional<std::string> shortcutTitle_;
    KestrovaWelcomePermissionModel::SnapshotProvider snapshotProvider_;
    KestrovaWelcomePermissionModel::PermissionAction permissionAction_;
    KestrovaWelcomePermissionModel::SnapshotObserver snapshotObserver_;
    int initialStepIndex_ = 0;
    std::function<void()> onFinished_;
    std::function<void(bool)> onVisibilityChanged_;
    std::shared_ptr<PlatformWindow> window_;
    std::shared_ptr<KestrovaWelcomePermissionModel> permissionModel_;
    std::shared_ptr<KestrovaWelcomeView> view_;
    WorkItem animationTimer_;
    std::optional<memory::FrameDrawingAllocations> frameAllocations_; // while the animation timer runs
    bool didNotifyFinished_ = false;
};

} // namespace kestrova

// The overlay facade the application shell owns: it chooses the overlay implementation once, from the environment
// and the user defaults, and forwards every interface member to it unchanged.
#pragma once

#include <memory>
#include <optional>

#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class VoiceCaptionPanelController final : public VoiceCaptionPanelControlling {
public:
    struct FeatureFlags {
        // True selects the hosted overlay.
        static bool usesHostedOverlay(const UserDefaults& userDefaults, const Environment& environment);
        // "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, any case); anything else is no value.
        static std::optional<bool> environmentBoolValue(const std::string& name, const Environment& environment);
    };

    // Builds the hosted overlay or, when the switches choose it, the legacy caption panel; under a test host
    // neither puts a window on screen. The console is no longer written to (the choice needs no explanation).
    VoiceCaptionPanelController(const UserDefaults& userDefaults, const Environment& environment,
                                VoiceOverlayHostServices services,
                                std::shared_ptr<ConsoleSink> consoleSink = console());

    const std::shared_ptr<VoiceCaptionPanelControlling>& implementation() const { return implementation_; }
    // The implementation draws its frames into its panel at `scale` pixels per point (60 Hz while visible);
    // false when it cannot draw.
    bool startDrawingFrames(double scale = 2);

    bool isVisible() const override { return implementation_->isVisible(); }
    bool isPresentingLoading() const override { return implementation_->isPresentingLoading(); }
    void setOnContextualResultHidden(std::function<void()> callback) override {
        implementation_->setOnContextualResultHidden(std::move(callback));
    }
    void setDiagnosticSessionID(const std::optional<std::string>& sessionID) override {
        implementation_->setDiagnosticSessionID(sessionID);
    }
    void setDiagnosticInteractionMode(const std::optional<std::string>& mode) override {
        implementation_->setDiagnosticInteractionMode(mode);
    }
    void setPreferredScreenID(const std::optional<std::string>& screenID) override {
        implementation_->setPreferredScreenID(screenID);
    }
    void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) override {
        implementation_->syncRealtimeTranscript(snapshot);
    }
    void setSessionOutputLanguage(VoiceOutputLanguage language) override {
        implementation_->setSessionOutputLanguage(language);
    }
    void setWaveformPaletteForNonVoiceInput() override { implementation_->setWaveformPaletteForNonVoiceInput(); }
    void showOverlay(const std::optional<ScreenRect>& anchorRect) override { implementation_->showOverlay(anchorRect); }
    void showMiniOverlay(const std::optional<ScreenRect>& anchorRect) override {
        implementation_->showMiniOverlay(anchorRect);
    }
    void showMouseFollowingOverlay() override { implementation_->showMouseFollowingOverlay(); }
    void showLoading(const std::string& message, const std::optional<ScreenRect>& anchorRect) override {
        implementation_->showLoading(message, anchorRect);
    }
    void updateLoadingMessage(const std::string& message) override { implementation_->updateLoadingMessage(message); }
    void showStatus(const std::string& message, bool isError, double autoHideDelay,
                    const std::optional<ScreenRect>& anchorRect) override {
        implementation_->showStatus(message, isError, autoHideDelay, anchorRect);
    }
    void showRetryStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                         std::function<void()> onRetry) override {
        implementation_->showRetryStatus(message, actionTitle, autoHideDelay, std::move(onRetry));
    }
    void showActionStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                          std::function<void()> onAction) override {
        implementation_->showActionStatus(message, actionTitle, autoHideDelay, std::move(onAction));
    }
    void apply(const VoiceRealtimeEvent& event) override { implementation_->apply(event); }
    void applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse, bool mini) override {
        implementation_->applyWaveformOnly(event, followsMouse, mini);
    }
    void reset() override { implementation_->reset(); }
    void showPreparing(const std::optional<ScreenRect>& anchorRect) override {
        implementation_->showPreparing(anchorRect);
    }
    void hideRecordingOverlay() override { implementation_->hideRecordingOverlay(); }
    void showInsertedText(const std::string& text) override { implementation_->showInsertedText(text); }
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) override {
        implementation_->showContextualResult(text, anchorRect);
    }
    void showPermissionNotice(const VoicePermissionGuidance& guidance) override {
        implementation_->showPermissionNotice(guidance);
    }

private:
    std::shared_ptr<VoiceCaptionPanelControlling> implementation_;
};

} // namespace kestrova

// The whole overlay interface over a shell overlay that only knows statuses, resets and the session language (the
// stand-in without a display, or a test's recording overlay): those four are forwarded, the rest has nothing to
// show. A status with an anchor is shown without it.
#pragma once

#include <memory>

#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "KestrovaHost/Session/SessionOverlayControlling.h"

namespace kestrova {

// Adapts a small status overlay to the full panel interface, so callers written against the panel
// need no second code path. The retry and action variants are flattened into plain error statuses,
// and an override with nothing to forward returns without effect. The adapter keeps no state
// beyond the shared pointer, so its visibility answers are constants that do not follow what the
// wrapped overlay shows.
class SessionOverlayPanel final : public VoiceCaptionPanelControlling {
public:
    // Must not be null: the forwarding methods dereference the pointer without a check. Ownership
    // is shared, so the wrapped overlay lives at least as long as this adapter.
    explicit SessionOverlayPanel(std::shared_ptr<SessionOverlayControlling> overlay) : overlay_(std::move(overlay)) {}

    // Stays false even after a status was forwarded, so it cannot tell a caller whether a message
    // is still showing.
    bool isVisible() const override { return false; }
    bool isPresentingLoading() const override { return false; }
    void setOnContextualResultHidden(std::function<void()> callback) override {
        overlay_->setOnContextualResultHidden(std::move(callback));
    }
    void setDiagnosticSessionID(const std::optional<std::string>&) override {}
    void setDiagnosticInteractionMode(const std::optional<std::string>&) override {}
    void setPreferredScreenID(const std::optional<std::string>&) override {}
    void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>&) override {}
    void setSessionOutputLanguage(VoiceOutputLanguage language) override { overlay_->setSessionOutputLanguage(language); }
    void setWaveformPaletteForNonVoiceInput() override {}
    void showOverlay(const std::optional<ScreenRect>&) override {}
    void showMiniOverlay(const std::optional<ScreenRect>&) override {}
    void showMouseFollowingOverlay() override {}
    void showLoading(const std::string&, const std::optional<ScreenRect>&) override {}
    void updateLoadingMessage(const std::string&) override {}
    void showStatus(const std::string& message, bool isError, double autoHideDelay,
                    const std::optional<ScreenRect>&) override {
        overlay_->showStatus(message, isError, autoHideDelay);
    }
    // The second string and the callback are dropped, so the callback is never invoked from here.
    // This call carries no error flag, hence the fixed true.
    void showRetryStatus(const std::string& message, const std::string&, double autoHideDelay,
                         std::function<void()>) override {
        overlay_->showStatus(message, true, autoHideDelay);
    }
    // Reduced the same way as showRetryStatus: only the message and the delay get through.
    void showActionStatus(const std::string& message, const std::string&, double autoHideDelay,
                          std::function<void()>) override {
        overlay_->showStatus(message, true, autoHideDelay);
    }
    void apply(const VoiceRealtimeEvent&) override {}
    void applyWaveformOnly(const VoiceRealtimeEvent&, bool, bool) override {}
    void reset() override { overlay_->reset(); }
    void showPreparing(const std::optional<ScreenRect>&) override {}
    void hideRecordingOverlay() override {}
    void showInsertedText(const std::string&) override {}
    void showContextualResult(const std::string&, const std::optional<ScreenRect>&) override {}
    void showPermissionNotice(const VoicePermissionGuidance&) override {}

private:
    std::shared_ptr<SessionOverlayControlling> overlay_;
};

} // namespace kestrova

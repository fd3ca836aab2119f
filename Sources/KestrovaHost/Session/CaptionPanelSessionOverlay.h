// The overlay facade seen through the members the shell calls: statuses from the menu have no anchor.
#pragma once

#include <memory>

#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "KestrovaHost/Session/SessionOverlayControlling.h"

namespace kestrova {

// An adapter that narrows the full caption panel to the few calls of SessionOverlayControlling. It
// holds no state of its own, so whatever is set through it acts on the same panel that other
// owners use.
class CaptionPanelSessionOverlay final : public SessionOverlayControlling {
public:
    // The panel must not be null: every forwarding call dereferences it untested.
    explicit CaptionPanelSessionOverlay(std::shared_ptr<VoiceCaptionPanelControlling> panel)
        : panel_(std::move(panel)) {}

    void setOnContextualResultHidden(std::function<void()> callback) override {
        panel_->setOnContextualResultHidden(std::move(callback));
    }
    void reset() override { panel_->reset(); }
    void setSessionOutputLanguage(VoiceOutputLanguage language) override { panel_->setSessionOutputLanguage(language); }
    void showStatus(const std::string& message, bool isError, double autoHideDelay) override {
        panel_->showStatus(message, isError, autoHideDelay, std::nullopt);
    }

    // For callers that need the wider panel interface; a copy of the pointer keeps the panel alive
    // beyond this adapter.
    const std::shared_ptr<VoiceCaptionPanelControlling>& panel() const { return panel_; }

private:
    std::shared_ptr<VoiceCaptionPanelControlling> panel_;
};

} // namespace kestrova

// The overlay when there is no display to draw it on: a status message goes to the console instead of the screen
// (once saying that the overlay is not available); resets and palette changes have nothing to change.
#pragma once

#include <memory>

#include "KestrovaHost/Session/FeatureNotAvailable.h"
#include "KestrovaHost/Session/SessionOverlayControlling.h"
#include "KestrovaPlatform/Base/Console.h"

namespace kestrova {

class UnavailableSessionOverlay final : public SessionOverlayControlling {
public:
    UnavailableSessionOverlay(FeatureNotAvailableReporter report, std::shared_ptr<ConsoleSink> sink)
        : report_(std::move(report)), console_(std::move(sink)) {}

    void setOnContextualResultHidden(std::function<void()> callback) override { onHidden_ = std::move(callback); }
    void reset() override {}
    void setSessionOutputLanguage(VoiceOutputLanguage) override {}
    void showStatus(const std::string& message, bool isError, double) override {
        if (!reported_ && report_) report_("overlay");
        reported_ = true;
        console_->writeOutputLine(std::string(isError ? "[Overlay] error: " : "[Overlay] ") + message);
    }

private:
    FeatureNotAvailableReporter report_;
    std::shared_ptr<ConsoleSink> console_;
    std::function<void()> onHidden_;
    bool reported_ = false;
};

} // namespace kestrova

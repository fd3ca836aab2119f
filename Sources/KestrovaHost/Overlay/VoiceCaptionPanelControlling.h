// The overlay interface: everything that shows something in the floating overlay talks to it. Members are in the
// fixed order the facade forwards them; every member is called on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Recognition/VoiceRealtimeEvent.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/Interface/VoicePermissionGuidance.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"

namespace kestrova {

class VoiceCaptionPanelControlling {
public:
    virtual ~VoiceCaptionPanelControlling() = default;

    virtual bool isVisible() const = 0;
    virtual bool isPresentingLoading() const = 0;
    // Called after a contextual result that was on screen has been hidden by a click outside it.
    virtual void setOnContextualResultHidden(std::function<void()> callback) = 0;
    virtual void setDiagnosticSessionID(const std::optional<std::string>& sessionID) = 0;
    virtual void setDiagnosticInteractionMode(const std::optional<std::string>& mode) = 0;
    virtual void setPreferredScreenID(const std::optional<std::string>& screenID) = 0;
    virtual void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) = 0;
    virtual void setSessionOutputLanguage(VoiceOutputLanguage language) = 0;
    virtual void setWaveformPaletteForNonVoiceInput() = 0;
    virtual void showOverlay(const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void showMiniOverlay(const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void showMouseFollowingOverlay() = 0;
    virtual void showLoading(const std::string& message, const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void updateLoadingMessage(const std::string& message) = 0;
    // A delay of zero or less hides at once.
    virtual void showStatus(const std::string& message, bool isError, double autoHideDelay,
                            const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void showRetryStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                                 std::function<void()> onRetry) = 0;
    virtual void showActionStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                                  std::function<void()> onAction) = 0;
    virtual void apply(const VoiceRealtimeEvent& event) = 0;
    virtual void applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse, bool mini) = 0;
    virtual void reset() = 0;
    virtual void showPreparing(const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void hideRecordingOverlay() = 0;
    virtual void showInsertedText(const std::string& text) = 0;
    virtual void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) = 0;
    virtual void showPermissionNotice(const VoicePermissionGuidance& guidance) = 0;
};

} // namespace kestrova

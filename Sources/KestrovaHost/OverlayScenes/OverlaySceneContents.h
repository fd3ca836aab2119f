// The contents of each scene of the hosted overlay, drawn over the black surface: the compact capture (nothing but
// the shared waveform), the expanded live transcript, loading, status, retry and the permission notice; and the
// shared waveform layer that stays in place across scene changes. Each scene is built anew from the visual state
// at every evaluation; the transcript renderer and the loading indicator, which keep state, are handed in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneFrame.h"
#include "KestrovaHost/OverlayScenes/TranscriptRenderView.h"
#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"

namespace kestrova {

// The look shared by the scenes' texts and buttons.
struct OverlaySceneStyle {
    static drawing::TextStyle text(double size, drawing::FontWeight weight, drawing::Color color, int maxLines = 1);
    static drawing::Color errorRed(double alpha = 0.92) { return {1.0, 0.23, 0.19, alpha}; }
    // A capsule filled with white at 0.12 and stroked with white at 0.08, the title 12 pt semibold white at 0.92,
    // 12 points of padding left and right and `verticalPadding` above and below.
    static drawing::Size pillButtonSize(const std::string& title, double verticalPadding);
    static drawing::GroupNode pillButton(const std::string& title, drawing::Rect rect, double verticalPadding);
};

struct CompactCaptureScene {
    OverlaySceneFrame body(drawing::Size size) const;
};

struct ExpandedLiveTranscriptScene {
    // The transcript renderer is present when the state has a transcript.
    TranscriptRenderView* transcript = nullptr;
    OverlaySceneFrame body(drawing::Size size) const;
    static constexpr double horizontalPadding = 16;
    static constexpr double topPadding = 16;
};

struct LoadingScene {
    std::optional<OverlayLoadingModel> model;
    // Drawn when the model shows the indicator.
    const VoiceLoadingPixelMatrixView* indicator = nullptr;
    OverlaySceneFrame body(drawing::Size size) const;
};

struct StatusScene {
    std::optional<OverlayStatusModel> model;
    OverlaySceneFrame body(drawing::Size size) const;
    drawing::Color textColor() const;
};

struct RetryScene {
    std::optional<OverlayRetryModel> model;
    std::function<void()> onRetry;
    OverlaySceneFrame body(drawing::Size size) const;
    drawing::Color textColor() const;
    // The model's action title, or the interface text for retrying when there is no model.
    std::string buttonTitle() const;
};

struct PermissionNoticeScene {
    std::optional<OverlayPermissionNoticeModel> model;
    std::function<void()> onAction;
    OverlaySceneFrame body(drawing::Size size) const;
    // The model's action title, or the Accessibility guidance's when there is no model.
    std::string buttonTitle() const;
};

// The waveform over every scene: centred horizontally, 24 points above the canvas bottom, `viewportWidth` wide and
// clipped to 48 points high. Nothing without a snapshot.
struct SharedWaveformLayer {
    static drawing::Node draw(const std::optional<WaveformSignalSnapshot>& snapshot,
                              const WaveformAnimationEngine::Frame& frame, drawing::Size canvasSize,
                              double viewportWidth, double opacity);
};

} // namespace kestrova

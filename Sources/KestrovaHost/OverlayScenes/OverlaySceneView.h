// The hosted overlay's one canvas: a black surface whose outline morphs between scenes (a dot that grows into
// the first scene, a fade of the whole when it hides), the loading glow along it, the outgoing and incoming scene
// contents cross-faded, and one waveform layer that stays in place across scene changes. Animations are values
// over the main queue's clock, so a frame is a function of the time it is drawn at; delayed steps carry the
// transition generation they were started in and act only while it is current. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneFrame.h"
#include "KestrovaHost/OverlayScenes/TranscriptRenderView.h"
#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

struct OverlaySurfacePresentation {
    drawing::Size size;
    double cornerRadius = 0;
    double glowOpacity = 0;
    double centerYFromBottom = 0;
    bool operator==(const OverlaySurfacePresentation&) const = default;

    static OverlaySurfacePresentation zero() { return {}; }
    // The 36-point dot an appearance starts from, standing where the target's centre will be.
    static OverlaySurfacePresentation seedDot(ScreenSize visualSize);
    // Radius half the height up to a height of 48.5 (every capsule is a pill), else 26; the glow only for loading.
    static OverlaySurfacePresentation target(OverlayScene scene, ScreenSize visualSize);
};

struct MorphingOverlaySurfaceShape {
    OverlaySurfacePresentation presentation;
    // The surface rectangle inside `rect` (y down): centred horizontally, its centre `centerYFromBottom` above
    // the bottom edge, no larger than `rect`.
    drawing::Rect surfaceRect(drawing::Rect rect) const;
    drawing::Shape path(drawing::Rect rect) const;
};

struct OverlayMorphTrigger {
    OverlayScene scene = OverlayScene::hidden;
    ScreenSize visualSize;
    bool operator==(const OverlayMorphTrigger&) const = default;
};

// The timing curves of the overlays.
struct OverlayAnimationCurve {
    // morph (0.2, 0.82), (0.24, 1.0); easeOut (0, 0), (0.58, 1); panelFade (0.33, 0), (0.2, 1), the legacy
    // panel's fades and scrolls; panelStateTransition (0.18, 0.88), (0.08, 1.0), its surface resizes;
    // aggressiveOut 1 - (1 - t)^5.5, its frame-stepped resizes and top-fade reveal.
    enum class Kind { linear, morph, easeOut, panelFade, panelStateTransition, aggressiveOut };
    static constexpr double morphDuration = 0.28;
    static constexpr double hideDuration = 0.2;
    // Progress along the curve at a fraction t (clamped to 0...1) of its duration.
    static double value(Kind kind, double t);
    // y of the cubic Bezier from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2) at x = t.
    static double cubicBezier(double x1, double y1, double x2, double y2, double t);
};

// One animated number: it reads `to` once `duration` has passed since `start`, and follows the curve before.
struct OverlayAnimationTrack {
    double from = 0;
    double to = 0;
    double start = 0;
    double duration = 0;
    OverlayAnimationCurve::Kind curve = OverlayAnimationCurve::Kind::linear;
    double value(double now) const;
    bool isAnimating(double now) const { return duration > 0 && now < start + duration; }
    void set(double value) { from = to = value; duration = 0; }
    // Starts from where the value is at `now`, so a change inside a running animation never jumps.
    void animate(double value, double now, double seconds, OverlayAnimationCurve::Kind kind);
};

class OverlaySceneView {
public:
    struct Callbacks {
        std::function<void()> onRetry;
        std::function<void()> onPermissionAction;
        std::function<void()> onCopyResult;
        std::function<void(const std::string& url)> onOpenResultLink;
        std::function<void(std::int64_t revision)> onTranscriptRevisionVisible;
    };

    OverlaySceneView(MainQueue& mainQueue, std::shared_ptr<WaveformAnimationEngine> engine, Callbacks callbacks);
    ~OverlaySceneView();
    OverlaySceneView(const OverlaySceneView&) = delete;
    OverlaySceneView& operator=(const OverlaySceneView&) = delete;

    // The root's inputs at each evaluation. The first call shows the view; later ones start a transition when
    // the morph trigger changes and refresh the shown content when its refresh token changes.
    void setInputs(const OverlayVisualState& state, ScreenSize visualSize, ScreenSize canvasSize);

    // The frame at the queue's current time: drawing and click regions in canvas coordinates. Resolves one
    // waveform engine frame when there is a waveform to draw.
    OverlaySceneFrame body();
    // Sends a click at a canvas point to the incoming content; returns whether something took it.
    bool click(drawing::Point point);

    // View state and derived values at the queue's current time.
    OverlaySurfacePresentation displayedPresentation() const;
    double surfaceOpacity() const;
    double contentProgress() const;
    double incomingContentOpacity() const;
    double outgoingContentOpacity() const;
    double waveformOpacity() const;
    double waveformViewportWidth() const;
    // Where the snapshot is kept (read by every frame without copying its strings).
    const std::optional<WaveformSignalSnapshot>& persistentWaveformSnapshot() const;
    bool showsLoadingGlow() const;
    const OverlayVisualState& currentContentState() const { return currentContentState_; }
    ScreenSize currentContentSize() const { return currentContentSize_; }
    const std::optional<OverlayVisualState>& outgoingContentState() const { return outgoingContentState_; }
    std::uint64_t transitionGeneration() const { return transitionGeneration_; }
    const TranscriptRenderView* incomingTranscript() const { return incomingTranscript_.get(); }

    static std::string contentRefreshToken(const OverlayVisualState& state);
    static bool isWaveformScene(OverlayScene scene);

private:
    using Track = OverlayAnimationTrack;
    struct PresentationTracks {
        Track width, height, cornerRadius, centerYFromBottom, glowOpacity;
        OverlaySurfacePresentation value(double now) const;
        void set(const OverlaySurfacePresentation& presentation);
        void animate(const OverlaySurfacePresentation& presentation, double now);
    };

    double now() const { return mainQueue_.uptime(); }
    bool reduceMotion() const { return engine_ && engine_->reducesMotion(); }
    void installInitialPresentation();
    void transitionToCurrentState();
    void refreshCurrentContentIfNeeded();
    void growAfterYield(std::uint64_t generation, OverlaySurfacePresentation target);
    void clearOutgoingContent(double after, std::uint64_t generation);
    void syncContentViews();
    OverlaySceneFrame compose(bool drawsWaveform);
    OverlaySceneFrame sceneContent(const OverlayVisualState& state, ScreenSize size, bool incoming) const;

    MainQueue& mainQueue_;
    std::shared_ptr<WaveformAnimationEngine> engine_;
    Callbacks callbacks_;

    // Inputs.
    OverlayVisualState state_;
    ScreenSize visualSize_;
    ScreenSize canvasSize_;
    bool shown_ = false;
    OverlayMorphTrigger lastTrigger_;
    std::string lastToken_;

    // View state.
    PresentationTracks displayedPresentation_;
    Track surfaceOpacity_;
    Track contentProgress_;
    OverlayVisualState currentContentState_;
    ScreenSize currentContentSize_;
    std::optional<OverlayVisualState> outgoingContentState_;
    ScreenSize outgoingContentSize_;
    std::uint64_t transitionGeneration_ = 0;

    // The stateful parts of the shown contents.
    std::unique_ptr<TranscriptRenderView> incomingTranscript_;
    std::unique_ptr<TranscriptRenderView> outgoingTranscript_;
    std::unique_ptr<LoadingPixelMatrixRepresentable> incomingIndicator_;
    std::unique_ptr<LoadingPixelMatrixRepresentable> outgoingIndicator_;

    std::shared_ptr<OverlaySceneView*> self_;
};

} // namespace kestrova

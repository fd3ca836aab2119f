/*
 * Draws the overlay as one black outline that morphs between scenes while their contents
 * cross-fade inside it. setInputs stores the new state and starts a transition when scene or size
 * changes, or swaps the content in place when only the content token changes; body then samples
 * the time-based tracks and stacks surface, glow, outgoing content, incoming content and waveform.
 * Each transition raises transitionGeneration_, and work posted to the main queue gives up when
 * its generation is no longer current. state_ is the latest input, while currentContentState_ and
 * outgoingContentState_ are what is drawn, so syncContentViews must run after they change.
 */
#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaHost/OverlayScenes/ContextualResultScene.h"
#include "KestrovaHost/OverlayScenes/LoadingCapsuleGlowContentView.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"
#include "KestrovaPlatform/Display/TimingCurve.h"

namespace kestrova {

using namespace drawing;

namespace {

constexpr double seedDotSide = 36;
// Surfaces up to this height get fully round ends; taller ones get panelCornerRadius.
constexpr double pillHeightLimit = 48.5;
constexpr double panelCornerRadius = 26;
constexpr double expandedWidth = 420;
constexpr double narrowViewport = 118;
// Added to narrowViewport at full expansion: 118 + 270 = 388, which is expandedWidth less the
// transcript scene's 16 points of padding on each side.
constexpr double viewportGrowth = 270;

double bezier(double x1, double y1, double x2, double y2, double x) { return TimingCurve{x1, y1, x2, y2}.value(x); }

// finiteOrZero comes first because a NaN fails both comparisons inside std::clamp and would come
// out unchanged.
double clamp01(double value) { return std::clamp(drawing::finiteOrZero(value), 0.0, 1.0); }

Size size(ScreenSize value) { return {value.width, value.height}; }

} // namespace

// The dot is centred where the full surface will have its centre, so it grows outward in place.
// For a visual height of 48 the centre lies 24 points above the canvas bottom and the 36 point dot
// leaves 6 points free below it.
OverlaySurfacePresentation OverlaySurfacePresentation::seedDot(ScreenSize visualSize) {
    return {{seedDotSide, seedDotSide}, seedDotSide / 2, 0, visualSize.height * 0.5};
}

// With the centre at half the height, the finished surface rests on the canvas bottom. A height of
// 48 gives a radius of 24, a height of 100 gives the fixed 26. Only the loading scene ends with a
// visible glow.
OverlaySurfacePresentation OverlaySurfacePresentation::target(OverlayScene scene, ScreenSize visualSize) {
    const double h = visualSize.height;
    return {{visualSize.width, h},
            h <= pillHeightLimit ? h * 0.5 : panelCornerRadius,
            scene == OverlayScene::loading ? 1.0 : 0.0,
            h * 0.5};
}

// Turns the centre measured upward from the bottom into a rectangle whose y runs downward, limited
// to the canvas size. In a canvas 200 high, a height of 48 with its centre at 24 gives y = 200 -
// 24 - 24 = 152, so the bottom edge is at 200.
Rect MorphingOverlaySurfaceShape::surfaceRect(Rect rect) const {
    const double w = std::min(rect.width, std::max(drawing::finiteOrZero(presentation.size.width), 0.0));
    const double h = std::min(rect.height, std::max(drawing::finiteOrZero(presentation.size.height), 0.0));
    return {rect.midX() - w * 0.5, rect.maxY() - drawing::finiteOrZero(presentation.centerYFromBottom) - h * 0.5, w, h};
}

Shape MorphingOverlaySurfaceShape::path(Rect rect) const {
    const Rect surface = surfaceRect(rect);
    // Height and radius are animated separately, so the radius may exceed half the height midway.
    // At height 40 a radius of 26 is cut to 20, which keeps the ends round.
    const double radius = std::min(surface.height * 0.5, std::max(drawing::finiteOrZero(presentation.cornerRadius), 0.0));
    return Shape::roundedRectangle(surface, radius);
}

// Maps elapsed time as a fraction of the duration to progress. Input outside 0 to 1 is clamped
// first, so a late frame cannot run past the end. aggressiveOut covers most of the way early: at t
// = 0.5 it is already at about 0.98.
double OverlayAnimationCurve::value(Kind kind, double t) {
    t = clamp01(t);
    switch (kind) {
    case Kind::linear: return t;
    case Kind::morph: return bezier(0.2, 0.82, 0.24, 1.0, t);
    case Kind::easeOut: return bezier(0, 0, 0.58, 1, t);
    case Kind::panelFade: return bezier(0.33, 0, 0.2, 1, t);
    case Kind::panelStateTransition: return bezier(0.18, 0.88, 0.08, 1.0, t);
    case Kind::aggressiveOut: return 1 - std::pow(1 - t, 5.5);
    }
    return t;
}

double OverlayAnimationCurve::cubicBezier(double x1, double y1, double x2, double y2, double t) {
    return bezier(x1, y1, x2, y2, clamp01(t));
}

// The track stores no progress; the value follows from the time alone, so it can be sampled at any
// moment and in any order. A duration that is zero, negative or NaN fails the first test and gives
// the end value at once, without a division.
double OverlayAnimationTrack::value(double now) const {
    if (!(duration > 0) || now >= start + duration) return to;
    if (now <= start) return from;
    return from + (to - from) * OverlayAnimationCurve::value(curve, (now - start) / duration);
}

void OverlayAnimationTrack::animate(double value, double now, double seconds, OverlayAnimationCurve::Kind kind) {
    // A change inside a running animation starts from where the value is now, so the outline never jumps.
    from = this->value(now);
    // These fields may change only after `from` is taken, because value() reads them to find where
    // the running animation stands. A linear run from 0 to 1 that is redirected to 0 at half time
    // continues from 0.5.
    to = value;
    start = now;
    duration = seconds;
    curve = kind;
}

OverlaySurfacePresentation OverlaySceneView::PresentationTracks::value(double now) const {
    return {{width.value(now), height.value(now)}, cornerRadius.value(now), glowOpacity.value(now),
            centerYFromBottom.value(now)};
}

void OverlaySceneView::PresentationTracks::set(const OverlaySurfacePresentation& p) {
    width.set(p.size.width);
    height.set(p.size.height);
    cornerRadius.set(p.cornerRadius);
    centerYFromBottom.set(p.centerYFromBottom);
    glowOpacity.set(p.glowOpacity);
}

// All five tracks get the same start, duration and curve, so they stay in proportion. Between two
// finished surfaces the centre therefore remains at half the height, and the bottom edge stays on
// the canvas bottom during the whole morph.
void OverlaySceneView::PresentationTracks::animate(const OverlaySurfacePresentation& p, double now) {
    constexpr auto kind = OverlayAnimationCurve::Kind::morph;
    constexpr double seconds = OverlayAnimationCurve::morphDuration;
    width.animate(p.size.width, now, seconds, kind);
    height.animate(p.size.height, now, seconds, kind);
    cornerRadius.animate(p.cornerRadius, now, seconds, kind);
    centerYFromBottom.animate(p.centerYFromBottom, now, seconds, kind);
    glowOpacity.animate(p.glowOpacity, now, seconds, kind);
}

// self_ holds a pointer to the view and is owned by it. Queued tasks keep only a weak pointer to
// it, so a task that runs after the view is destroyed fails to lock and returns. Content progress
// starts at 1, meaning that no cross-fade is under way.
OverlaySceneView::OverlaySceneView(MainQueue& mainQueue, std::shared_ptr<WaveformAnimationEngine> engine,
                                   Callbacks callbacks)
    : mainQueue_(mainQueue),
      engine_(std::move(engine)),
      callbacks_(std::move(callbacks)),
      currentContentSize_(VoiceWaveformDisplayPolicy::compactPanelSize),
      self_(std::make_shared<OverlaySceneView*>(this)) {
    contentProgress_.set(1);
}

OverlaySceneView::~OverlaySceneView() = default;

bool OverlaySceneView::isWaveformScene(OverlayScene scene) {
    return isCompactCaptureScene(scene) || scene == OverlayScene::expandedLiveTranscript;
}

// Builds a string from the parts of the state whose change should replace the content without a
// morph. The waveform is left out, so new samples alone cause no refresh; the drawing reads them
// from state_ instead. A missing transcript or layout counts as -1.
std::string OverlaySceneView::contentRefreshToken(const OverlayVisualState& state) {
    const auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    switch (state.scene) {
    case OverlayScene::expandedLiveTranscript:
        return "transcript:" + std::to_string(state.transcript ? state.transcript->revision : -1) + ":" +
               std::to_string(state.transcriptLayout ? state.transcriptLayout->lineCount : -1);
    case OverlayScene::loading:
        return "loading:" + (state.loading ? state.loading->message : "") + ":" +
               flag(state.loading && state.loading->showsIndicator);
    case OverlayScene::status:
        return "status:" + (state.status ? state.status->message : "") + ":" + flag(state.status && state.status->isError);
    case OverlayScene::retry:
        return "retry:" + (state.retry ? state.retry->message : "") + ":" + (state.retry ? state.retry->actionTitle : "");
    case OverlayScene::permissionNotice:
        return "permission:" + (state.permissionNotice ? state.permissionNotice->title : "") + ":" +
               (state.permissionNotice ? state.permissionNotice->message : "");
    case OverlayScene::contextualResult:
        return "result:" + (state.result ? state.result->text : "") + ":" +
               flag(state.result && state.result->isCopyConfirmed);
    default: return std::string(rawValue(state.scene));
    }
}

// The inputs are stored before anything else because the transition and refresh steps read them
// from the members. The first call has no predecessor to morph from and installs a starting
// presentation. Later calls compare scene and size first, then the content token; both may have
// changed, and the refresh after a transition then copies the same state again.
void OverlaySceneView::setInputs(const OverlayVisualState& state, ScreenSize visualSize, ScreenSize canvasSize) {
    state_ = state;
    visualSize_ = visualSize;
    canvasSize_ = canvasSize;
    const OverlayMorphTrigger trigger{state.scene, visualSize};
    const std::string token = contentRefreshToken(state);
    if (!shown_) {
        shown_ = true;
        lastTrigger_ = trigger;
        lastToken_ = token;
        installInitialPresentation();
    } else {
        if (trigger != lastTrigger_) {
            lastTrigger_ = trigger;
            transitionToCurrentState();
        }
        if (token != lastToken_) {
            lastToken_ = token;
            refreshCurrentContentIfNeeded();
        }
    }
    // Last on purpose: a transition has by now moved the old renderer and indicator to the
    // outgoing side, so this call creates fresh ones for the new scene.
    syncContentViews();
}

// Sets the tracks directly instead of animating them. A hidden start has no surface and zero
// opacity; any other start shows the seed dot with its content at progress 0 and leaves the growth
// to a queued task.
void OverlaySceneView::installInitialPresentation() {
    currentContentState_ = state_;
    currentContentSize_ = visualSize_;
    const std::uint64_t generation = ++transitionGeneration_;
    if (state_.scene == OverlayScene::hidden) {
        displayedPresentation_.set(OverlaySurfacePresentation::zero());
        surfaceOpacity_.set(0);
        contentProgress_.set(1);
        return;
    }
    displayedPresentation_.set(OverlaySurfacePresentation::seedDot(visualSize_));
    surfaceOpacity_.set(1);
    contentProgress_.set(0);
    growAfterYield(generation, OverlaySurfacePresentation::target(state_.scene, visualSize_));
}

void OverlaySceneView::growAfterYield(std::uint64_t generation, OverlaySurfacePresentation target) {
    std::weak_ptr<OverlaySceneView*> weak = self_;
    // Yield once so the seed dot is drawn before it grows.
    mainQueue_.post([weak, generation, target] {
        const auto view = weak.lock();
        if (!view) return;
        OverlaySceneView& self = **view;
        // A transition that came in between has set its own presentation, which this older target
        // must not overwrite.
        if (self.transitionGeneration_ != generation) return;
        // The time is read here and not when the task was posted, so waiting in the queue does not
        // use up part of the growth.
        const double now = self.now();
        self.displayedPresentation_.animate(target, now);
        self.contentProgress_.animate(1, now, OverlayAnimationCurve::morphDuration, OverlayAnimationCurve::Kind::morph);
    });
}

// Handles three cases: from one visible scene to another or to a new size, from hidden to visible,
// and to hidden. The previous content is copied first because each case overwrites
// currentContentState_. Raising the generation cancels a growth or cleanup still queued from the
// transition before.
void OverlaySceneView::transitionToCurrentState() {
    const OverlayVisualState previous = currentContentState_;
    const ScreenSize previousSize = currentContentSize_;
    const std::uint64_t generation = ++transitionGeneration_;
    const OverlayScene target = state_.scene;
    const double now = this->now();

    if (target != OverlayScene::hidden && previous.scene != OverlayScene::hidden) {
        currentContentState_ = state_;
        currentContentSize_ = visualSize_;
        surfaceOpacity_.set(1);
        // Only the size changed. There is nothing to fade, so progress is set to 1 and the
        // animation below runs from 1 to 1; the content stays opaque while the outline morphs.
        if (target == previous.scene) {
            outgoingContentState_.reset();
            outgoingTranscript_.reset();
            outgoingIndicator_.reset();
            contentProgress_.set(1);
        } else {
            outgoingContentState_ = previous;
            outgoingContentSize_ = previousSize;
            // The views move along with their state, so the fading scene keeps the renderer and
            // indicator it had on screen. The incoming pointers become null, which makes
            // syncContentViews build new ones. A scene still fading out from an earlier transition
            // is dropped here.
            outgoingTranscript_ = std::move(incomingTranscript_);
            outgoingIndicator_ = std::move(incomingIndicator_);
            contentProgress_.set(0);
        }
        // The outline starts from its present shape, even in the middle of another morph, and does
        // not go back to the seed dot.
        displayedPresentation_.animate(OverlaySurfacePresentation::target(target, visualSize_), now);
        contentProgress_.animate(1, now, OverlayAnimationCurve::morphDuration, OverlayAnimationCurve::Kind::morph);
        clearOutgoingContent(OverlayAnimationCurve::morphDuration, generation);
        return;
    }
    if (target != OverlayScene::hidden) {
        // The overlay comes up.
        outgoingContentState_.reset();
        outgoingTranscript_.reset();
        outgoingIndicator_.reset();
        currentContentState_ = state_;
        currentContentSize_ = visualSize_;
        displayedPresentation_.set(OverlaySurfacePresentation::seedDot(visualSize_));
        surfaceOpacity_.set(1);
        contentProgress_.set(0);
        growAfterYield(generation, OverlaySurfacePresentation::target(target, visualSize_));
        return;
    }
    // The overlay hides: the surface fades out in its last shape.
    if (previous.scene != OverlayScene::hidden) {
        // The last visible content becomes the outgoing one so that it can fade together with the
        // surface; the hidden state that takes its place draws nothing.
        outgoingContentState_ = previous;
        outgoingTranscript_ = std::move(incomingTranscript_);
        outgoingIndicator_ = std::move(incomingIndicator_);
    } else {
        outgoingContentState_.reset();
    }
    outgoingContentSize_ = previousSize;
    currentContentState_ = state_;
    currentContentSize_ = visualSize_;
    contentProgress_.set(0);
    contentProgress_.animate(1, now, OverlayAnimationCurve::hideDuration, OverlayAnimationCurve::Kind::easeOut);
    // Starts from the present opacity, so a repeated hide during the fade does not flash the
    // surface back to full.
    surfaceOpacity_.animate(0, now, OverlayAnimationCurve::hideDuration, OverlayAnimationCurve::Kind::easeOut);
    clearOutgoingContent(OverlayAnimationCurve::hideDuration, generation);
}

// Ends the cross-fade once its time is over. The outgoing state is reset first, because
// syncContentViews drops the outgoing renderer and indicator only when that state is empty. If
// another transition has begun meanwhile, the outgoing content belongs to it and is left for its
// own cleanup.
void OverlaySceneView::clearOutgoingContent(double after, std::uint64_t generation) {
    std::weak_ptr<OverlaySceneView*> weak = self_;
    mainQueue_.postAfter(after, [weak, generation] {
        const auto view = weak.lock();
        if (!view) return;
        OverlaySceneView& self = **view;
        if (self.transitionGeneration_ != generation) return;
        self.outgoingContentState_.reset();
        self.syncContentViews();
    });
}

// Replaces the shown content at once, leaving the tracks and the outgoing content alone. The scene
// check keeps content of another scene from slipping in without a transition.
void OverlaySceneView::refreshCurrentContentIfNeeded() {
    if (state_.scene != currentContentState_.scene) return;
    currentContentState_ = state_;
    currentContentSize_ = visualSize_;
}

// Matches the stateful views to the contents being drawn. The incoming ones are created when their
// scene appears, updated while it lasts and dropped when it no longer needs them. The outgoing
// ones are never updated, so a fading transcript keeps its last text.
void OverlaySceneView::syncContentViews() {
    const auto transcriptInputs = [this](const OverlayVisualState& state) {
        // Dereferences the transcript, so callers must have checked that it is present, as the
        // condition below does.
        return TranscriptRenderView::Inputs{*state.transcript, state.transcriptLayout, true, reduceMotion()};
    };
    const OverlayVisualState& incoming = currentContentState_;
    if (incoming.scene == OverlayScene::expandedLiveTranscript && incoming.transcript) {
        if (incomingTranscript_) {
            incomingTranscript_->update(transcriptInputs(incoming));
        } else {
            incomingTranscript_ =
                std::make_unique<TranscriptRenderView>(mainQueue_, callbacks_.onTranscriptRevisionVisible);
            incomingTranscript_->appear(transcriptInputs(incoming));
        }
    } else {
        incomingTranscript_.reset();
    }
    if (incoming.scene == OverlayScene::loading && incoming.loading && incoming.loading->showsIndicator) {
        if (incomingIndicator_) {
            incomingIndicator_->update();
        } else {
            // The indicator asks the engine about reduced motion through a weak pointer, so it
            // does not keep the engine alive; once the engine is gone the answer is false.
            std::weak_ptr<WaveformAnimationEngine> engine = engine_;
            incomingIndicator_ = std::make_unique<LoadingPixelMatrixRepresentable>(mainQueue_, [engine] {
                const auto live = engine.lock();
                return live && live->reducesMotion();
            });
        }
    } else {
        incomingIndicator_.reset();
    }
    if (!outgoingContentState_) {
        outgoingTranscript_.reset();
        outgoingIndicator_.reset();
    }
}

OverlaySurfacePresentation OverlaySceneView::displayedPresentation() const { return displayedPresentation_.value(now()); }
double OverlaySceneView::surfaceOpacity() const { return clamp01(surfaceOpacity_.value(now())); }
double OverlaySceneView::contentProgress() const { return contentProgress_.value(now()); }

// The new content waits until progress 0.24 and then rises linearly to 1; at 0.62 it is (0.62 -
// 0.24) / 0.76 = 0.5. Since the old content is gone at 0.38, the two overlap only briefly.
double OverlaySceneView::incomingContentOpacity() const {
    if (currentContentState_.scene == OverlayScene::hidden) return 0;
    const double progress = contentProgress();
    if (!outgoingContentState_ && progress >= 1) return 1;
    return std::clamp((progress - 0.24) / 0.76, 0.0, 1.0);
}

// Fades over the first 38 percent of progress: at 0.19 the old content is at one half, and from
// 0.38 on it is invisible.
double OverlaySceneView::outgoingContentOpacity() const {
    const double ratio = contentProgress() / 0.38;
    return ratio <= 0 ? 1 : 1 - std::min(ratio, 1.0);
}

// The waveform is drawn apart from the scenes, so its opacity depends on both ends of the
// transition. Leaving the waveform scenes it fades with the old content, and between two of them
// it stays at 1 without a dip. Coming from a scene without a waveform it follows the new content.
double OverlaySceneView::waveformOpacity() const {
    const bool targetIsWaveform = isWaveformScene(state_.scene);
    const bool outgoingIsWaveform = outgoingContentState_ && isWaveformScene(outgoingContentState_->scene);
    if (!targetIsWaveform) return outgoingIsWaveform ? outgoingContentOpacity() : 0;
    if (outgoingIsWaveform) return 1;
    const double progress = contentProgress();
    // The surface is growing from the seed dot. The waveform begins faintly visible at 0.26 and is
    // full at progress 0.72; at 0.36 it is 0.26 + 0.74 * 0.5 = 0.63.
    if (!outgoingContentState_ && progress < 1) {
        const double ratio = progress / 0.72;
        return ratio <= 0 ? 0.26 : 0.26 + 0.74 * std::min(ratio, 1.0);
    }
    return incomingContentOpacity();
}

// The width follows the surface as displayed now, not the scene's final size, so the waveform
// widens and narrows with the outline. At the compact panel width it is 118, halfway to 420 it is
// 118 + 135 = 253, and beyond 420 it stays at 388. The outgoing scene counts too, otherwise
// collapsing the transcript would narrow the waveform in one jump.
double OverlaySceneView::waveformViewportWidth() const {
    const bool expanded = state_.scene == OverlayScene::expandedLiveTranscript ||
                          (outgoingContentState_ && outgoingContentState_->scene == OverlayScene::expandedLiveTranscript) ||
                          currentContentState_.scene == OverlayScene::expandedLiveTranscript;
    if (!expanded) return narrowViewport;
    const double compact = VoiceWaveformDisplayPolicy::compactPanelSize.width;
    const double t = (displayedPresentation().size.width - compact) / (expandedWidth - compact);
    return t >= 0 ? narrowViewport + viewportGrowth * std::min(t, 1.0) : narrowViewport;
}

// Prefers the newest samples and falls back to those kept in the outgoing content, so that the
// waveform can still be drawn while it fades after the input has stopped carrying one. The
// reference points into the view's own states and must not be held across a change of them.
const std::optional<WaveformSignalSnapshot>& OverlaySceneView::persistentWaveformSnapshot() const {
    if (state_.waveform) return state_.waveform;
    if (outgoingContentState_ && outgoingContentState_->waveform) return outgoingContentState_->waveform;
    return currentContentState_.waveform;
}

// Loading on its way out still counts, because its glow has to remain in the drawing while
// glowOpacity runs down to 0.
bool OverlaySceneView::showsLoadingGlow() const {
    return state_.scene == OverlayScene::loading ||
           (outgoingContentState_ && outgoingContentState_->scene == OverlayScene::loading);
}

// Builds a scene from its state at its own size. `incoming` picks the matching pair of stateful
// views, which matters when both sides of a cross-fade exist; either pointer may be null. The
// hidden scene gives an empty frame.
OverlaySceneFrame OverlaySceneView::sceneContent(const OverlayVisualState& state, ScreenSize contentSize,
                                                 bool incoming) const {
    const Size size = kestrova::size(contentSize);
    switch (state.scene) {
    case OverlayScene::compactCaptureStandard:
    case OverlayScene::compactCaptureMini:
    case OverlayScene::compactCaptureCursorFollow: return CompactCaptureScene{}.body(size);
    case OverlayScene::expandedLiveTranscript:
        return ExpandedLiveTranscriptScene{incoming ? incomingTranscript_.get() : outgoingTranscript_.get()}.body(size);
    case OverlayScene::loading: {
        const LoadingPixelMatrixRepresentable* indicator = incoming ? incomingIndicator_.get() : outgoingIndicator_.get();
        return LoadingScene{state.loading, indicator ? &indicator->view() : nullptr}.body(size);
    }
    case OverlayScene::status: return StatusScene{state.status}.body(size);
    case OverlayScene::retry: return RetryScene{state.retry, callbacks_.onRetry}.body(size);
    case OverlayScene::permissionNotice:
        return PermissionNoticeScene{state.permissionNotice, callbacks_.onPermissionAction}.body(size);
    case OverlayScene::contextualResult:
        return ContextualResultScene(state.result, state.transcriptLayout, true, callbacks_.onCopyResult,
                                     callbacks_.onOpenResultLink)
            .body(size);
    case OverlayScene::hidden: return {};
    }
    return {};
}

OverlaySceneFrame OverlaySceneView::body() { return compose(true); }

// Layers are added from back to front. The tracks are sampled for the current time on each call,
// so the frame and its click regions match the moment it is made.
OverlaySceneFrame OverlaySceneView::compose(bool drawsWaveform) {
    const Rect canvas{0, 0, canvasSize_.width, canvasSize_.height};
    const OverlaySurfacePresentation presentation = displayedPresentation();
    const MorphingOverlaySurfaceShape shape{presentation};
    const Shape outline = shape.path(canvas);

    const bool showsGlow = showsLoadingGlow();

    OverlaySceneFrame frame;
    GroupNode& root = frame.node;
    // The surface, the glow, the outgoing and incoming contents and the waveform, at most: the children's
    // storage is made once instead of grown (each growth moving the nodes made so far).
    root.children.reserve(1 + (showsGlow ? 1 : 0) + (outgoingContentState_ ? 1 : 0) + 1 + (drawsWaveform ? 1 : 0));
    root.children.push_back(FillNode{outline, Color::black()});

    if (showsGlow) {
        const Rect surface = shape.surfaceRect(canvas);
        GroupNode glow;
        // The glow is drawn in coordinates that begin at the surface's corner, so it moves and
        // grows with the morphing outline.
        glow.offset = {surface.x, surface.y};
        glow.opacity = clamp01(presentation.glowOpacity);
        glow.children.push_back(LoadingCapsuleGlowContentView(true, presentation.cornerRadius, false, reduceMotion())
                                    .body({surface.width, surface.height}, now()));
        if (glow.opacity > 0) root.children.push_back(std::move(glow));
    }

    const auto placeContent = [&](OverlaySceneFrame content, ScreenSize contentSize, double opacity,
                                  bool takesClicks) {
        // Contents are centred horizontally and stand on the canvas bottom at their own size,
        // whatever the outline's size is at the moment. In a canvas of 500 by 200, content of 420
        // by 100 begins at (40, 100).
        const Point origin{canvas.width * 0.5 - contentSize.width * 0.5, canvas.height - contentSize.height};
        content.node.offset = origin;
        content.node.opacity = clamp01(opacity);
        if (takesClicks) {
            for (OverlayHitRegion& region : content.hitRegions) {
                region.rect.x += origin.x;
                region.rect.y += origin.y;
                // The region's rectangle is moved into canvas coordinates, so the action has to
                // take the clicked point back: with origin (40, 100) a click at (50, 120) reaches
                // the scene as (10, 20). The origin is captured by value because the action
                // outlives this call.
                region.action = [action = std::move(region.action), origin](Point point) {
                    return action({point.x - origin.x, point.y - origin.y});
                };
                frame.hitRegions.push_back(std::move(region));
            }
        }
        if (content.node.opacity > 0 && !content.node.children.empty()) root.children.push_back(std::move(content.node));
    };
    if (outgoingContentState_) {
        // Content that is fading out takes no clicks, so an old button cannot fire in place of the
        // new scene's.
        placeContent(sceneContent(*outgoingContentState_, outgoingContentSize_, false), outgoingContentSize_,
                     outgoingContentOpacity(), false);
    }
    placeContent(sceneContent(currentContentState_, currentContentSize_, true), currentContentSize_,
                 incomingContentOpacity(), currentContentState_.scene != OverlayScene::hidden);

    if (const std::optional<WaveformSignalSnapshot>& snapshot = persistentWaveformSnapshot(); snapshot && drawsWaveform) {
        const WaveformAnimationEngine::Frame waveform =
            engine_ ? engine_->resolveFrame(now(), *snapshot) : WaveformAnimationEngine::Frame{};
        root.children.push_back(SharedWaveformLayer::draw(snapshot, waveform, kestrova::size(canvasSize_),
                                                          waveformViewportWidth(), waveformOpacity()));
    }

    // Clip and opacity are set on the root, so contents larger than the growing outline are cut at
    // its edge and everything fades together with the surface.
    root.clip = outline;
    root.opacity = surfaceOpacity();
    return frame;
}

bool OverlaySceneView::click(Point point) {
    // The regions of the frame on screen now; the waveform takes no clicks, so its engine is not advanced.
    const OverlaySceneFrame frame = compose(false);
    // Searches from the last region added to the first, so a later one wins where two overlap. The
    // right and bottom edges are excluded, so a point on the border between two adjoining regions
    // belongs to one of them. An action that returns false lets the search go on to the regions
    // beneath.
    for (auto region = frame.hitRegions.rbegin(); region != frame.hitRegions.rend(); ++region) {
        const Rect& r = region->rect;
        if (point.x >= r.minX() && point.x < r.maxX() && point.y >= r.minY() && point.y < r.maxY()) {
            if (region->action(point)) return true;
        }
    }
    return false;
}

} // namespace kestrova

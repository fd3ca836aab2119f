// Placement and sizing of the hosted overlay: screens, anchor strategies, stage frames, mouse following, visible
// sizes, and the measured and throttled transcript resize.
#include <cmath>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

namespace kestrova {

namespace {
using Placement = OverlayPlacementPolicy;
// Loading, status and retry messages are measured in this font, so their panel widths and the
// choice between one line and wrapping depend on it.
constexpr TextFont messageFont{13, TextFontWeight::semibold};
constexpr TextFont actionTitleFont{12, TextFontWeight::semibold};

// Formats a size for event details, cutting fractions off: 320.9 by 48.2 becomes "320x48".
// finiteOrZero has to come before the casts, because converting NaN or infinity to an integer is
// undefined.
std::string wholeSize(ScreenSize size) {
    return std::to_string(static_cast<long long>(std::trunc(finiteOrZero(size.width)))) + "x" +
           std::to_string(static_cast<long long>(std::trunc(finiteOrZero(size.height))));
}
} // namespace

std::vector<OverlayScreenDescriptor> VoiceOverlayHostController::liveScreenDescriptors(const DisplayPlatform& display) {
    std::vector<OverlayScreenDescriptor> descriptors;
    for (const auto& screen : display.screens()) {
        // The display number becomes the descriptor's id, so a screen without one could not be
        // looked up later and is left out.
        if (!screen.displayNumber) continue;
        descriptors.push_back({std::to_string(*screen.displayNumber), screen.name, finiteRect(screen.frame),
                               finiteRect(screen.visibleFrame)});
    }
    return descriptors;
}

// No id, an empty one and one made only of whitespace all clear the preference. The panel is not
// moved here; the new value takes effect the next time placementContext() is built.
void VoiceOverlayHostController::setPreferredScreenID(const std::optional<std::string>& screenID) {
    const std::string trimmed = screenID ? text::trimmed(*screenID) : std::string();
    preferredScreenID_ = trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

// Built anew on each call from the two providers, so a changed screen set or a moved pointer is
// seen at once, but two calls in a row may differ. Rectangles and pointer are cleaned here
// whatever the providers return, so the policy functions get their input through one filter.
OverlayPlacementContext VoiceOverlayHostController::placementContext() const {
    auto screens = screenDescriptorsProvider_();
    for (auto& screen : screens) {
        screen.frame = finiteRect(screen.frame);
        screen.visibleFrame = finiteRect(screen.visibleFrame);
    }
    return {std::move(screens), finitePoint(mouseLocationProvider_()), preferredScreenID_};
}

std::optional<OverlayScreenDescriptor> VoiceOverlayHostController::screenDescriptor(
    const std::optional<std::string>& id) const {
    return Placement::screenMatching(placementContext().screens, id);
}

std::optional<OverlayScreenDescriptor> VoiceOverlayHostController::screenDescriptor(const ScreenRect& containing) const {
    return Placement::screenContaining(placementContext().screens, finiteRect(containing));
}

std::optional<OverlayScreenDescriptor> VoiceOverlayHostController::currentActiveScreenDescriptor() const {
    return Placement::activeScreen(placementContext());
}

// Answers for the strategy and anchor stored at the moment of the call, so a caller that is
// changing them must set them first.
std::optional<OverlayScreenDescriptor> VoiceOverlayHostController::resolvedPresentationScreen() const {
    return Placement::presentationScreen(placementContext(), currentAnchorStrategy_, currentAnchorRect_);
}

ScreenRect VoiceOverlayHostController::frameForOverlay(const std::optional<std::string>& activeScreenID) const {
    return Placement::frameForOverlay(placementContext(), activeScreenID);
}

ScreenRect VoiceOverlayHostController::frameForContextualOverlay(const ScreenRect& anchorRect,
                                                                 ScreenSize visualSize) const {
    return Placement::frameForContextualOverlay(placementContext(), finiteRect(anchorRect), visualSize);
}

// Turns the current strategy into one that no longer tracks the pointer. An explicit anchor wins
// over the current strategy. The result is only returned, and the caller assigns it to
// currentAnchorStrategy_, but currentAnchorRect_ may already have been changed here.
OverlayAnchorStrategy VoiceOverlayHostController::resolvedStaticAnchorStrategy(
    const std::optional<ScreenRect>& anchorRect) {
    if (anchorRect) {
        currentAnchorRect_ = finiteRect(*anchorRect);
        return OverlayAnchorStrategy::anchoredRect(*currentAnchorRect_);
    }
    switch (currentAnchorStrategy_.kind) {
    case OverlayAnchorStrategy::Kind::screenBottom: {
        // A strategy that already names a screen is kept, so a follow-up message stays on that
        // screen even if another has become active. Only an unnamed one is bound to the active
        // screen, and it stays unnamed when there is none.
        if (currentAnchorStrategy_.activeScreenID) return currentAnchorStrategy_;
        const auto active = currentActiveScreenDescriptor();
        return OverlayAnchorStrategy::screenBottom(active ? std::optional(active->id) : std::nullopt);
    }
    case OverlayAnchorStrategy::Kind::anchoredRect:
        // Keeps the separate anchor field in step with the strategy's own rectangle, since
        // resolvedPresentationScreen() passes both to the policy.
        currentAnchorRect_ = currentAnchorStrategy_.rect;
        return currentAnchorStrategy_;
    case OverlayAnchorStrategy::Kind::followsMouse: {
        // A message that replaces a mouse-following capsule stays where the pointer last was.
        if (!currentAnchorRect_) {
            // No anchor was recorded yet, so the pointer's position now is stored as an empty
            // rectangle: a pointer at (400, 300) gives {400, 300, 0, 0}.
            const ScreenPoint mouse = finitePoint(mouseLocationProvider_());
            currentAnchorRect_ = ScreenRect{mouse.x, mouse.y, 0, 0};
        }
        return OverlayAnchorStrategy::anchoredRect(*currentAnchorRect_);
    }
    }
    return currentAnchorStrategy_;
}

// Compares with the frame last handed to the panel, not with the frame the panel reports now.
bool VoiceOverlayHostController::shouldApplyPanelFrame(const ScreenRect& frame) const {
    return Placement::shouldApplyPanelFrame(lastAppliedPanelFrame_, frame);
}

// Works out the target frame from the current strategy and hands it to the panel only if it
// differs enough from the last one. It reads currentVisualSize_, so a new size must be stored
// before this is called, as updateVisualSize() does.
void VoiceOverlayHostController::positionPanel(bool animated) {
    ScreenRect target;
    switch (currentAnchorStrategy_.kind) {
    case OverlayAnchorStrategy::Kind::screenBottom: target = frameForOverlay(currentAnchorStrategy_.activeScreenID); break;
    case OverlayAnchorStrategy::Kind::anchoredRect:
        // An anchored strategy carries its own rectangle; the mouse-following case below reads
        // currentAnchorRect_ instead, which the follow timer keeps moving.
        target = frameForContextualOverlay(currentAnchorStrategy_.rect, currentVisualSize_);
        break;
    case OverlayAnchorStrategy::Kind::followsMouse: {
        ScreenRect anchor;
        if (currentAnchorRect_) {
            anchor = *currentAnchorRect_;
        } else {
            // Before the first timer tick there may be no anchor, so the pointer is read directly.
            // It is used for this placement only and not stored.
            const ScreenPoint mouse = finitePoint(mouseLocationProvider_());
            anchor = {mouse.x, mouse.y, 0, 0};
        }
        target = frameForContextualOverlay(anchor, currentVisualSize_);
        break;
    }
    }
    // In this mode the window covers just the visible surface, so the frame computed above is cut
    // down to it. updateVisualSize() chooses the host size by the same test, and the two must
    // change together.
    if (currentWindowMode_ == OverlayWindowMode::interactiveVisualBounds) {
        target = Placement::visibleSurface(target, currentVisualSize_);
    }
    if (!shouldApplyPanelFrame(target)) {
        ++counters_.panelFrameNoopCount;
        return;
    }
    // Must be read before the next line, which fills the optional. It keeps the very first
    // placement from animating, as there is no earlier frame to move from.
    const bool hadFrame = lastAppliedPanelFrame_.has_value();
    lastAppliedPanelFrame_ = target;
    ++counters_.panelFrameApplyCount;
    if (currentAnchorStrategy_.kind == OverlayAnchorStrategy::Kind::followsMouse && isFollowingMouse()) {
        ++counters_.mouseFollowFrameApplyCount;
    }
    // Each of these conditions is needed for a transition; if one fails, the frame is set with a
    // duration of 0.
    const bool animate = animated && showsSystemWindows_ && isVisible() && hadFrame;
    panel_->setFrame(target, animate ? VoiceWaveformDisplayPolicy::panelTransitionDuration : 0,
                     VoiceWaveformDisplayPolicy::panelTransitionCurve);
    lastPositionedAnchorStrategy_ = currentAnchorStrategy_;
}

// Stops an earlier timer first, so a second start does not leave two running. Each tick stores the
// pointer as an empty anchor rectangle and repositions without animation. The strategy is not
// touched, so the panel follows the pointer only while the strategy is followsMouse.
void VoiceOverlayHostController::startFollowingMouse() {
    stopFollowingMouse();
    emitOverlayEvent("mouseFollowStarted");
    const auto weak = weakSelf();
    mouseFollowTimer_ = mainQueue_.scheduleRepeating(mouseFollowInterval, [weak] {
        // The timer holds only a weak reference, so it does not keep the controller alive, and a
        // tick that comes after the controller is gone does nothing.
        auto self = weak.lock();
        if (!self) return;
        const ScreenPoint mouse = finitePoint(self->mouseLocationProvider_());
        self->currentAnchorRect_ = ScreenRect{mouse.x, mouse.y, 0, 0};
        self->positionPanel(false);
    });
}

double VoiceOverlayHostController::loadingPanelWidth(const std::string& message) const {
    return Placement::loadingPanelWidth(textMeasurer_->singleLineWidth(message, messageFont));
}

// Measures the message on one line first. If it fits, the width follows the text and the height is
// fixed; otherwise the width is the maximum and the height follows the wrapped lines.
ScreenSize VoiceOverlayHostController::statusPanelSize(const std::string& message) const {
    const double messageWidth = textMeasurer_->singleLineWidth(message, messageFont);
    if (Placement::statusMessageFitsOneLine(messageWidth)) {
        return {Placement::statusPanelWidth(messageWidth), VoiceWaveformDisplayPolicy::statusPanelSize.height};
    }
    const WrappedTextMeasure lines = textMeasurer_->wrapped(message, Placement::statusMessageWrapWidth(), messageFont, 0);
    return {VoiceWaveformDisplayPolicy::statusPanelMaximumWidth,
            Placement::wrappedMessagePanelHeight(lines.usedHeight, Placement::statusVerticalPadding)};
}

// Same scheme as statusPanelSize(), but the action title's width also enters the fit test, the
// one-line width and the wrap width, so a longer title can change the panel's size with the
// message unchanged.
ScreenSize VoiceOverlayHostController::retryPanelSize(const std::string& message, const std::string& actionTitle) const {
    const double messageWidth = textMeasurer_->singleLineWidth(message, messageFont);
    const double actionTitleWidth = textMeasurer_->singleLineWidth(actionTitle, actionTitleFont);
    if (Placement::retryMessageFitsOneLine(messageWidth, actionTitleWidth)) {
        return {Placement::retryPanelWidth(messageWidth, actionTitleWidth),
                VoiceWaveformDisplayPolicy::statusPanelSize.height};
    }
    const WrappedTextMeasure lines =
        textMeasurer_->wrapped(message, Placement::retryMessageWrapWidth(actionTitleWidth), messageFont, 0);
    return {VoiceWaveformDisplayPolicy::statusPanelMaximumWidth,
            Placement::wrappedMessagePanelHeight(lines.usedHeight, Placement::retryVerticalPadding)};
}

// Derives the size from the store's state alone, so the scene and its model must be written to the
// store before updateVisualSize() is called.
ScreenSize VoiceOverlayHostController::visualSizeForCurrentScene() const {
    const auto& state = store_->state();
    switch (state.scene) {
    case OverlayScene::hidden:
    // The hidden scene gets the compact size, not an empty one.
    case OverlayScene::compactCaptureStandard: return VoiceWaveformDisplayPolicy::compactPanelSize;
    case OverlayScene::compactCaptureMini:
    case OverlayScene::compactCaptureCursorFollow: return VoiceWaveformDisplayPolicy::miniPanelSize;
    case OverlayScene::expandedLiveTranscript: return Placement::expandedTranscriptSize(state.transcriptLayout);
    case OverlayScene::loading:
        // A missing model is measured as an empty message.
        return {loadingPanelWidth(state.loading ? state.loading->message : std::string()),
                VoiceWaveformDisplayPolicy::loadingPanelSize.height};
    case OverlayScene::status:
        return statusPanelSize(state.status ? state.status->message : std::string());
    case OverlayScene::retry:
        if (state.retry) return retryPanelSize(state.retry->message, state.retry->actionTitle);
        // Without a retry model the panel is still sized for a button, using the standard retry
        // title and an empty message.
        return retryPanelSize("", VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusRetry));
    case OverlayScene::permissionNotice: return Placement::permissionNoticeSize;
    case OverlayScene::contextualResult: return Placement::contextualResultSize(state.transcriptLayout);
    }
    return VoiceWaveformDisplayPolicy::compactPanelSize;
}

bool VoiceOverlayHostController::shouldRepositionPanelForVisualSizeUpdate(bool sizeDidChange) const {
    return Placement::shouldRepositionForVisualSizeUpdate(isVisible(), lastAppliedPanelFrame_.has_value(),
                                                          lastPositionedAnchorStrategy_, currentAnchorStrategy_,
                                                          sizeDidChange);
}

// Brings the panel, the event log and the store in line with the current scene. The two flags are
// separate: animated goes to the store with the new visual size, while animatePanelFrame decides
// whether the window's frame may move with a transition.
void VoiceOverlayHostController::updateVisualSize(bool animated, bool animatePanelFrame) {
    const ScreenSize size = visualSizeForCurrentScene();
    const ScreenSize previous = currentVisualSize_;
    const bool sizeDidChange = Placement::sizeDiffers(size, previous);
    // Stored before the reposition below, because positionPanel() computes the frame from this
    // field.
    currentVisualSize_ = size;
    if (shouldRepositionPanelForVisualSizeUpdate(sizeDidChange)) positionPanel(animatePanelFrame);
    if (sizeDidChange) {
        emitOverlayEvent("panelSizeChanged", "scene=" + std::string(rawValue(store_->state().scene)) +
                                                 " from=" + wholeSize(previous) + " to=" + wholeSize(size));
    }
    // Runs even when the size is unchanged, since the host size also depends on the window mode,
    // which may have changed by itself.
    store_->performBatch([&] {
        store_->setVisualSize(size, animated);
        store_->setHostSize(currentWindowMode_ == OverlayWindowMode::interactiveVisualBounds
                                ? size
                                : VoiceWaveformDisplayPolicy::stageSize);
    });
}

void VoiceOverlayHostController::refreshExpandedTranscriptLayout(
    const std::optional<RealtimeTranscriptSnapshot>& snapshot, bool forceResize) {
    if (!snapshot || snapshot->isEmpty()) {
        store_->updateState([](OverlayVisualState& state) { state.transcriptLayout.reset(); });
        // Without a forced resize the panel keeps its size when the transcript becomes empty; only
        // the layout is dropped.
        if (forceResize) updateVisualSize(true, true);
        return;
    }
    // Copied, because the cached layout it comes from is replaced at the next measurement.
    const OverlayTranscriptLayout layout = liveTranscriptLayout(*snapshot);
    const auto& current = store_->state().transcriptLayout;
    if (!current || !(*current == layout)) {
        ++counters_.transcriptLayoutUpdateCount;
        store_->updateState([&](OverlayVisualState& state) { state.transcriptLayout = layout; });
        emitOverlayEvent("transcriptLayoutUpdated",
                         "lines=" + std::to_string(layout.lineCount) +
                             " overflow=" + (layout.isOverflowing ? "true" : "false") + " visibleHeight=" +
                             std::to_string(static_cast<long long>(std::trunc(layout.visibleHeight))) +
                             " revision=" + std::to_string(snapshot->revision));
        if (forceResize) {
            // A forced resize skips the throttle and lets the panel frame animate.
            scheduleExpandedTranscriptResizeIfNeeded(layout, true, true);
        } else if (layout.isOverflowing && !hasExpandedTranscriptOverflowed_) {
            // The first overflow since the last applied resize is also handled at once, but
            // without animating the frame.
            scheduleExpandedTranscriptResizeIfNeeded(layout, true, false);
        } else if (layout.lineCount > lastExpandedTranscriptLineCount_) {
            // Growth by lines goes through the throttle. Fewer lines schedule nothing: after a
            // resize at 3 lines, a layout of 2 leaves the panel as it is, while 4 asks for a
            // resize.
            scheduleExpandedTranscriptResizeIfNeeded(layout, false, false);
        }
    } else if (forceResize) {
        // The layout left by the scene before (a result's) can equal the new one while the panel still has that
        // scene's size; a forced resize sizes it for the transcript all the same.
        scheduleExpandedTranscriptResizeIfNeeded(layout, true, true);
    }
    // Reached only with a non-empty transcript, so the logged latency belongs to the first text
    // and not to an empty start.
    if (!didLogFirstExpandedTranscript_) {
        didLogFirstExpandedTranscript_ = true;
        logOverlayDiagnostic("first_expanded_live_transcript", diagnosticLatencyMs(),
                             "displayMode=" + std::string(rawValue(snapshot->displayMode)));
    }
}

// Every recogniser event brings the transcript again (an audio level every few tens of milliseconds) and a partial
// brings it twice, while the text changes a few times a second: measuring it with Pango each time is the work.
const OverlayTranscriptLayout& VoiceOverlayHostController::liveTranscriptLayout(
    const RealtimeTranscriptSnapshot& snapshot) {
    std::string text = snapshot.fullText();
    // Text and line limit form the cache key. The width and maximum height come from the display
    // policy and are not compared.
    if (!measuredLiveTranscript_ || measuredLiveTranscript_->text != text ||
        measuredLiveTranscript_->preferredMaxLines != snapshot.preferredMaxLinesBeforeOverflow) {
        OverlayTranscriptLayout layout = OverlayTranscriptSizingPolicy::layout(
            text, VoiceWaveformDisplayPolicy::transcriptLayoutWidth, snapshot.preferredMaxLinesBeforeOverflow,
            VoiceWaveformDisplayPolicy::maximumTextHeight, *textMeasurer_);
        // The text is moved only now, after the layout call has finished reading it.
        measuredLiveTranscript_ =
            MeasuredLiveTranscript{std::move(text), snapshot.preferredMaxLinesBeforeOverflow, layout};
    }
    return measuredLiveTranscript_->layout;
}

// Limits how often the panel is resized. Any waiting resize is cancelled first, so at most one is
// pending and the newest layout replaces the older. With an interval of 0.10 s and 0.03 s elapsed,
// the resize would wait 0.07 s; once the full interval has passed it is applied directly.
void VoiceOverlayHostController::scheduleExpandedTranscriptResizeIfNeeded(const OverlayTranscriptLayout& layout,
                                                                         bool forceImmediate, bool animatePanelFrame) {
    cancelWorkItem(pendingExpandedTranscriptResizeWorkItem_);
    const double elapsed = now() - lastExpandedTranscriptResizeAt_;
    if (forceImmediate || elapsed >= transcriptResizeInterval) {
        applyExpandedTranscriptResize(layout, animatePanelFrame);
        return;
    }
    const auto weak = weakSelf();
    pendingExpandedTranscriptResizeWorkItem_ =
        mainQueue_.postAfter(transcriptResizeInterval - elapsed, [weak, layout, animatePanelFrame] {
            if (auto self = weak.lock()) self->applyExpandedTranscriptResize(layout, animatePanelFrame);
        });
}

// Records the time, line count and overflow flag that the next layouts are compared with, then
// resizes. The layout passed in feeds only those records: the size itself comes from the store's
// state, so a delayed resize uses whatever scene and layout are current when it runs.
void VoiceOverlayHostController::applyExpandedTranscriptResize(const OverlayTranscriptLayout& layout,
                                                               bool animatePanelFrame) {
    lastExpandedTranscriptResizeAt_ = now();
    lastExpandedTranscriptLineCount_ = layout.lineCount;
    hasExpandedTranscriptOverflowed_ = layout.isOverflowing;
    // The pending item has either been cancelled or is the one running now, so its handle is
    // dropped.
    pendingExpandedTranscriptResizeWorkItem_ = WorkItem();
    updateVisualSize(true, animatePanelFrame);
}

} // namespace kestrova

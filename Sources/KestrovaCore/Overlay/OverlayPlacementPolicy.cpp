/*
 * Chooses the screen the overlay goes on, computes the frame of its stage there, and sizes its
 * panels from measured text. A screen is sought by id, by rectangle or by pointer, and the first
 * one listed is the last resort; the frame then follows from that screen's visible part, with y
 * growing upwards. The panel widths, the one-line tests and the wrap widths repeat the same sums
 * of paddings, so they have to change together. Nothing is kept between calls: the caller hands in
 * the last frame and anchor to compare with.
 */
#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"

namespace kestrova {
namespace {

using Policy = VoiceWaveformDisplayPolicy;

// A rectangle of no size has its centre at the point itself, so screenContaining serves for points
// too.
ScreenRect pointRect(ScreenPoint p) { return {p.x, p.y, 0, 0}; }

double clampWidth(double width) {
    return std::clamp(width, Policy::statusPanelMinimumWidth, Policy::statusPanelMaximumWidth);
}

// Rounds up so that a fraction of a point does not cut the text (100.2 gives 101); a negative
// width counts as zero.
double wholeWidth(double width) { return std::ceil(std::max(finiteOrZero(width), 0.0)); }

} // namespace

std::optional<OverlayScreenDescriptor> OverlayPlacementPolicy::screenMatching(
    const std::vector<OverlayScreenDescriptor>& screens, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& screen : screens) {
        if (screen.id == *id) return screen;
    }
    return std::nullopt;
}

// The centre decides first, so a rectangle that straddles two screens goes to the one holding its
// middle. Only when no screen holds the centre does an overlap count, and then the first screen
// listed wins, not the one with the largest share.
std::optional<OverlayScreenDescriptor> OverlayPlacementPolicy::screenContaining(
    const std::vector<OverlayScreenDescriptor>& screens, const ScreenRect& rect) {
    const ScreenPoint centre{rect.midX(), rect.midY()};
    for (const auto& screen : screens) {
        if (screen.frame.contains(centre)) return screen;
    }
    for (const auto& screen : screens) {
        if (screen.frame.intersects(rect)) return screen;
    }
    return std::nullopt;
}

std::optional<OverlayScreenDescriptor> OverlayPlacementPolicy::activeScreen(const OverlayPlacementContext& context) {
    if (context.preferredScreenID) {
        if (auto preferred = screenMatching(context.screens, context.preferredScreenID)) return preferred;
    }
    if (auto underPointer = screenContaining(context.screens, pointRect(context.mouseLocation))) return underPointer;
    if (!context.screens.empty()) return context.screens.front();
    return std::nullopt;
}

// `anchorRect` matters only when following the mouse, where it takes the place of the pointer; an
// anchored strategy brings its own rectangle. The result is empty only when there are no screens.
std::optional<OverlayScreenDescriptor> OverlayPlacementPolicy::presentationScreen(
    const OverlayPlacementContext& context, const OverlayAnchorStrategy& strategy,
    const std::optional<ScreenRect>& anchorRect) {
    std::optional<OverlayScreenDescriptor> screen;
    switch (strategy.kind) {
    case OverlayAnchorStrategy::Kind::screenBottom:
        screen = screenMatching(context.screens, strategy.activeScreenID);
        if (!screen) screen = activeScreen(context);
        break;
    case OverlayAnchorStrategy::Kind::anchoredRect: screen = screenContaining(context.screens, strategy.rect); break;
    case OverlayAnchorStrategy::Kind::followsMouse:
        screen = screenContaining(context.screens, anchorRect.value_or(pointRect(context.mouseLocation)));
        break;
    }
    if (!screen && !context.screens.empty()) screen = context.screens.front();
    return screen;
}

ScreenRect OverlayPlacementPolicy::frameForOverlay(const OverlayPlacementContext& context,
                                                   const std::optional<std::string>& activeScreenID) {
    const ScreenSize stage = Policy::stageSize;
    auto screen = screenMatching(context.screens, activeScreenID);
    if (!screen) screen = activeScreen(context);
    if (!screen) return {0, 0, stage.width, stage.height};
    const ScreenRect v = finiteRect(screen->visibleFrame);
    const double inset = Policy::screenEdgeInset;
    // Centres the stage, then keeps it inside the insets: on a visible frame from 0 to 1920, a
    // stage 420 wide starts at 960 - 210 = 750. The left bound is applied last, so on a screen too
    // narrow for the stage the left inset holds and the stage runs over on the right. std::clamp
    // would not do here, as its bounds would cross on such a screen.
    const double x = std::max(v.minX() + inset, std::min(v.midX() - stage.width / 2, v.maxX() - stage.width - inset));
    return {x, v.minY() + Policy::bottomOffset, stage.width, stage.height};
}

ScreenRect OverlayPlacementPolicy::frameForContextualOverlay(const OverlayPlacementContext& context,
                                                             const ScreenRect& anchorRect, ScreenSize visualSize) {
    auto screen = screenContaining(context.screens, anchorRect);
    if (!screen && !context.screens.empty()) screen = context.screens.front();
    // Reached only with an empty list of screens, so frameForOverlay answers with the stage at the
    // origin.
    if (!screen) {
        const auto active = activeScreen(context);
        return frameForOverlay(context, active ? std::optional(active->id) : std::nullopt);
    }
    return VoicePanelPositioningPolicy::contextualFrame(anchorRect, visualSize, Policy::stageSize,
                                                        screen->visibleFrame, Policy::screenEdgeInset,
                                                        contextualGap);
}

// A surface 200 wide in a 420-wide stage at x 750 starts at 750 + 110 = 860.
ScreenRect OverlayPlacementPolicy::visibleSurface(const ScreenRect& stageFrame, ScreenSize visualSize) {
    return {stageFrame.minX() + (Policy::stageSize.width - visualSize.width) / 2, stageFrame.minY(), visualSize.width,
            visualSize.height};
}

// Flips the vertical axis: in a panel whose top is at 400, a screen point at height 380 lies 20
// below the content's top.
ScreenPoint OverlayPlacementPolicy::contentPoint(const ScreenRect& panelFrame, ScreenPoint location) {
    return {location.x - panelFrame.minX(), panelFrame.maxY() - location.y};
}

bool OverlayPlacementPolicy::shouldApplyPanelFrame(const std::optional<ScreenRect>& lastApplied,
                                                   const ScreenRect& target) {
    if (!lastApplied) return true;
    // The comparison is strict: an edge that is off by exactly 0.5 leaves the window where it is.
    return std::abs(lastApplied->minX() - target.minX()) > frameTolerance ||
           std::abs(lastApplied->minY() - target.minY()) > frameTolerance ||
           std::abs(lastApplied->width - target.width) > frameTolerance ||
           std::abs(lastApplied->height - target.height) > frameTolerance;
}

bool OverlayPlacementPolicy::sizeDiffers(ScreenSize a, ScreenSize b) {
    return std::abs(a.width - b.width) > frameTolerance || std::abs(a.height - b.height) > frameTolerance;
}

bool OverlayPlacementPolicy::shouldRepositionForVisualSizeUpdate(
    bool isPresented, bool hasAppliedFrame, const std::optional<OverlayAnchorStrategy>& lastPositioned,
    const OverlayAnchorStrategy& current, bool sizeDidChange) {
    if (!isPresented || !hasAppliedFrame) return true;
    // Two followsMouse strategies are equal whatever the pointer has done since, so a moved
    // pointer alone does not lead to a new position here.
    if (!lastPositioned || !(*lastPositioned == current)) return true;
    // The stage at a screen's bottom does not depend on the size of what it holds.
    if (current.kind == OverlayAnchorStrategy::Kind::screenBottom) return false;
    return sizeDidChange;
}

double OverlayPlacementPolicy::loadingPanelWidth(double messageWidth) {
    // A message 100.2 wide gives 101 + 56 = 157 before the clamp.
    return clampWidth(std::ceil(wholeWidth(messageWidth) + 12 + 8 + 36));
}

double OverlayPlacementPolicy::statusPanelWidth(double messageWidth) {
    return clampWidth(std::ceil(wholeWidth(messageWidth) + 36));
}

double OverlayPlacementPolicy::retryPanelWidth(double messageWidth, double actionTitleWidth) {
    return clampWidth(std::ceil(wholeWidth(messageWidth) + 10 + wholeWidth(actionTitleWidth) + 24 + 36));
}

bool OverlayPlacementPolicy::statusMessageFitsOneLine(double messageWidth) {
    // Compares the sum before clamping: statusPanelWidth is capped at the maximum, so its result
    // would pass for any message.
    return std::ceil(wholeWidth(messageWidth) + 36) <= Policy::statusPanelMaximumWidth;
}

bool OverlayPlacementPolicy::retryMessageFitsOneLine(double messageWidth, double actionTitleWidth) {
    return std::ceil(wholeWidth(messageWidth) + 10 + wholeWidth(actionTitleWidth) + 24 + 36) <=
           Policy::statusPanelMaximumWidth;
}

double OverlayPlacementPolicy::statusMessageWrapWidth() { return Policy::statusPanelMaximumWidth - 36; }

// Takes the terms of retryPanelWidth other than the message off the widest panel: a title 40 wide
// leaves the maximum less 110.
double OverlayPlacementPolicy::retryMessageWrapWidth(double actionTitleWidth) {
    // A button title as wide as the panel leaves the message one point rather than none.
    return std::max(Policy::statusPanelMaximumWidth - 36 - 10 - (wholeWidth(actionTitleWidth) + 24), 1.0);
}

double OverlayPlacementPolicy::wrappedMessagePanelHeight(double wrappedTextHeight, double verticalPadding) {
    const double lines = std::max(finiteOrZero(wrappedTextHeight), 0.0);
    return std::max(Policy::statusPanelSize.height, std::ceil(lines + 2 * verticalPadding));
}

ScreenSize OverlayPlacementPolicy::expandedTranscriptSize(const std::optional<OverlayTranscriptLayout>& layout) {
    if (!layout) return Policy::compactPanelSize;
    return {Policy::expandedPanelWidth, Policy::expandedPanelHeight(layout->visibleHeight)};
}

ScreenSize OverlayPlacementPolicy::contextualResultSize(const std::optional<OverlayTranscriptLayout>& layout) {
    if (!layout) return {Policy::expandedPanelWidth, 90};
    return {Policy::expandedPanelWidth, Policy::resultPanelHeight(layout->visibleHeight)};
}

OverlayTranscriptLayout OverlayTranscriptSizingPolicy::layout(std::string_view text, double width,
                                                              std::int64_t preferredMaxLinesBeforeOverflow,
                                                              double maximumVisibleHeight,
                                                              const TextMeasurer& measurer) {
    const auto measure = measurer.wrapped(text, width, TextFont{Policy::transcriptFontSize, TextFontWeight::medium}, 2);
    OverlayTranscriptLayout layout;
    layout.lineCount = measure.lineCount;
    layout.measuredHeight = std::ceil(std::max(finiteOrZero(measure.usedHeight), 0.0)) + 12;
    // Either test is enough, and a line limit of zero or less switches the first one off. The half
    // point forgives rounding: a measured height of 100 does not overflow a maximum of 99.6.
    layout.isOverflowing = (preferredMaxLinesBeforeOverflow > 0 && layout.lineCount > preferredMaxLinesBeforeOverflow) ||
                           maximumVisibleHeight + 0.5 < layout.measuredHeight;
    // Too many lines alone do not shorten the visible part; only the maximum height does.
    layout.visibleHeight = std::min(maximumVisibleHeight, layout.measuredHeight);
    return layout;
}

} // namespace kestrova

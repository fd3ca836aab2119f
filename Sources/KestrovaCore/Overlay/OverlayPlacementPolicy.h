// Where the hosted overlay's stage goes and how large its visible surface is: screen choice, stage frames for the
// three anchor strategies, when a frame or a size change moves the window, panel widths from measured text, and
// the transcript's measured layout. Pure, given the screens, the pointer and a text measurer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaPlatform/Display/TextMeasurer.h"

namespace kestrova {

struct OverlayPlacementContext {
    std::vector<OverlayScreenDescriptor> screens;
    ScreenPoint mouseLocation;
    std::optional<std::string> preferredScreenID;
};

struct OverlayPlacementPolicy {
    static constexpr double contextualGap = 12;
    static constexpr double frameTolerance = 0.5;

    static std::optional<OverlayScreenDescriptor> screenMatching(const std::vector<OverlayScreenDescriptor>& screens,
                                                                 const std::optional<std::string>& id);
    static std::optional<OverlayScreenDescriptor> screenContaining(const std::vector<OverlayScreenDescriptor>& screens,
                                                                   const ScreenRect& rect);
    // The preferred screen when it exists, else the one under the pointer, else the first.
    static std::optional<OverlayScreenDescriptor> activeScreen(const OverlayPlacementContext& context);
    static std::optional<OverlayScreenDescriptor> presentationScreen(const OverlayPlacementContext& context,
                                                                     const OverlayAnchorStrategy& strategy,
                                                                     const std::optional<ScreenRect>& anchorRect);

    // The stage at the bottom centre of a screen's visible frame (0, 0, 420, 300 without screens).
    static ScreenRect frameForOverlay(const OverlayPlacementContext& context,
                                      const std::optional<std::string>& activeScreenID);
    static ScreenRect frameForContextualOverlay(const OverlayPlacementContext& context, const ScreenRect& anchorRect,
                                                ScreenSize visualSize);
    // The visible surface at the bottom centre of a stage frame.
    static ScreenRect visibleSurface(const ScreenRect& stageFrame, ScreenSize visualSize);

    // The point of a panel's content under a screen point: content points count from the panel's top left, screen
    // points from the bottom left of the primary screen, one point each.
    static ScreenPoint contentPoint(const ScreenRect& panelFrame, ScreenPoint location);

    static bool shouldApplyPanelFrame(const std::optional<ScreenRect>& lastApplied, const ScreenRect& target);
    static bool sizeDiffers(ScreenSize a, ScreenSize b);
    static bool shouldRepositionForVisualSizeUpdate(bool isPresented, bool hasAppliedFrame,
                                                    const std::optional<OverlayAnchorStrategy>& lastPositioned,
                                                    const OverlayAnchorStrategy& current, bool sizeDidChange);

    // Widths from single-line text widths (13-point semibold message, 12-point semibold button title).
    static double loadingPanelWidth(double messageWidth);
    static double statusPanelWidth(double messageWidth);
    static double retryPanelWidth(double messageWidth, double actionTitleWidth);
    // A status or retry message too wide for one line of the widest panel wraps, at word boundaries, into the width
    // left beside the panel's paddings (and the retry button): the panel keeps the widest width and grows in height
    // to hold every line, so no message is cut. Whether a message fits one line, the width it wraps into, and the
    // panel's height for the wrapped lines' height.
    static bool statusMessageFitsOneLine(double messageWidth);
    static bool retryMessageFitsOneLine(double messageWidth, double actionTitleWidth);
    static double statusMessageWrapWidth();
    static double retryMessageWrapWidth(double actionTitleWidth);
    static constexpr double statusVerticalPadding = 12;
    static constexpr double retryVerticalPadding = 10;
    static double wrappedMessagePanelHeight(double wrappedTextHeight, double verticalPadding);

    static ScreenSize expandedTranscriptSize(const std::optional<OverlayTranscriptLayout>& layout);
    static ScreenSize contextualResultSize(const std::optional<OverlayTranscriptLayout>& layout);
    static constexpr ScreenSize permissionNoticeSize{420, 116};
};

// The measured layout of transcript or result text: 13-point medium, word-wrapped at `width`, 2 points between
// lines, 6 points of inset above and below.
struct OverlayTranscriptSizingPolicy {
    static OverlayTranscriptLayout layout(std::string_view text, double width,
                                          std::int64_t preferredMaxLinesBeforeOverflow, double maximumVisibleHeight,
                                          const TextMeasurer& measurer);
};

} // namespace kestrova

/*
 * Checks the geometry of the overlay: the loading matrix, the choice of screen, the placement of
 * the stage, and the sizes of panels and transcripts. Placement works with two sizes: a visible
 * panel, and a 420 by 300 stage around it that is the frame actually returned. Screen coordinates
 * grow upwards, so "below" an anchor means a smaller y. Expected numbers are worked out from
 * margins, minimums and caps, so changing one of those moves several cases at once.
 */
#include <gtest/gtest.h>

#include <limits>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaCore/Overlay/VoiceLoadingPixelMatrixPolicy.h"

namespace kestrova {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(VoiceLoadingPixelMatrixPolicy, CellsAndSweep) {
    const auto cells = VoiceLoadingPixelMatrixPolicy::cells({0, 0, 12, 12});
    // Nine cells in rows of three, with 4.9 between neighbouring origins. The two bands checked
    // below fit column + 2 - row: 0 + 2 - 2 = 0 for cell 6 and 2 + 2 - 0 = 4 for cell 2.
    ASSERT_EQ(cells.size(), 9u);
    EXPECT_DOUBLE_EQ(cells[0].rect.x, 0);
    EXPECT_DOUBLE_EQ(cells[1].rect.x, 4.9);
    EXPECT_DOUBLE_EQ(cells[2].rect.x, 9.8);
    EXPECT_DOUBLE_EQ(cells[3].rect.y, 4.9);
    EXPECT_DOUBLE_EQ(cells[6].rect.y, 9.8);
    EXPECT_EQ(cells[6].diagonalBand, 0); // row 2, column 0
    EXPECT_EQ(cells[2].diagonalBand, 4); // row 0, column 2

    struct Case {
        double time;
        int band;
        double expected;
    };
    // The sweep repeats every 0.66, so 0.71 and -0.61 both fall on the same point as 0.05 and give
    // 0.5. Negative times have to wrap upwards, which a bare fmod would not do.
    const std::vector<Case> cases{{0, 0, 0}, {0.05, 0, 0.5}, {0.26, 0, 0.5}, {0.5, 0, 0}, {0.19, 1, 0.5},
                                  {0.66 + 0.05, 0, 0.5}, {-0.61, 0, 0.5}};
    for (const auto& c : cases) {
        // Wrapping the time brings in rounding errors, hence the tolerance.
        EXPECT_NEAR(VoiceLoadingPixelMatrixPolicy::scanOpacity(c.time, c.band, false), c.expected, 1e-9)
            << c.time << " band " << c.band;
    }
    EXPECT_EQ(VoiceLoadingPixelMatrixPolicy::scanOpacity(0.3, 3, true), 0.45);
}

TEST(VoicePanelPositioningPolicy, ContextualFrames) {
    const ScreenRect visible{0, 0, 1440, 875};
    const ScreenSize stage{420, 300};
    struct Case {
        const char* name;
        ScreenRect anchor;
        ScreenSize visual;
        ScreenRect expected;
    };
    // In the middle case the anchor's centre is x 720, so the panel starts at 620 and the stage
    // 110 further left, at 510; y is 500 - 12 - 48 = 440. Near the bottom that would be negative,
    // so the panel goes above: 30 + 20 + 12 = 62. If neither side has room, its top is held 8
    // below the visible top: 875 - 8 - 48 = 819. Panel sizes are held between 1 and the stage
    // size, and a non-finite anchor acts like an empty one at the origin.
    const std::vector<Case> cases{
        // Panel top 12 below the anchor's bottom, centred on it; the stage extends to the sides and upwards.
        {"middle", {700, 500, 40, 20}, {200, 48}, {510, 440, 420, 300}},
        {"near the bottom", {700, 30, 40, 20}, {200, 48}, {510, 62, 420, 300}},
        {"too tall for either side", {700, 0, 40, 875}, {200, 48}, {510, 819, 420, 300}},
        {"left edge", {0, 500, 10, 10}, {200, 48}, {-102, 440, 420, 300}},
        {"zero visual size", {700, 500, 40, 20}, {0, 0}, {510, 487, 420, 300}},
        {"larger than the stage", {700, 500, 40, 20}, {900, 400}, {510, 188, 420, 300}},
        {"non-finite anchor", {nan, nan, nan, nan}, {200, 48}, {8 - 110, 12, 420, 300}},
    };
    for (const auto& c : cases) {
        // 8 is the margin to the screen's edges and 12 the gap to the anchor. The margin applies
        // to the panel and not to the stage, which is why the left edge case gives 8 - 110 = -102.
        const auto frame = VoicePanelPositioningPolicy::contextualFrame(c.anchor, c.visual, stage, visible, 8, 12);
        EXPECT_EQ(frame, c.expected) << c.name;
    }
}

OverlayScreenDescriptor screen(std::string id, ScreenRect frame, ScreenRect visible) {
    return {std::move(id), "Screen " + id, frame, visible};
}

TEST(OverlayPlacementPolicy, ScreensAndStageFrames) {
    const auto primary = screen("1", {0, 0, 1440, 900}, {0, 0, 1440, 875});
    const auto second = screen("2", {1440, 0, 1920, 1080}, {1440, 40, 1920, 1015});
    OverlayPlacementContext context{{primary, second}, {100, 100}, std::nullopt};

    // Without an id the mouse decides, here the first screen: x is (1440 - 420) / 2 = 510 and y is
    // 8 above the visible bottom. An explicit id wins over the mouse, and the second screen's
    // visible area starts at y 40, hence 48.
    EXPECT_EQ(OverlayPlacementPolicy::frameForOverlay(context, std::nullopt), (ScreenRect{510, 8, 420, 300}));
    EXPECT_EQ(OverlayPlacementPolicy::frameForOverlay(context, std::string("2")),
              (ScreenRect{1440 + 750, 48, 420, 300}));
    context.mouseLocation = {2000, 500};
    EXPECT_EQ(OverlayPlacementPolicy::activeScreen(context)->id, "2");
    // A preferred screen outranks the mouse as long as its id exists.
    context.preferredScreenID = "1";
    EXPECT_EQ(OverlayPlacementPolicy::activeScreen(context)->id, "1");
    context.preferredScreenID = "9"; // matches nothing: ignored
    EXPECT_EQ(OverlayPlacementPolicy::activeScreen(context)->id, "2");

    // Centring 420 in a width of 400 would give -10; the left margin of 8 takes precedence, and
    // the stage overhangs on the right.
    const OverlayPlacementContext narrow{{screen("1", {0, 0, 400, 600}, {0, 0, 400, 600})}, {10, 10}, std::nullopt};
    EXPECT_EQ(OverlayPlacementPolicy::frameForOverlay(narrow, std::nullopt).x, 8);
    const OverlayPlacementContext none{{}, {10, 10}, std::nullopt};
    EXPECT_EQ(OverlayPlacementPolicy::frameForOverlay(none, std::nullopt), (ScreenRect{0, 0, 420, 300}));
    // With no screens there is nothing to place against, so the stage sits at the origin. In the
    // next check the mouse is on the second screen, yet the first one is used: 8 - (420 - 146) / 2
    // = -129.
    EXPECT_EQ(OverlayPlacementPolicy::frameForContextualOverlay(none, {5, 5, 1, 1}, {146, 48}),
              (ScreenRect{0, 0, 420, 300}));
    // An anchor on no screen is placed within the first screen.
    EXPECT_EQ(OverlayPlacementPolicy::frameForContextualOverlay(context, {-5000, 500, 10, 10}, {146, 48}).x, -129);
    // A rectangle straddling two screens belongs to the one holding its centre; else to one it touches.
    EXPECT_EQ(OverlayPlacementPolicy::screenContaining(context.screens, {1400, 10, 200, 10})->id, "2");
    // The centre, (1410, 950), lies above the first screen and left of the second, so overlap
    // decides.
    EXPECT_EQ(OverlayPlacementPolicy::screenContaining(context.screens, {1400, 850, 20, 200})->id, "1");
    EXPECT_FALSE(OverlayPlacementPolicy::screenContaining(context.screens, {-50, -50, 10, 10}));
}

TEST(OverlayPlacementPolicy, FrameAndSizeChangeRules) {
    const ScreenRect frame{10, 10, 420, 300};
    EXPECT_TRUE(OverlayPlacementPolicy::shouldApplyPanelFrame(std::nullopt, frame));
    // Differences of up to and including 0.5 in each value are ignored, which avoids moving the
    // panel for rounding noise; 0.51 in a single value is enough to apply the frame.
    EXPECT_FALSE(OverlayPlacementPolicy::shouldApplyPanelFrame(frame, {10.5, 9.5, 420.5, 299.5}));
    EXPECT_TRUE(OverlayPlacementPolicy::shouldApplyPanelFrame(frame, {10.51, 10, 420, 300}));

    using S = OverlayAnchorStrategy;
    struct Case {
        const char* name;
        bool presented, applied;
        std::optional<S> last;
        S current;
        bool sizeChanged;
        bool expected;
    };
    const ScreenRect anchor{1, 2, 3, 4};
    // The first four rows reposition whatever the size did: nothing valid is in place yet, or the
    // strategy changed. After that a size change matters for anchored and mouse strategies. At the
    // screen bottom it does not, as frameForOverlay takes no panel size and the stage stays where
    // it is.
    const std::vector<Case> cases{
        {"not presented", false, true, S::screenBottom("1"), S::screenBottom("1"), false, true},
        {"no frame yet", true, false, S::screenBottom("1"), S::screenBottom("1"), false, true},
        {"nothing positioned", true, true, std::nullopt, S::screenBottom("1"), false, true},
        {"strategy changed", true, true, S::screenBottom("1"), S::anchoredRect(anchor), false, true},
        {"screen bottom grows", true, true, S::screenBottom("1"), S::screenBottom("1"), true, false},
        {"anchored grows", true, true, S::anchoredRect(anchor), S::anchoredRect(anchor), true, true},
        {"anchored same size", true, true, S::anchoredRect(anchor), S::anchoredRect(anchor), false, false},
        {"mouse grows", true, true, S::followsMouse(), S::followsMouse(), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OverlayPlacementPolicy::shouldRepositionForVisualSizeUpdate(c.presented, c.applied, c.last,
                                                                               c.current, c.sizeChanged),
                  c.expected)
            << c.name;
    }
}

TEST(OverlayPlacementPolicy, PanelWidthsAndTranscriptLayout) {
    // Text widths are rounded up before the fixed parts are added: 101 + 36 = 137. The loading
    // panel needs 20 more, and the retry panel adds a gap of 10 and a button of 31 + 24, giving
    // 202. Results stay between a minimum, 112 for the status panel, and the cap of 420.
    EXPECT_EQ(OverlayPlacementPolicy::statusPanelWidth(100.2), 137);
    EXPECT_EQ(OverlayPlacementPolicy::statusPanelWidth(0), 112);
    EXPECT_EQ(OverlayPlacementPolicy::loadingPanelWidth(100.2), 157);
    EXPECT_EQ(OverlayPlacementPolicy::retryPanelWidth(100.2, 30.5), 202);
    EXPECT_EQ(OverlayPlacementPolicy::retryPanelWidth(900, 30), 420);
    // Messages wrap only past the widest panel, into the room beside the paddings and the button; the panel's
    // height holds the lines and never drops below the capsule's.
    EXPECT_TRUE(OverlayPlacementPolicy::statusMessageFitsOneLine(384));
    // 384.2 rounds up to 385, and 385 + 36 = 421 is past the cap.
    EXPECT_FALSE(OverlayPlacementPolicy::statusMessageFitsOneLine(384.2));
    EXPECT_TRUE(OverlayPlacementPolicy::retryMessageFitsOneLine(318.5, 30.2)); // 319 + 10 + 31 + 24 + 36 = 420
    EXPECT_FALSE(OverlayPlacementPolicy::retryMessageFitsOneLine(320.5, 30.2));
    EXPECT_EQ(OverlayPlacementPolicy::statusMessageWrapWidth(), 384);
    EXPECT_EQ(OverlayPlacementPolicy::retryMessageWrapWidth(30.2), 420 - 36 - 10 - 55);
    // A button wider than the panel would leave a negative width, so the result is held at 1.
    EXPECT_EQ(OverlayPlacementPolicy::retryMessageWrapWidth(900), 1);
    // The second argument is padding counted twice: 16 + 24 = 40 is raised to the minimum of 48,
    // and 36.4 becomes 37 + 20 = 57.
    EXPECT_EQ(OverlayPlacementPolicy::wrappedMessagePanelHeight(16, 12), 48);
    EXPECT_EQ(OverlayPlacementPolicy::wrappedMessagePanelHeight(36.4, 10), 57);
    // The result is measured from the panel's top left corner with y pointing down: 500 + 50 - 540
    // = 10.
    EXPECT_EQ(OverlayPlacementPolicy::contentPoint({100, 500, 200, 50}, {110, 540}), (ScreenPoint{10, 10}));
    EXPECT_EQ(OverlayPlacementPolicy::expandedTranscriptSize(std::nullopt), (ScreenSize{146, 48}));
    EXPECT_EQ(OverlayPlacementPolicy::contextualResultSize(std::nullopt), (ScreenSize{420, 90}));

    const FixedAdvanceTextMeasurer measurer(8, 16); // 47 characters per 376-point line
    struct Case {
        const char* name;
        std::string text;
        std::int64_t preferredLines;
        double maximum;
        OverlayTranscriptLayout expected;
    };
    // Full height is 12 + 16 per line + 2 between lines, so six lines give 12 + 96 + 10 = 118. The
    // second number is that height cut to the maximum. The final flag is set when the text is cut,
    // and also when it has more lines than preferred: 236 characters need six lines, which fit in
    // 238 but exceed 5. Empty text has no lines and keeps the 12.
    const std::vector<Case> cases{
        {"one line", "hello", 5, 106, {28, 28, 1, false}},
        {"two lines", std::string(50, 'a'), 5, 106, {46, 46, 2, false}},
        {"taller than visible", std::string(47 * 6, 'a'), 0, 106, {118, 106, 6, true}},
        {"sixth line with a preference of 5", std::string(47 * 5 + 1, 'a'), 5, 238, {118, 118, 6, true}},
        {"empty", "", 5, 106, {12, 12, 0, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OverlayTranscriptSizingPolicy::layout(c.text, 376, c.preferredLines, c.maximum, measurer), c.expected)
            << c.name;
    }
}

} // namespace
} // namespace kestrova

/*
 * Builds the glow as a tree of drawing nodes: an optional black fill, a faint ring, and a brighter
 * copy of that ring seen through a moving mask. The clock time is first snapped to a redraw tick,
 * then turned into a position in the cycle, then into one or two stretches of outline that shape
 * the mask. When the view is inactive or motion is reduced the sweep is left out and the ring
 * alone remains. Nothing is remembered between frames apart from the constant tuning values.
 */
#include "KestrovaHost/OverlayScenes/LoadingCapsuleGlowContentView.h"

#include <cmath>
#include <memory>

namespace kestrova {

namespace {

using namespace drawing;

// Durations are in seconds; widths and blur radii are in the drawing's units, while the segment
// length is a fraction of the outline. The first and last colours are equal so that the angular
// gradient closes on itself without a visible seam.
struct GlowTuning {
    double cycleDuration = 2.2;
    double baseLineWidth = 7;
    double baseOuterBlurRadius = 17;
    double baseInnerBlurRadius = 8.5;
    double idleGlowOpacity = 0.05;
    double idleEdgeOpacity = 0.11;
    double sweepSegmentLength = 0.16;
    double sweepLineWidth = 15;
    double sweepOuterBlurRadius = 19;
    double sweepInnerBlurRadius = 9;
    double sweepGlowOpacity = 1.0;
    double sweepEdgeOpacity = 0.78;
    std::vector<Color> colors{
        {0.10, 0.84, 0.74, 1}, {0.12, 0.48, 1.00, 1}, {0.43, 0.31, 0.98, 1},
        {0.82, 0.39, 0.92, 1}, {0.18, 0.34, 0.96, 1}, {0.10, 0.84, 0.74, 1},
    };
};

const GlowTuning& glow() {
    static const GlowTuning tuning;
    return tuning;
}

// Blur and opacity are set on a group around the child, so the child's own stroke settings stay
// untouched and one outline can be wrapped several times with different radii.
Node blurred(Node child, double radius, double opacity) {
    GroupNode group;
    group.children.push_back(std::move(child));
    group.blurRadius = radius;
    group.opacity = opacity;
    return group;
}

StrokeNode outlineStroke(const Shape& outline, Paint paint, double width) {
    StrokeNode stroke{outline, std::move(paint), width};
    stroke.cap = LineCap::round;
    stroke.join = LineJoin::miter;
    stroke.miterLimit = 10;
    return stroke;
}

// Edge, wide glow and tight glow of the outline, all in the angular gradient about the centre.
Node glowStroke(const Shape& outline, double edgeOpacity, double glowOpacity) {
    const GlowTuning& tuning = glow();
    const ConicGradient gradient{{outline.rect.midX(), outline.rect.midY()}, 0, evenlySpacedStops(tuning.colors)};
    GroupNode group;
    GroupNode edge;
    // Half the base width, 3.5, of which body()'s clip leaves the inner 1.75 visible. The edge
    // stays sharp, while the two strokes after it are blurred by 17 and 8.5 to spread the light
    // inwards.
    edge.children.push_back(outlineStroke(outline, gradient, tuning.baseLineWidth * 0.5));
    edge.opacity = edgeOpacity;
    group.children.push_back(std::move(edge));
    group.children.push_back(
        blurred(outlineStroke(outline, gradient, tuning.baseLineWidth), tuning.baseOuterBlurRadius, glowOpacity));
    group.children.push_back(
        blurred(outlineStroke(outline, gradient, tuning.baseLineWidth), tuning.baseInnerBlurRadius, glowOpacity));
    return group;
}

// Covers the current segments with white strokes; where the mask is clear, the bright ring does
// not show. The blur lets the segment fade out at its ends instead of stopping abruptly. The
// narrower stroke is 15 * 0.62 = 9.3 wide and blurred less, which keeps the middle of the segment
// stronger.
Node movingSweepMask(const Shape& outline, double progress) {
    const GlowTuning& tuning = glow();
    GroupNode mask;
    for (const LoadingCapsuleGlowContentView::Segment& segment : LoadingCapsuleGlowContentView::sweepSegments(progress)) {
        StrokeNode wide = outlineStroke(outline, Color::white(tuning.sweepGlowOpacity), tuning.sweepLineWidth);
        wide.trimFrom = segment.from;
        wide.trimTo = segment.to;
        StrokeNode tight = outlineStroke(outline, Color::white(tuning.sweepGlowOpacity), tuning.sweepLineWidth * 0.62);
        tight.trimFrom = segment.from;
        tight.trimTo = segment.to;
        mask.children.push_back(blurred(wide, tuning.sweepOuterBlurRadius, 1));
        mask.children.push_back(blurred(tight, tuning.sweepInnerBlurRadius, 1));
    }
    return mask;
}

}  // namespace

LoadingCapsuleGlowContentView::LoadingCapsuleGlowContentView(bool isActive, std::optional<double> surfaceCornerRadius,
                                                             bool drawsBlackBackground, bool reduceMotion)
    : isActive_(isActive),
      surfaceCornerRadius_(surfaceCornerRadius),
      drawsBlackBackground_(drawsBlackBackground),
      reduceMotion_(reduceMotion) {}

double LoadingCapsuleGlowContentView::progress(double referenceTime) const {
    if (!isActive_ || reduceMotion_ || !std::isfinite(referenceTime)) {
        return 0;
    }
    const double cycles = referenceTime / glow().cycleDuration;
    // Using floor rather than truncation keeps the fraction non-negative for times before the
    // reference date: -0.55 s is -0.25 cycles and gives 0.75. At 5.5 s there are 2.5 cycles,
    // giving 0.5.
    const double fraction = cycles - std::floor(cycles);
    // A tiny negative number of cycles can round to exactly 1 after the subtraction, which would
    // break the range [0, 1); it is the same place as 0.
    return fraction >= 1 ? 0 : fraction;
}

double LoadingCapsuleGlowContentView::timelineDate(double referenceTime) {
    // Passed on as it is; progress() then answers 0 for it.
    if (!std::isfinite(referenceTime)) return referenceTime;
    // The tick's number, then its start: every time within one tick gives the very same date.
    return std::floor(referenceTime / redrawInterval) * redrawInterval;
}

std::vector<LoadingCapsuleGlowContentView::Segment> LoadingCapsuleGlowContentView::sweepSegments(double progress) {
    // Expects a progress in [0, 1), as progress() returns. At 0.95 the end is 1.11, so the
    // stretches are 0.95 to 1 and 0 to 0.11; at 0.5 there is just 0.5 to 0.66.
    const double end = progress + glow().sweepSegmentLength;
    std::vector<Segment> segments{{progress, std::min(end, 1.0)}};
    if (end > 1) {
        segments.push_back({0, end - 1});
    }
    return segments;
}

drawing::Node LoadingCapsuleGlowContentView::body(drawing::Size size, double referenceTime) const {
    const Rect bounds{0, 0, finiteOrZero(size.width), finiteOrZero(size.height)};
    const Shape outline = surfaceCornerRadius_ ? Shape::roundedRectangle(bounds, *surfaceCornerRadius_)
                                               : Shape::capsule(bounds);
    GroupNode stack;
    if (drawsBlackBackground_) {
        stack.children.push_back(FillNode{outline, Color::black()});
    }
    stack.children.push_back(glowStroke(outline, glow().idleEdgeOpacity, glow().idleGlowOpacity));
    if (isActive_ && !reduceMotion_) {
        GroupNode sweep;
        sweep.children.push_back(glowStroke(outline, glow().sweepEdgeOpacity, 1));
        // The tick is applied here because progress() itself does not round: calling it with the
        // raw time would move the segment on frames between two ticks.
        sweep.mask = std::make_shared<Node>(movingSweepMask(outline, progress(timelineDate(referenceTime))));
        stack.children.push_back(std::move(sweep));
    }
    // Strokes are centred on the outline: clipping to it keeps only their inner half, so the glow lies inside.
    stack.clip = outline;
    return stack;
}

}  // namespace kestrova

#include "KestrovaPlatform/Drawing/DrawingChanges.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

namespace kestrova::drawing {

namespace {

// Device position = scale * user position + translation: what groups' offsets and scales compose to.
struct AxisTransform {
    double scaleX = 1;
    double scaleY = 1;
    double translateX = 0;
    double translateY = 0;

    AxisTransform into(const GroupNode& group) const {
        // As the renderer applies them, offset first and then scale; numbers that are not finite count as 0.
        return {scaleX * finiteOrZero(group.scaleX), scaleY * finiteOrZero(group.scaleY),
                translateX + scaleX * finiteOrZero(group.offset.x), translateY + scaleY * finiteOrZero(group.offset.y)};
    }
};

// Antialiasing and filtering stay inside the pixels a rectangle touches; the margin leaves room for an image's
// filter spill and for rounding.
constexpr int reachMargin = 2;

struct Reach {
    bool known = true;
    std::optional<PixelBounds> box; // none: nothing drawn
};

Reach rectReach(const Rect& rect, const AxisTransform& transform) {
    const double x0 = transform.scaleX * finiteOrZero(rect.x) + transform.translateX;
    const double x1 = transform.scaleX * (finiteOrZero(rect.x) + finiteOrZero(rect.width)) + transform.translateX;
    const double y0 = transform.scaleY * finiteOrZero(rect.y) + transform.translateY;
    const double y1 = transform.scaleY * (finiteOrZero(rect.y) + finiteOrZero(rect.height)) + transform.translateY;
    constexpr double farOut = 1e8;
    const double left = std::floor(std::min(x0, x1)) - reachMargin;
    const double right = std::ceil(std::max(x0, x1)) + reachMargin;
    const double top = std::floor(std::min(y0, y1)) - reachMargin;
    const double bottom = std::ceil(std::max(y0, y1)) + reachMargin;
    if (!(left > -farOut && right < farOut && top > -farOut && bottom < farOut)) return {false, std::nullopt};
    return {true, PixelBounds{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                              static_cast<int>(bottom - top)}};
}

// A stroke stays within its outline's box (the outline of a rectangle, rounded rectangle, capsule or ellipse lies
// in it, and so does any stretch of it) grown by half the line width, or by as far as a miter join's spike or a
// square cap's corner reaches: the miter limit, or the square root of two, times that. A polyline's points may lie
// anywhere.
Reach strokeReach(const StrokeNode& stroke, const AxisTransform& transform) {
    const double lineWidth = finiteOrZero(stroke.lineWidth);
    if (!(lineWidth > 0)) return {};
    if (stroke.shape.kind == ShapeKind::polyline) return {false, std::nullopt};
    double spread = 1;
    if (stroke.join == LineJoin::miter) spread = std::max(spread, finiteOrZero(stroke.miterLimit));
    if (stroke.cap == LineCap::square) spread = std::max(spread, std::numbers::sqrt2);
    const double grown = lineWidth / 2 * spread;
    const Rect& outline = stroke.shape.rect;
    return rectReach({finiteOrZero(outline.x) - grown, finiteOrZero(outline.y) - grown,
                      std::max(finiteOrZero(outline.width), 0.0) + 2 * grown,
                      std::max(finiteOrZero(outline.height), 0.0) + 2 * grown},
                     transform);
}

// Each placement of a mask reaches no further than its frame, as an image does.
Reach maskRunReach(const MaskRunNode& run, const AxisTransform& transform) {
    Reach reach;
    for (const MaskPlacement& placement : run.placements) {
        const Reach placed = rectReach(placement.frame, transform);
        if (!placed.known) return placed;
        reach.box = unite(reach.box, placed.box);
    }
    return reach;
}

Reach nodeReach(const Node& node, const AxisTransform& transform);

Reach groupReach(const GroupNode& group, const AxisTransform& outer) {
    const AxisTransform transform = outer.into(group);
    if (transform.scaleX == 0 || transform.scaleY == 0) return {};
    // Everything the group paints passes through its clip, blurred or not.
    if (group.clip) return rectReach(group.clip->rect, transform);
    if (finiteOrZero(group.blurRadius) > 0) return {false, std::nullopt};
    Reach reach;
    for (const Node& child : group.children) {
        const Reach childReach = nodeReach(child, transform);
        if (!childReach.known) return childReach;
        reach.box = unite(reach.box, childReach.box);
    }
    return reach;
}

Reach nodeReach(const Node& node, const AxisTransform& transform) {
    if (const auto* group = std::get_if<GroupNode>(&node.content)) return groupReach(*group, transform);
    if (const auto* fill = std::get_if<FillNode>(&node.content)) return rectReach(fill->shape.rect, transform);
    if (const auto* image = std::get_if<ImageNode>(&node.content)) return rectReach(image->frame, transform);
    if (const auto* stroke = std::get_if<StrokeNode>(&node.content)) return strokeReach(*stroke, transform);
    if (const auto* run = std::get_if<MaskRunNode>(&node.content)) return maskRunReach(*run, transform);
    return {false, std::nullopt};
}

bool alikeButChildren(const GroupNode& a, const GroupNode& b) {
    return a.children.size() == b.children.size() && a.offset == b.offset && a.scaleX == b.scaleX &&
           a.scaleY == b.scaleY && a.opacity == b.opacity && a.blend == b.blend && a.blurRadius == b.blurRadius &&
           a.clip == b.clip && a.mask == b.mask;
}

bool contains(const PixelBounds& outer, const PixelBounds& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
           outer.y + outer.height >= inner.y + inner.height;
}

std::optional<PixelBounds> intersect(const std::optional<PixelBounds>& a, const PixelBounds& b) {
    if (!a) return a;
    const int left = std::max(a->x, b.x);
    const int top = std::max(a->y, b.y);
    const int right = std::min(a->x + a->width, b.x + b.width);
    const int bottom = std::min(a->y + a->height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelBounds{left, top, right - left, bottom - top};
}

// A text that changed is told line by line: a transcript grows and scrambles at its end, and its first lines stay.
Reach changedTextReach(const TextNode& before, const TextNode& after, const AxisTransform& transform) {
    const internal::LineChanges lines =
        internal::changedLines(before, after, {transform.scaleX, 0, 0, transform.scaleY});
    if (!lines.known) return {false, std::nullopt};
    if (!lines.rect) return {};
    return rectReach(*lines.rect, transform);
}

// Where two nodes drawn under the same transformation can differ. A group's layer is its children drawn in turn;
// at a pixel no changed child reaches, every child draws there what it drew before, and the layer's blending,
// opacity, mask and clip act on each pixel alone, so only a blur carries a change further. Groups alike but for
// their children are compared child by child, each once (comparing the groups whole first would compare the
// children that stay, the panel's surface and transcript, again at every level above a change).
Reach changedReach(const Node& before, const Node& after, const AxisTransform& transform) {
    const auto* a = std::get_if<GroupNode>(&before.content);
    const auto* b = std::get_if<GroupNode>(&after.content);
    if (a && b && alikeButChildren(*a, *b) && !(finiteOrZero(a->blurRadius) > 0)) {
        const AxisTransform inner = transform.into(*a);
        if (inner.scaleX == 0 || inner.scaleY == 0) return {};
        const std::optional<Reach> clip = a->clip ? std::optional(rectReach(a->clip->rect, inner)) : std::nullopt;
        Reach reach;
        for (std::size_t i = 0; i < a->children.size(); ++i) {
            const Reach child = changedReach(a->children[i], b->children[i], inner);
            if (!child.known) {
                reach = child;
                break;
            }
            reach.box = unite(reach.box, child.box);
            // Once the changes reach all the clip lets through (a waveform's glow layer, new every frame, covers
            // its canvas), the children after it can add nothing.
            if (clip && clip->known && reach.box && contains(*reach.box, *clip->box)) return *clip;
        }
        if (clip) {
            if (!clip->known) return reach;
            if (!reach.known) return *clip;
            return {true, clip->box ? intersect(reach.box, *clip->box) : std::nullopt};
        }
        return reach;
    }
    // Runs of the same mask in as many places are told placement by placement, as the images they stand for are:
    // a dot whose tint alone changed reaches no further than its frame.
    const auto* runBefore = std::get_if<MaskRunNode>(&before.content);
    const auto* runAfter = std::get_if<MaskRunNode>(&after.content);
    if (runBefore && runAfter && runBefore->mask == runAfter->mask &&
        runBefore->placements.size() == runAfter->placements.size()) {
        Reach reach;
        for (std::size_t i = 0; i < runBefore->placements.size(); ++i) {
            const MaskPlacement& was = runBefore->placements[i];
            const MaskPlacement& is = runAfter->placements[i];
            if (was == is) continue;
            const Reach placed = rectReach(was.frame, transform);
            const Reach moved = was.frame == is.frame ? placed : rectReach(is.frame, transform);
            if (!placed.known) return placed;
            if (!moved.known) return moved;
            reach.box = unite(reach.box, unite(placed.box, moved.box));
        }
        return reach;
    }
    if (before == after) return {};
    const auto* textBefore = std::get_if<TextNode>(&before.content);
    const auto* textAfter = std::get_if<TextNode>(&after.content);
    if (textBefore && textAfter) return changedTextReach(*textBefore, *textAfter, transform);
    const Reach was = nodeReach(before, transform);
    const Reach is = nodeReach(after, transform);
    if (!was.known) return was;
    if (!is.known) return is;
    return {true, unite(was.box, is.box)};
}

}  // namespace

PixelBounds changedPixels(const Node& before, const Node& after, double scale, int pixelWidth, int pixelHeight) {
    const PixelBounds whole{0, 0, std::max(pixelWidth, 0), std::max(pixelHeight, 0)};
    const Reach reach = changedReach(before, after, AxisTransform{finiteOrZero(scale), finiteOrZero(scale), 0, 0});
    if (!reach.known) return whole;
    const std::optional<PixelBounds> box = intersect(reach.box, whole);
    return box.value_or(PixelBounds{});
}

PixelBounds changedPixels(std::span<const Node> before, std::span<const Node> after, double scaleX, double scaleY,
                          double translateX, double translateY, int pixelWidth, int pixelHeight) {
    const PixelBounds whole{0, 0, std::max(pixelWidth, 0), std::max(pixelHeight, 0)};
    if (before.size() != after.size()) return whole;
    const AxisTransform transform{finiteOrZero(scaleX), finiteOrZero(scaleY), finiteOrZero(translateX),
                                  finiteOrZero(translateY)};
    std::optional<PixelBounds> box;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const Reach reach = changedReach(before[i], after[i], transform);
        if (!reach.known) return whole;
        box = unite(box, reach.box);
    }
    return intersect(box, whole).value_or(PixelBounds{});
}

PixelBounds reachedPixels(const Node& node, double scaleX, double scaleY, double translateX, double translateY,
                          int pixelWidth, int pixelHeight) {
    return reachedPixels(std::span<const Node>(&node, 1), scaleX, scaleY, translateX, translateY, pixelWidth,
                         pixelHeight);
}

PixelBounds reachedPixels(std::span<const Node> nodes, double scaleX, double scaleY, double translateX,
                          double translateY, int pixelWidth, int pixelHeight) {
    const PixelBounds whole{0, 0, std::max(pixelWidth, 0), std::max(pixelHeight, 0)};
    const AxisTransform transform{finiteOrZero(scaleX), finiteOrZero(scaleY), finiteOrZero(translateX),
                                  finiteOrZero(translateY)};
    std::optional<PixelBounds> box;
    for (const Node& node : nodes) {
        const Reach reach = nodeReach(node, transform);
        if (!reach.known) return whole;
        box = unite(box, reach.box);
    }
    return intersect(box, whole).value_or(PixelBounds{});
}

}  // namespace kestrova::drawing

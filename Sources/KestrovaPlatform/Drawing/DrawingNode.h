// A frame to draw, as an immutable tree of a few node kinds: fills and strokes of simple shapes with solid or
// gradient paint, text, images, runs of one mask image in many places, and groups that translate, scale, clip, mask,
// blur, fade or blend their children.
// Scenes build a tree from their state at one moment; `render` (DrawingRenderer.h) draws it; `describe` writes it
// as text for tests and bug reports.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"
#include "KestrovaPlatform/Drawing/DrawingImage.h"
#include "KestrovaPlatform/Drawing/DrawingText.h"

namespace kestrova::drawing {

enum class ShapeKind { rectangle, roundedRectangle, ellipse, capsule, polyline };

struct Shape {
    ShapeKind kind = ShapeKind::rectangle;
    Rect rect;
    double cornerRadius = 0;  // roundedRectangle only; limited to half the shorter side
    std::vector<Point> points;  // polyline only: an open path through these points; `rect` is their bounds

    static Shape rectangle(Rect rect) { return {ShapeKind::rectangle, rect, 0, {}}; }
    static Shape roundedRectangle(Rect rect, double radius) {
        return {ShapeKind::roundedRectangle, rect, radius, {}};
    }
    static Shape ellipse(Rect rect) { return {ShapeKind::ellipse, rect, 0, {}}; }
    // Ends of radius half the shorter side.
    static Shape capsule(Rect rect) { return {ShapeKind::capsule, rect, 0, {}}; }
    static Shape polyline(std::vector<Point> points);
    friend bool operator==(const Shape&, const Shape&) = default;
};

struct GradientStop {
    double location = 0;  // 0...1
    Color color;
    friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// Stops spread evenly from 0 to 1, as gradients given only as a list of colours are.
std::vector<GradientStop> evenlySpacedStops(const std::vector<Color>& colors);

struct LinearGradient {
    Point start;
    Point end;
    std::vector<GradientStop> stops;
    friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

struct RadialGradient {
    Point center;
    double startRadius = 0;
    double endRadius = 0;
    std::vector<GradientStop> stops;
    friend bool operator==(const RadialGradient&, const RadialGradient&) = default;
};

// Angular gradient about a centre: location 0 at the start angle (degrees, 0 = 3 o'clock), running clockwise on
// screen once round.
struct ConicGradient {
    Point center;
    double startAngleDegrees = 0;
    std::vector<GradientStop> stops;
    friend bool operator==(const ConicGradient&, const ConicGradient&) = default;
};

using Paint = std::variant<Color, LinearGradient, RadialGradient, ConicGradient>;

enum class BlendMode { normal, screen, plusLighter };
enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct FillNode {
    Shape shape;
    Paint paint;
    BlendMode blend = BlendMode::normal;
    friend bool operator==(const FillNode&, const FillNode&) = default;
};

struct StrokeNode {
    Shape shape;
    Paint paint;
    double lineWidth = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    double miterLimit = 10;
    // Only the part of the outline between these fractions of its length (from its start point) is stroked.
    double trimFrom = 0;
    double trimTo = 1;
    BlendMode blend = BlendMode::normal;
    friend bool operator==(const StrokeNode&, const StrokeNode&) = default;
};

// A stretch of the text, in UTF-8 bytes [start, end), drawn in its own colour and optionally underlined.
struct TextSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<Color> color;
    bool underline = false;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// An image standing in the text at `byteIndex`, where the text holds the object replacement character U+FFFC:
// it advances by its width, and its bottom edge lies `descent` points below the line's baseline.
struct TextAttachment {
    std::size_t byteIndex = 0;
    Size size;
    double descent = 0;
    std::shared_ptr<const Image> image;
    friend bool operator==(const TextAttachment&, const TextAttachment&) = default;
};

// Text whose first line's top-left corner is at the frame's origin; wrapped within the frame's width when it is
// positive, and clipped to nothing else (the caller clips).
struct TextNode {
    std::string text;
    TextStyle style;
    Rect frame;
    std::vector<TextSpan> spans;
    std::vector<TextAttachment> attachments;
    friend bool operator==(const TextNode&, const TextNode&) = default;
};

// The size the node's text takes laid out in its frame's width (attachments and the line limit included).
TextMetrics measureTextNode(const TextNode& node);
// Whether two text nodes lay out alike: the same text, style, width, spans and attachment sizes (where the text
// stands and the attachments' pixels do not count).
bool laysOutAlike(const TextNode& a, const TextNode& b);
// The byte index of the character under a point (in the node's coordinates), when the point is on the text.
std::optional<std::size_t> textByteIndexAt(const TextNode& node, Point point);

struct ImageNode {
    std::shared_ptr<const Image> image;
    Rect frame;  // the image is scaled into it
    double opacity = 1;
    BlendMode blend = BlendMode::normal;
    // When set, the image is only a mask: the tint colour is drawn through its alpha.
    std::optional<Color> tint;
    friend bool operator==(const ImageNode&, const ImageNode&) = default;
};

// One placement of a run's mask: the mask scaled into the frame, the tint drawn through its alpha.
struct MaskPlacement {
    Rect frame;
    Color tint;
    friend bool operator==(const MaskPlacement&, const MaskPlacement&) = default;
};

// One mask image drawn at many places in turn, each in its own tint (the waveform's dots, hundreds a frame): it
// draws what as many tinted ImageNodes of the mask (opacity 1, the normal blend) draw in the same order, and holds
// the mask once and the placements side by side.
struct MaskRunNode {
    std::shared_ptr<const Image> mask;
    std::vector<MaskPlacement> placements;
    friend bool operator==(const MaskRunNode&, const MaskRunNode&) = default;
};

struct Node;

// Children are drawn in order into a layer; then, in this order, the layer is blurred, masked by the mask node's
// alpha, clipped to the clip shape, faded by opacity and blended into what lies below. Offset and scale apply to
// the children, the mask and the clip alike (offset first, then scale about the new origin).
struct GroupNode {
    std::vector<Node> children;
    Point offset;
    double scaleX = 1;
    double scaleY = 1;
    double opacity = 1;
    BlendMode blend = BlendMode::normal;
    double blurRadius = 0;  // points, about two standard deviations of the Gaussian; outside the layer is transparent
    std::optional<Shape> clip;
    std::shared_ptr<const Node> mask;
    friend bool operator==(const GroupNode&, const GroupNode&);
};

struct Node {
    std::variant<FillNode, StrokeNode, TextNode, ImageNode, MaskRunNode, GroupNode> content;

    Node(FillNode node) : content(std::move(node)) {}
    Node(StrokeNode node) : content(std::move(node)) {}
    Node(TextNode node) : content(std::move(node)) {}
    Node(ImageNode node) : content(std::move(node)) {}
    Node(MaskRunNode node) : content(std::move(node)) {}
    Node(GroupNode node) : content(std::move(node)) {}
    friend bool operator==(const Node&, const Node&) = default;
};

// Nodes compare equal when they draw the same: every value alike, and images and masks the very same objects
// (an image is taken not to change while it is drawn from).
// A group's own values are compared before its children, so groups that differ in them (a fading layer) are told
// apart without walking their subtrees.
inline bool operator==(const GroupNode& a, const GroupNode& b) {
    return a.children.size() == b.children.size() && a.offset == b.offset && a.scaleX == b.scaleX &&
           a.scaleY == b.scaleY && a.opacity == b.opacity && a.blend == b.blend && a.blurRadius == b.blurRadius &&
           a.mask == b.mask && a.clip == b.clip && a.children == b.children;
}

// One line per node, children indented, numbers with at most three decimals.
std::string describe(const Node& node);

}  // namespace kestrova::drawing

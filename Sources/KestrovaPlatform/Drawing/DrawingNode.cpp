/*
 * Writes a drawing tree as indented text, and builds the two derived values that nodes need: a
 * polyline's bounds and evenly spaced gradient stops. describe starts describeInto at depth 0,
 * which picks a format by node kind and calls itself for a group's mask and children, while small
 * helpers turn numbers, shapes, paints and blend modes into text. Values at their defaults are
 * mostly left out to keep lines short. The text is a summary, not a full record: a stroke's cap,
 * join and miter limit, for instance, do not appear, so two nodes with the same text can still
 * compare unequal.
 */
#include "KestrovaPlatform/Drawing/DrawingNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace kestrova::drawing {

namespace {

// Rounds to three decimals, then strips trailing zeros and a bare point: 2.5 goes from "2.500" to
// "2.5", and 100 from "100.000" to "100." to "100". The zeros before the point survive because
// stripping stops at the point. Infinities are written as "nan" too.
std::string number(double value) {
    if (!std::isfinite(value)) {
        return "nan";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    std::string text(buffer);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    // A tiny negative value such as -0.0004 prints as "-0.000" and is stripped to "-0"; dropping
    // the sign keeps such rounding noise from making two descriptions differ.
    return text == "-0" ? "0" : text;
}

std::string rectText(const Rect& r) {
    // Appended piece by piece: g++ 12 warns (wrongly) about prepending a literal to a temporary string.
    std::string text = "(";
    text.append(number(r.x)).append(",").append(number(r.y)).append(",").append(number(r.width)).append(",");
    return text.append(number(r.height)).append(")");
}

std::string colorText(const Color& c) {
    return "rgba(" + number(c.red) + "," + number(c.green) + "," + number(c.blue) + "," + number(c.alpha) + ")";
}

// Values are written as the shape holds them: the corner radius is not limited to half the shorter
// side here, and a polyline lists its points rather than its bounds.
std::string shapeText(const Shape& shape) {
    switch (shape.kind) {
        case ShapeKind::rectangle: return "rect" + rectText(shape.rect);
        case ShapeKind::roundedRectangle: return "rounded" + rectText(shape.rect) + " r=" + number(shape.cornerRadius);
        case ShapeKind::ellipse: return "ellipse" + rectText(shape.rect);
        case ShapeKind::capsule: return "capsule" + rectText(shape.rect);
        case ShapeKind::polyline: {
            std::string text = "polyline";
            for (const Point& point : shape.points) {
                text.append(" (").append(number(point.x)).append(",").append(number(point.y)).append(")");
            }
            return text;
        }
    }
    // Reached only when `kind` holds a value outside the enumerators; the switch has no default,
    // so compilers can warn when a new kind is not handled.
    return "?";
}

// Each stop brings its own leading space, so callers append the result directly, and a gradient
// without stops adds nothing. Red to blue gives " 0:rgba(1,0,0,1) 1:rgba(0,0,1,1)".
std::string stopsText(const std::vector<GradientStop>& stops) {
    std::string text;
    for (const GradientStop& stop : stops) {
        text.append(" ").append(number(stop.location)).append(":").append(colorText(stop.color));
    }
    return text;
}

std::string paintText(const Paint& paint) {
    if (const auto* color = std::get_if<Color>(&paint)) {
        return colorText(*color);
    }
    if (const auto* linear = std::get_if<LinearGradient>(&paint)) {
        return "linear(" + number(linear->start.x) + "," + number(linear->start.y) + "->" + number(linear->end.x) +
               "," + number(linear->end.y) + stopsText(linear->stops) + ")";
    }
    if (const auto* radial = std::get_if<RadialGradient>(&paint)) {
        return "radial(" + number(radial->center.x) + "," + number(radial->center.y) + " r" +
               number(radial->startRadius) + "->" + number(radial->endRadius) + stopsText(radial->stops) + ")";
    }
    // Only the conic gradient is left after the three tests; std::get would throw
    // std::bad_variant_access if another paint kind were added without a test above.
    const auto& conic = std::get<ConicGradient>(paint);
    return "conic(" + number(conic.center.x) + "," + number(conic.center.y) + " from " +
           number(conic.startAngleDegrees) + stopsText(conic.stops) + ")";
}

// The normal mode gives an empty string and the others start with a space, so the result can
// follow any line without a separator.
std::string blendText(BlendMode mode) {
    switch (mode) {
        case BlendMode::normal: return "";
        case BlendMode::screen: return " blend=screen";
        case BlendMode::plusLighter: return " blend=plusLighter";
    }
    return "";
}

// Indents by two spaces a level and appends to the one stream shared by the whole walk. Each
// branch ends its own line, so the next node starts on a fresh one.
void describeInto(std::ostringstream& out, const Node& node, int depth) {
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ');
    std::visit(
        [&](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            // The choice is made at compile time because each kind has different members, and a
            // plain `if` would have to compile every branch for every kind. The final else serves
            // GroupNode, so a new node kind needs a branch of its own before it.
            if constexpr (std::is_same_v<T, FillNode>) {
                out << "fill " << shapeText(content.shape) << " " << paintText(content.paint)
                    << blendText(content.blend) << "\n";
            } else if constexpr (std::is_same_v<T, StrokeNode>) {
                out << "stroke " << shapeText(content.shape) << " w=" << number(content.lineWidth);
                // Written when either end is trimmed, and then with both ends: a stroke of the
                // first half reads "trim=0..0.5".
                if (content.trimFrom != 0 || content.trimTo != 1) {
                    out << " trim=" << number(content.trimFrom) << ".." << number(content.trimTo);
                }
                out << " " << paintText(content.paint) << blendText(content.blend) << "\n";
            } else if constexpr (std::is_same_v<T, TextNode>) {
                // Of the style only the point size and colour are written; spans and attachments
                // are left out.
                out << "text " << rectText(content.frame) << " size=" << number(content.style.pointSize) << " "
                    << colorText(content.style.color) << " \"" << content.text << "\"\n";
            } else if constexpr (std::is_same_v<T, ImageNode>) {
                out << "image " << rectText(content.frame);
                // An image node may hold no image, in which case the pixel size is left out. The
                // pixels themselves are never described.
                if (content.image) {
                    out << " " << content.image->pixelWidth() << "x" << content.image->pixelHeight();
                }
                out << " opacity=" << number(content.opacity) << blendText(content.blend);
                if (content.tint) {
                    out << " tint=" << colorText(*content.tint);
                }
                out << "\n";
            } else if constexpr (std::is_same_v<T, MaskRunNode>) {
                out << "mask run";
                if (content.mask) {
                    out << " " << content.mask->pixelWidth() << "x" << content.mask->pixelHeight();
                }
                out << " placements=" << content.placements.size() << "\n";
                // Placements are not nodes, so they are written here, one level deeper than the
                // run, in drawing order.
                const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
                for (const MaskPlacement& placement : content.placements) {
                    out << indent << rectText(placement.frame) << " tint=" << colorText(placement.tint) << "\n";
                }
            } else {
                // A group with nothing but default values is just "group"; each property is added
                // only where it departs from its default.
                out << "group";
                if (content.offset.x != 0 || content.offset.y != 0) {
                    out << " offset=(" << number(content.offset.x) << "," << number(content.offset.y) << ")";
                }
                if (content.scaleX != 1 || content.scaleY != 1) {
                    out << " scale=(" << number(content.scaleX) << "," << number(content.scaleY) << ")";
                }
                if (content.opacity != 1) {
                    out << " opacity=" << number(content.opacity);
                }
                if (content.blurRadius != 0) {
                    out << " blur=" << number(content.blurRadius);
                }
                if (content.clip) {
                    out << " clip=" << shapeText(*content.clip);
                }
                out << blendText(content.blend) << "\n";
                // The label goes one level in and the mask's tree two, which sets it apart from
                // the children that follow at one level. For a group at depth 0 the label has two
                // spaces, the mask node four and the children two.
                if (content.mask) {
                    out << std::string(static_cast<std::size_t>(depth + 1) * 2, ' ') << "mask:\n";
                    describeInto(out, *content.mask, depth + 2);
                }
                for (const Node& child : content.children) {
                    describeInto(out, child, depth + 1);
                }
            }
        },
        node.content);
}

}  // namespace

// An empty list leaves `rect` all zero. Points along one horizontal or vertical line give bounds
// with a zero side, for which Rect::isEmpty is true although there is a line to stroke.
Shape Shape::polyline(std::vector<Point> points) {
    Shape shape{ShapeKind::polyline, {}, 0, std::move(points)};
    if (!shape.points.empty()) {
        // Seeded from the first point rather than from zero, so the origin is not drawn into the
        // bounds: (10,20) and (30,5) give x 10, y 5, width 20, height 15. The points are read from
        // the shape because the parameter has been moved from.
        double minX = shape.points.front().x, maxX = minX, minY = shape.points.front().y, maxY = minY;
        for (const Point& point : shape.points) {
            minX = std::min(minX, point.x);
            maxX = std::max(maxX, point.x);
            minY = std::min(minY, point.y);
            maxY = std::max(maxY, point.y);
        }
        shape.rect = {minX, minY, maxX - minX, maxY - minY};
    }
    return shape;
}

std::vector<GradientStop> evenlySpacedStops(const std::vector<Color>& colors) {
    std::vector<GradientStop> stops;
    stops.reserve(colors.size());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // Dividing by one less than the count puts the last colour at exactly 1: three colours
        // land at 0, 0.5 and 1. A single colour is placed at 0, as the division would be 0/0.
        const double location = colors.size() == 1 ? 0.0 : static_cast<double>(i) / (colors.size() - 1);
        stops.push_back({location, colors[i]});
    }
    return stops;
}

std::string describe(const Node& node) {
    std::ostringstream out;
    describeInto(out, node, 0);
    return out.str();
}

}  // namespace kestrova::drawing

#include "KestrovaPlatform/Drawing/DrawingText.h"

#include <cmath>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

namespace kestrova::drawing {

TextMetrics measureText(std::string_view text, const TextStyle& style, std::optional<double> wrapWidth) {
    PangoLayout* layout = internal::makeLayout(nullptr, text, style, wrapWidth);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    TextMetrics metrics;
    metrics.width = text.empty() ? 0.0 : static_cast<double>(logical.width) / PANGO_SCALE;
    metrics.height = static_cast<double>(logical.height) / PANGO_SCALE;
    metrics.lineCount = text.empty() ? 0 : pango_layout_get_line_count(layout);
    if (text.empty()) {
        metrics.height = 0;
    }
    g_object_unref(layout);
    return metrics;
}

FontMetrics fontMetrics(const TextStyle& style) {
    PangoLayout* layout = internal::makeLayout(nullptr, "", style, std::nullopt);
    PangoContext* context = pango_layout_get_context(layout);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, pango_layout_get_font_description(layout), nullptr);
    FontMetrics result{static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE,
                       static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE};
    pango_font_metrics_unref(metrics);
    g_object_unref(layout);
    return result;
}

TextMetrics measureTextNode(const TextNode& node) {
    if (node.text.empty()) {
        return {};
    }
    PangoLayout* layout = internal::makeNodeLayout(nullptr, node);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    TextMetrics metrics{static_cast<double>(logical.width) / PANGO_SCALE,
                        static_cast<double>(logical.height) / PANGO_SCALE, pango_layout_get_line_count(layout)};
    g_object_unref(layout);
    return metrics;
}

std::optional<std::size_t> textByteIndexAt(const TextNode& node, Point point) {
    if (node.text.empty() || !std::isfinite(point.x) || !std::isfinite(point.y)) {
        return std::nullopt;
    }
    PangoLayout* layout = internal::makeNodeLayout(nullptr, node);
    int index = 0;
    int trailing = 0;
    const bool inside = pango_layout_xy_to_index(
        layout, static_cast<int>(std::lround((point.x - finiteOrZero(node.frame.x)) * PANGO_SCALE)),
        static_cast<int>(std::lround((point.y - finiteOrZero(node.frame.y)) * PANGO_SCALE)), &index, &trailing);
    g_object_unref(layout);
    if (!inside) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(index);
}

}  // namespace kestrova::drawing

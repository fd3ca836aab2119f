#include "KestrovaPlatform/Drawing/DrawingText.h"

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

}  // namespace kestrova::drawing

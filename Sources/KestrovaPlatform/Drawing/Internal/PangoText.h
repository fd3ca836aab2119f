// The one place that turns a text style into a Pango layout, shared by measuring and drawing.
#pragma once

#include <pango/pangocairo.h>

#include <optional>
#include <string_view>

#include "KestrovaPlatform/Drawing/DrawingText.h"

namespace kestrova::drawing::internal {

// A layout for the text in the style, on the given Cairo context (or a measuring context when null). The caller
// releases it with g_object_unref.
PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth);

}  // namespace kestrova::drawing::internal

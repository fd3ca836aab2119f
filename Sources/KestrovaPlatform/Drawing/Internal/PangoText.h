// The one place that turns a text style into a Pango layout, shared by measuring and drawing.
#pragma once

#include <pango/pangocairo.h>

#include <optional>
#include <string_view>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingText.h"

namespace kestrova::drawing::internal {

// A layout for the text in the style, on the given Cairo context (or a measuring context when null). The caller
// releases it with g_object_unref.
PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth);
// The layout of a text node: its style wrapped in its frame's width, with its spans and attachments.
PangoLayout* makeNodeLayout(cairo_t* context, const TextNode& node);
// Where an attachment's image goes, relative to the layout's top-left corner; none when its index is not a
// character of the layout.
std::optional<Point> attachmentOrigin(PangoLayout* layout, const TextAttachment& attachment);

}  // namespace kestrova::drawing::internal

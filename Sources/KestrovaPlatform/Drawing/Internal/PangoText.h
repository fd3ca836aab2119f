// The one place that turns a text style into a Pango layout, shared by measuring and drawing.
#pragma once

#include <pango/pangocairo.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingText.h"

namespace kestrova::drawing::internal {

// A layout for the text in the style, on the given Cairo context (or a measuring context when null). The caller
// releases it with g_object_unref.
PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth);
// The layout of a text node: its style wrapped in its frame's width, with its spans and attachments.
PangoLayout* makeNodeLayout(cairo_t* context, const TextNode& node);
// The linear part of a Cairo transformation (xx, yx, xy, yy): Pango lays text out under it and ignores the
// translation.
using LinearTransform = std::array<double, 4>;
constexpr LinearTransform identityTransform{1, 0, 0, 1};

// A new reference to the node's layout under `linear`, from a few kept on this thread: the same layout a context
// with that transformation on any image surface gives (their font options never differ), so measuring a node, telling
// where it changed and drawing it lay it out once. Nodes that lay out alike (`laysOutAlike`) share a layout.
PangoLayout* keptNodeLayout(const TextNode& node, const LinearTransform& linear);
// How many layouts `keptNodeLayout` keeps on a thread: the least recently used of them, when nothing else holds it,
// is given the next text that needs a layout of its transformation.
constexpr std::size_t keptLayoutsPerThread = 16;

// Whether two text nodes drawn at the same place under `linear` can be told apart line by line (the same style,
// frame and valid UTF-8), and if so the rectangle, in the nodes' coordinates, outside which they draw the same
// pixels: the ink and the line boxes of every line that is not drawn alike in both (other glyphs, fonts, colours,
// attachments or place), none when every line is.
struct LineChanges {
    bool known = false;
    std::optional<Rect> rect;
};
LineChanges changedLines(const TextNode& before, const TextNode& after, const LinearTransform& linear);

// Where each attachment's image goes, relative to the layout's top-left corner, in the attachments' order; none
// for one whose index is not a character of the layout that holds its stand-in (U+FFFC).
std::vector<std::optional<Point>> attachmentOrigins(PangoLayout* layout, const std::vector<TextAttachment>& attachments);

}  // namespace kestrova::drawing::internal

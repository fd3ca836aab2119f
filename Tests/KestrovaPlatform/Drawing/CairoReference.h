// Cairo drawing an image straight into a target: the reference the drawing tests compare the renderer's own ways of
// drawing images with, byte for byte.
#pragma once

#include <cairo.h>

#include <optional>
#include <span>

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova::drawing {

// Draws the image node as Cairo would draw it alone: under the target's scale, through each clip in turn (rectangles
// in points), translated and scaled into its frame (bilinear, or Cairo's good filter when shrunk a lot), tinted
// through its mask or painted, with the blend (normal, screen or plus-lighter) and the opacity.
inline void drawWithCairo(Image& target, const ImageNode& node, std::span<const Rect> clips) {
    Image& pixels = const_cast<Image&>(*node.image);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(target.data()),
                                                                   CAIRO_FORMAT_ARGB32, target.pixelWidth(),
                                                                   target.pixelHeight(), target.strideBytes());
    cairo_surface_t* image = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, pixels.pixelWidth(),
                                                                 pixels.pixelHeight(), pixels.strideBytes());
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, target.scale(), target.scale());
    for (const Rect& clip : clips) {
        cairo_rectangle(cr, clip.x, clip.y, clip.width, clip.height);
        cairo_clip(cr);
    }
    cairo_translate(cr, node.frame.x, node.frame.y);
    cairo_scale(cr, node.frame.width / pixels.pixelWidth(), node.frame.height / pixels.pixelHeight());
    const bool shrinksALot = node.frame.width * target.scale() < 0.75 * pixels.pixelWidth() ||
                             node.frame.height * target.scale() < 0.75 * pixels.pixelHeight();
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image);
    cairo_pattern_set_filter(pattern, shrinksALot ? CAIRO_FILTER_GOOD : CAIRO_FILTER_BILINEAR);
    cairo_set_operator(cr, node.blend == BlendMode::screen        ? CAIRO_OPERATOR_SCREEN
                           : node.blend == BlendMode::plusLighter ? CAIRO_OPERATOR_ADD
                                                                  : CAIRO_OPERATOR_OVER);
    if (node.tint) {
        cairo_set_source_rgba(cr, node.tint->red, node.tint->green, node.tint->blue, node.tint->alpha * node.opacity);
        cairo_mask(cr, pattern);
    } else {
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, node.opacity);
    }
    cairo_pattern_destroy(pattern);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(image);
    cairo_surface_destroy(surface);
}

inline void drawWithCairo(Image& target, const ImageNode& node, const std::optional<Rect>& clip) {
    drawWithCairo(target, node, clip ? std::span<const Rect>(&*clip, 1) : std::span<const Rect>());
}

}  // namespace kestrova::drawing

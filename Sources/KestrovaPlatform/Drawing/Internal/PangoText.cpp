#include "KestrovaPlatform/Drawing/Internal/PangoText.h"

#include <cmath>
#include <string>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"

namespace kestrova::drawing::internal {

namespace {

PangoWeight pangoWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
        case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
        case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    }
    return PANGO_WEIGHT_NORMAL;
}

PangoAlignment pangoAlignment(TextAlignment alignment) {
    switch (alignment) {
        case TextAlignment::leading: return PANGO_ALIGN_LEFT;
        case TextAlignment::center: return PANGO_ALIGN_CENTER;
        case TextAlignment::trailing: return PANGO_ALIGN_RIGHT;
    }
    return PANGO_ALIGN_LEFT;
}

// Pango rejects invalid UTF-8 outright; replace bad bytes with U+FFFD so the rest of the text still shows.
std::string validText(std::string_view text) {
    const char* end = nullptr;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
        return std::string(text);
    }
    gchar* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(repaired);
    g_free(repaired);
    return result;
}

// Measuring needs a Cairo context too; one tiny surface per thread serves every measurement.
cairo_t* measuringContext() {
    thread_local cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    thread_local cairo_t* context = cairo_create(surface);
    return context;
}

}  // namespace

PangoLayout* makeLayout(cairo_t* context, std::string_view text, const TextStyle& style,
                        std::optional<double> wrapWidth) {
    cairo_t* target = context != nullptr ? context : measuringContext();
    PangoLayout* layout = pango_cairo_create_layout(target);
    // One unit is one point: 72 dots per inch, whatever the screen's scale (the Cairo matrix applies it).
    PangoContext* pangoContext = pango_layout_get_context(layout);
    pango_cairo_context_set_resolution(pangoContext, 72.0);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pangoContext, options);
    cairo_font_options_destroy(options);
    pango_layout_context_changed(layout);

    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, style.family.c_str());
    pango_font_description_set_weight(font, pangoWeight(style.weight));
    const double size = std::max(finiteOrZero(style.pointSize), 1.0);
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);

    pango_layout_set_spacing(layout, static_cast<int>(std::lround(std::max(finiteOrZero(style.lineSpacing), 0.0) *
                                                                  PANGO_SCALE)));
    pango_layout_set_alignment(layout, pangoAlignment(style.alignment));
    if (wrapWidth && std::isfinite(*wrapWidth) && *wrapWidth > 0) {
        pango_layout_set_width(layout, static_cast<int>(std::lround(*wrapWidth * PANGO_SCALE)));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    const std::string valid = validText(text);
    pango_layout_set_text(layout, valid.c_str(), static_cast<int>(valid.size()));
    return layout;
}

}  // namespace kestrova::drawing::internal

#include "KestrovaPlatform/Display/TextMeasurer.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <string>

namespace kestrova {
namespace {

PangoWeight pangoWeight(TextFontWeight weight) {
    switch (weight) {
    case TextFontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case TextFontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case TextFontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    }
    return PANGO_WEIGHT_NORMAL;
}

double finitePositive(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

} // namespace

struct PangoTextMeasurer::Impl {
    std::string family;
    PangoFontMap* fontMap = nullptr;
    PangoContext* context = nullptr;

    // A layout in points: interface points map one to one onto Pango device units (absolute sizes).
    PangoLayout* layout(std::string_view text, TextFont font) const {
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* description = pango_font_description_from_string(family.c_str());
        pango_font_description_set_absolute_size(description, finitePositive(font.size) * PANGO_SCALE);
        pango_font_description_set_weight(description, pangoWeight(font.weight));
        pango_layout_set_font_description(layout, description);
        pango_font_description_free(description);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        return layout;
    }
};

PangoTextMeasurer::PangoTextMeasurer(std::string_view family) : impl_(new Impl) {
    impl_->family = std::string(family);
    // A font map of our own: the default one is per thread and shared with whoever else draws there.
    impl_->fontMap = pango_cairo_font_map_new();
    impl_->context = pango_font_map_create_context(impl_->fontMap);
}

PangoTextMeasurer::~PangoTextMeasurer() {
    g_object_unref(impl_->context);
    g_object_unref(impl_->fontMap);
    delete impl_;
}

double PangoTextMeasurer::singleLineWidth(std::string_view text, TextFont font) const {
    if (text.empty()) return 0;
    PangoLayout* layout = impl_->layout(text, font);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

WrappedTextMeasure PangoTextMeasurer::wrapped(std::string_view text, double width, TextFont font,
                                              double lineSpacing) const {
    if (text.empty()) return {};
    PangoLayout* layout = impl_->layout(text, font);
    pango_layout_set_width(layout, static_cast<int>(finitePositive(width) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_spacing(layout, static_cast<int>(finitePositive(lineSpacing) * PANGO_SCALE));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    WrappedTextMeasure measure;
    measure.lineCount = pango_layout_get_line_count(layout);
    measure.usedHeight = static_cast<double>(logical.height) / PANGO_SCALE;
    g_object_unref(layout);
    return measure;
}

} // namespace kestrova

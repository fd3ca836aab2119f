#include "KestrovaPlatform/Display/TextMeasurer.h"

#include <cmath>
#include <string>

#include "KestrovaPlatform/Drawing/DrawingText.h"

namespace kestrova {
namespace {

drawing::FontWeight drawingWeight(TextFontWeight weight) {
    switch (weight) {
    case TextFontWeight::regular: return drawing::FontWeight::regular;
    case TextFontWeight::medium: return drawing::FontWeight::medium;
    case TextFontWeight::semibold: return drawing::FontWeight::semibold;
    }
    return drawing::FontWeight::regular;
}

double finitePositive(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

} // namespace

// The drawing layer lays text out for both measuring and drawing, so what is measured is what is drawn.
struct PangoTextMeasurer::Impl {
    std::string family;

    drawing::TextStyle style(TextFont font, double lineSpacing = 0) const {
        drawing::TextStyle style;
        style.family = family;
        style.pointSize = finitePositive(font.size);
        style.weight = drawingWeight(font.weight);
        style.lineSpacing = finitePositive(lineSpacing);
        return style;
    }
};

PangoTextMeasurer::PangoTextMeasurer(std::string_view family) : impl_(new Impl) { impl_->family = std::string(family); }

PangoTextMeasurer::~PangoTextMeasurer() { delete impl_; }

double PangoTextMeasurer::singleLineWidth(std::string_view text, TextFont font) const {
    if (text.empty()) return 0;
    drawing::TextStyle style = impl_->style(font);
    style.maxLines = 1;
    return drawing::measureText(text, style).width;
}

WrappedTextMeasure PangoTextMeasurer::wrapped(std::string_view text, double width, TextFont font,
                                              double lineSpacing) const {
    if (text.empty()) return {};
    // The overlay measures its live transcript at every recogniser event, nearly always the same text as the time
    // before: the drawing layer answers that from the measurements it keeps.
    const drawing::TextMetrics metrics =
        drawing::measureText(text, impl_->style(font, lineSpacing), finitePositive(width));
    return {metrics.lineCount, metrics.height};
}

} // namespace kestrova

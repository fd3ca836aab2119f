#include "KestrovaPlatform/Display/TextMeasurer.h"

#include <cmath>
#include <deque>
#include <mutex>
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

    // The overlay measures its live transcript at every recogniser event, nearly always the same text as the time
    // before: the last few wrapped measures are kept, newest first.
    struct Wrapped {
        std::string text;
        double width;
        TextFont font;
        double lineSpacing;
        WrappedTextMeasure measure;
    };
    static constexpr std::size_t keptMeasures = 8;
    std::mutex mutex;
    std::deque<Wrapped> recent;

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
    width = finitePositive(width);
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& kept : impl_->recent) {
            if (kept.text == text && kept.width == width && kept.font.size == font.size &&
                kept.font.weight == font.weight && kept.lineSpacing == lineSpacing) {
                return kept.measure;
            }
        }
    }
    const drawing::TextMetrics metrics = drawing::measureText(text, impl_->style(font, lineSpacing), width);
    const WrappedTextMeasure measure{metrics.lineCount, metrics.height};
    std::lock_guard lock(impl_->mutex);
    impl_->recent.push_front({std::string(text), width, font, lineSpacing, measure});
    if (impl_->recent.size() > Impl::keptMeasures) impl_->recent.pop_back();
    return measure;
}

} // namespace kestrova

// Measuring interface text: the width of one line and the height of wrapped text. PangoTextMeasurer measures with
// the installed fonts; FixedAdvanceTextMeasurer gives every character the same advance, for tests that pin sizes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova {

enum class TextFontWeight { regular, medium, semibold };

struct TextFont {
    double size = 13; // points
    TextFontWeight weight = TextFontWeight::regular;
};

struct WrappedTextMeasure {
    std::int64_t lineCount = 0; // 0 for the empty text
    double usedHeight = 0;      // height of the laid-out lines, spacing included
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;
    // Width of the text laid out as a single line (line breaks are not honoured).
    virtual double singleLineWidth(std::string_view text, TextFont font) const = 0;
    // Word-wrapped into `width` points, unlimited height, `lineSpacing` points between lines, no padding.
    virtual WrappedTextMeasure wrapped(std::string_view text, double width, TextFont font,
                                       double lineSpacing) const = 0;
};

// Measures through the drawing layer, which keeps the last few measurements on each thread (text, width, font
// and spacing alike answer at once). Thread-safe.
class PangoTextMeasurer final : public TextMeasurer {
public:
    // `family` is a font list in fontconfig form; the default prefers the Noto CJK fonts so Han and Latin text
    // measure with one face.
    explicit PangoTextMeasurer(std::string_view family = "Noto Sans CJK SC, Noto Sans, Sans");
    ~PangoTextMeasurer() override;
    PangoTextMeasurer(const PangoTextMeasurer&) = delete;
    PangoTextMeasurer& operator=(const PangoTextMeasurer&) = delete;

    double singleLineWidth(std::string_view text, TextFont font) const override;
    WrappedTextMeasure wrapped(std::string_view text, double width, TextFont font, double lineSpacing) const override;

private:
    struct Impl;
    Impl* impl_;
};

// Every character (grapheme cluster) advances `advance` points; lines are `lineHeight` high; wrapping breaks
// between characters once a line is full, and at line feeds.
class FixedAdvanceTextMeasurer final : public TextMeasurer {
public:
    explicit FixedAdvanceTextMeasurer(double advance = 8, double lineHeight = 16)
        : advance_(advance), lineHeight_(lineHeight) {}
    double singleLineWidth(std::string_view text, TextFont font) const override;
    WrappedTextMeasure wrapped(std::string_view text, double width, TextFont font, double lineSpacing) const override;

private:
    double advance_;
    double lineHeight_;
};

} // namespace kestrova

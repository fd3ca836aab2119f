// Text laid out with Pango in the Noto CJK fonts, so Chinese and English measure and draw as they really do.
// Main thread (or one thread at a time): Pango's font map is per thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaPlatform/Drawing/DrawingGeometry.h"

namespace kestrova::drawing {

enum class FontWeight { regular, medium, semibold, bold };
enum class TextAlignment { leading, center, trailing };

struct TextStyle {
    double pointSize = 13;
    FontWeight weight = FontWeight::regular;
    Color color = Color::white();
    // Extra space between lines, in points.
    double lineSpacing = 0;
    TextAlignment alignment = TextAlignment::leading;
    // 0: as many lines as the text needs. 1: one line, line breaks not honoured, cut with an ellipsis at the end
    // when a width is given. More: at most that many lines per paragraph, the last one ellipsized.
    int maxLines = 0;
    std::string family = "Noto Sans CJK SC";
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct TextMetrics {
    double width = 0;   // widest line, points
    double height = 0;  // all lines with their spacing, points
    int lineCount = 0;
    friend bool operator==(const TextMetrics&, const TextMetrics&) = default;
};

// The font's ascent and descent (points, both positive) and the height of one line of it.
struct FontMetrics {
    double ascent = 0;
    double descent = 0;
    double lineHeight() const { return ascent + descent; }
    friend bool operator==(const FontMetrics&, const FontMetrics&) = default;
};

FontMetrics fontMetrics(const TextStyle& style);

// Lays the text out on one line, or wrapped at word (else character) boundaries within wrapWidth points.
// Invalid UTF-8 is replaced rather than dropped; empty text measures 0 × 0 with 0 lines. The last few
// measurements are kept on the calling thread and answer the same text, style and width again.
TextMetrics measureText(std::string_view text, const TextStyle& style, std::optional<double> wrapWidth = std::nullopt);

}  // namespace kestrova::drawing

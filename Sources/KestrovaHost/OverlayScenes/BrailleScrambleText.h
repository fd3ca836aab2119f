// Draws a braille scramble frame: plain characters as text, braille tokens as small dot-cell images as wide as
// the character they stand for and as tall as a line of the font. The cell images live in one process-wide
// cache keyed by grid, pattern and size. Used by the live transcript. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KestrovaCore/Overlay/TranscriptScrambleSession.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

struct BrailleScrambleImageCache {
    // Pixels per point of the cell images (the overlay draws at twice the point size).
    static constexpr double imageScale = 2;

    // "<grid>-<pattern>-<width rounded x 10>-<height rounded x 10>", halves rounded away from zero.
    static std::string key(std::uint16_t pattern, TranscriptScrambleGrid grid, double width, double height);
    // The cell image of exactly width x height points; the colour is not part of the key, so a cached image is
    // returned whatever colour a later request names.
    static std::shared_ptr<const drawing::Image> image(std::uint16_t pattern, TranscriptScrambleGrid grid, double width,
                                                       double height, drawing::Color color);
    static std::size_t count();
};

struct BrailleScrambleAttributedStringBuilder {
    // Line height of a font: the larger of ceil(ascent + descent) and ceil(point size + 2).
    static double lineHeight(const drawing::TextStyle& font);
    // Stand-in measured for a braille token without a source character (the cell with dot 1).
    static constexpr const char* referencePlaceholder = "\u2801";

    // The text of a frame in the font, colour and line spacing; braille tokens become attachments standing on
    // U+FFFC. The node's frame is left for the caller.
    static drawing::TextNode make(const TranscriptScrambleFrame& frame, const drawing::TextStyle& font,
                                  drawing::Color color, double lineSpacing);
};

// The transcript's text while it scrambles: the frame in the system font of `fontSize`, medium weight, white at
// 0.94, line spacing 2, wrapped in the given width.
class BrailleScrambleTextRepresentable {
public:
    BrailleScrambleTextRepresentable(TranscriptScrambleFrame frame, double fontSize);

    // At least one line of the font high, else the wrapped text's height.
    double intrinsicHeight(double width) const;
    drawing::TextNode body(drawing::Point origin, double width) const;
    // The body of a frame the caller keeps (no copy of it is made).
    static drawing::TextNode body(const TranscriptScrambleFrame& frame, double fontSize, drawing::Point origin,
                                  double width);
    const TranscriptScrambleFrame& frame() const { return frame_; }

private:
    drawing::TextStyle font() const;
    TranscriptScrambleFrame frame_;
    double fontSize_;
};

// The shared transcript text style: 13 points, medium weight, white at 0.94, 2 points between lines.
drawing::TextStyle transcriptTextStyle(double fontSize = 13);

} // namespace kestrova

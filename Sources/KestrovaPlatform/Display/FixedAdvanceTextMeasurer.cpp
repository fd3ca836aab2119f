/*
 * Measures text without a font: each user-perceived character is one fixed advance wide and each
 * row has a fixed height, so the TextFont argument is ignored. lineLengths does the counting for
 * both measurements. One sums the counts, so line breaks add no width; the other breaks rows
 * purely by character count, not at words.
 */
#include "KestrovaPlatform/Display/TextMeasurer.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>
#include <vector>

namespace kestrova {
namespace {

// Characters per line, each line's count split at line feeds (a CR LF pair is one character that ends a line).
std::vector<std::int64_t> lineLengths(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(),
                                                                                     static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(),
                                                                                             status));
    std::vector<std::int64_t> lines{0};
    if (U_FAILURE(status)) return lines;
    breaks->setText(unicode);
    breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        // The last UTF-16 unit decides, so CR LF, one character here, ends one line: "a\r\nb"
        // gives {1, 1}.
        const char16_t last = unicode.charAt(end - 1);
        if (last == u'\n' || last == u'\r') {
            lines.push_back(0);
        } else {
            ++lines.back();
        }
    }
    return lines;
}

} // namespace

double FixedAdvanceTextMeasurer::singleLineWidth(std::string_view text, TextFont) const {
    std::int64_t characters = 0;
    for (const auto length : lineLengths(text)) characters += length;
    return static_cast<double>(characters) * advance_;
}

WrappedTextMeasure FixedAdvanceTextMeasurer::wrapped(std::string_view text, double width, TextFont,
                                                     double lineSpacing) const {
    if (text.empty()) return {};
    const double usable = std::isfinite(width) ? width : 0;
    // At least one character per row, so a zero or non-finite width cannot lead to division by
    // zero below.
    const std::int64_t perLine = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(usable / advance_)));
    WrappedTextMeasure measure;
    for (const auto length : lineLengths(text)) {
        // Rounds up: 25 characters at 10 per row take (25 + 9) / 10 = 3 rows; an empty line still
        // takes one.
        measure.lineCount += std::max<std::int64_t>(1, (length + perLine - 1) / perLine);
    }
    const double spacing = std::isfinite(lineSpacing) ? lineSpacing : 0;
    // Spacing goes only between rows: 3 rows of height 10 with spacing 2 give 34.
    measure.usedHeight = static_cast<double>(measure.lineCount) * lineHeight_ +
                         static_cast<double>(measure.lineCount - 1) * spacing;
    return measure;
}

} // namespace kestrova

#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"

#include <algorithm>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::dictionary_text {

namespace {

// Scalars that always form a character of their own (grapheme break property Other or Control, never joined with a
// neighbour): ASCII apart from CR, and the common Han blocks.
bool standsAlone(char32_t scalar) {
    return (scalar < 0x80 && scalar != U'\r') || (scalar >= 0x4E00 && scalar <= 0x9FFF) ||
           (scalar >= 0x3400 && scalar <= 0x4DBF);
}

} // namespace

bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    // A character holds at least one byte and at least one scalar (of valid UTF-8: bad bytes count one each).
    if (text.size() <= limit) return true;
    std::size_t scalars = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++scalars;
    }
    if (scalars <= limit && text::isValidUTF8(text)) return true;
    const auto codePoints = text::codePoints(text);
    if (std::all_of(codePoints.begin(), codePoints.end(), standsAlone)) return codePoints.size() <= limit;
    return text::graphemeCount(text) <= limit;
}

bool isASCIILetterOrDigitCharacter(std::string_view character) {
    if (character.empty()) return false;
    for (unsigned char byte : character) {
        if (!isASCIILetterOrDigit(byte)) return false;
    }
    return true;
}

std::string normalizedForComparison(std::string_view text) {
    return text::trimmed(text::normalizedLineBreaks(text));
}

} // namespace kestrova::dictionary_text

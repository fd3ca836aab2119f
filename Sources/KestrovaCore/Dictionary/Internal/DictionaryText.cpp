#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::dictionary_text {

bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    // A character holds at least one byte and at least one scalar (of valid UTF-8: bad bytes count one each).
    if (text.size() <= limit) return true;
    std::size_t scalars = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++scalars;
    }
    if (scalars <= limit && text::isValidUTF8(text)) return true;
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

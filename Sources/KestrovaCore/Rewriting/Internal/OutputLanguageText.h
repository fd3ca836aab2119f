// Character classes and text forms shared by the translation, quality and quick-translate rules: Han characters
// and Latin letters as the output-language rules count them, and the spacing- and case-blind form of a text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::rewriting_internal {

// U+4E00...U+9FFF, U+3400...U+4DBF and U+F900...U+FAFF only (not the whole Han script).
bool isHanCharacter(char32_t scalar);
// ASCII A-Z and a-z only.
bool isLatinLetter(char32_t scalar);
// Counted per scalar.
std::size_t hanCharacterCount(std::string_view text);
std::size_t latinLetterCount(std::string_view text);

// The words of the text (split at white space and line breaks, empty pieces dropped) joined by one space and
// lower-cased: two texts with the same form differ only in spacing, line breaks and letter case.
std::string collapsedLowercasedWords(std::string_view text);

} // namespace kestrova::rewriting_internal

/*
 * Counts Han and Latin characters by scalar and normalises text so that spacing and letter case no
 * longer matter in comparisons.
 */
#include "KestrovaCore/Rewriting/Internal/OutputLanguageText.h"

#include <vector>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::rewriting_internal {

bool isHanCharacter(char32_t scalar) {
    return (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
           (scalar >= 0xF900 && scalar <= 0xFAFF);
}

bool isLatinLetter(char32_t scalar) { return (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z'); }

std::size_t hanCharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (char32_t scalar : text::codePoints(text)) count += isHanCharacter(scalar) ? 1 : 0;
    return count;
}

std::size_t latinLetterCount(std::string_view text) {
    std::size_t count = 0;
    for (char32_t scalar : text::codePoints(text)) count += isLatinLetter(scalar) ? 1 : 0;
    return count;
}

// The scan gathers scalars in current and closes a word at white space, so " Hello\n WORLD "
// yields "Hello" and "WORLD", then "hello world".
std::string collapsedLowercasedWords(std::string_view text) {
    std::vector<std::string> words;
    std::u32string current;
    for (char32_t scalar : text::codePoints(text)) {
        if (text::isWhitespace(scalar)) {
            // The empty check keeps leading and repeated white space from adding empty words,
            // which the join would turn into extra spaces.
            if (!current.empty()) words.push_back(text::fromCodePoints(current));
            current.clear();
        } else {
            current.push_back(scalar);
        }
    }
    // Text that does not end in white space leaves its last word open, so it is added here.
    if (!current.empty()) words.push_back(text::fromCodePoints(current));
    return text::lowercased(text::join(words, " "));
}

} // namespace kestrova::rewriting_internal

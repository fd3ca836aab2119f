// Text checks the dictionary runs on every term and correction, with fast paths that avoid grapheme segmentation
// where the answer is already certain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::dictionary_text {

// Whether `text` has at most `limit` characters (grapheme clusters).
bool hasAtMostCharacters(std::string_view text, std::size_t limit);

// ASCII letters and digits, the table of the learning rules.
constexpr bool isASCIILetterOrDigit(char32_t scalar) {
    return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z') ||
           (scalar >= U'0' && scalar <= U'9');
}

// A character is an ASCII letter or digit when every scalar of it is one.
bool isASCIILetterOrDigitCharacter(std::string_view character);

// CR LF pairs and lone CRs become LF, then the text is trimmed of whitespace and newlines.
std::string normalizedForComparison(std::string_view text);

} // namespace kestrova::dictionary_text

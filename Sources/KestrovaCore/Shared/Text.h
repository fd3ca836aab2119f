// One home for text semantics. Strings are UTF-8; "characters" are extended grapheme clusters; whitespace is
// Unicode White_Space; case-insensitivity is Unicode case folding. Invalid UTF-8 never throws: it is read with
// U+FFFD in place of bad bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::text {

// Grapheme clusters.
std::size_t graphemeCount(std::string_view text);
// The same count as a signed number, as diagnostics records carry it.
std::int64_t characterCount(std::string_view text);
std::vector<std::string> graphemes(std::string_view text);
std::string graphemePrefix(std::string_view text, std::size_t count);
std::string graphemeSuffix(std::string_view text, std::size_t count);
// The graphemes [start, start + count) (clamped to the text).
std::string graphemeSubstring(std::string_view text, std::size_t start, std::size_t count);
// The text cut to at most `limit` graphemes; when it was cut, `marker` is appended.
std::string truncated(std::string_view text, std::size_t limit, std::string_view marker = "");

// Unicode scalars.
std::u32string codePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view scalars);
std::u16string toUTF16(std::string_view text);
std::string fromUTF16(std::u16string_view text);
bool isValidUTF8(std::string_view text);
// Invalid sequences replaced with U+FFFD.
std::string sanitizedUTF8(std::string_view text);

// Whitespace (Unicode White_Space: includes U+3000, U+0085, U+00A0, line and paragraph separators).
bool isWhitespace(char32_t scalar);
std::string trimmed(std::string_view text);
bool isBlank(std::string_view text);
// CR LF pairs, then lone CRs, become LF.
std::string normalizedLineBreaks(std::string_view text);

// Case. Locale-independent (root locale) mappings.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
std::string caseFolded(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);
// Byte range [first, second) in `haystack` of the first case-insensitive occurrence of `needle` at or after byte
// offset `from`; none when absent or when needle is empty.
std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(std::string_view haystack, std::string_view needle,
                                                                    std::size_t from = 0);

// Canonical equivalence.
std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Character classes of a scalar.
bool isLetter(char32_t scalar);
bool isDigit(char32_t scalar);        // decimal digit (Nd)
bool isNumeric(char32_t scalar);      // any numeric type
bool isPunctuation(char32_t scalar);  // P*
bool isSymbol(char32_t scalar);       // S*
bool isMark(char32_t scalar);         // M* (combining and enclosing marks)
bool isHan(char32_t scalar);          // Han script
bool isASCIIAlphanumeric(char32_t scalar);

// Join and split on a plain separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::vector<std::string> split(std::string_view text, std::string_view separator);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement);

// The order a file browser uses for names in the given locale ("en_US", "zh_CN"): ICU collation with digits
// compared by numeric value ("Mic 2" before "Mic 10"); case and width only break ties. <0, 0 or >0.
int localizedStandardCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier);
// Collation in the given locale that ignores letter case only ("Kestrova" equals "kestrova"). <0, 0 or >0.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, const std::string& localeIdentifier);

} // namespace kestrova::text

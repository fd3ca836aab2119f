/*
 * Unicode helpers over UTF-8 strings, built on ICU. Functions that slice by user-visible character
 * share one list of grapheme boundaries: n graphemes give n + 1 byte offsets, so prefixes,
 * suffixes and truncation become index arithmetic on it. Case mapping and normalization convert to
 * UTF-16 and back, while validation, trimming and scalar decoding walk the bytes directly. Results
 * are new strings rather than views into the argument. The break iterator is kept between calls,
 * one for each thread.
 */
#include "KestrovaCore/Shared/Text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <limits>
#include <memory>

namespace kestrova::text {
namespace {

// Creating a break iterator loads rules; one per thread is kept and reused.
icu::BreakIterator& characterIterator() {
    // The iterator carries a current text and position, so threads cannot share one, and a caller
    // must set its own text before walking.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return created;
    }();
    return *iterator;
}

// Byte offsets of every grapheme boundary, including 0 and the end. UText reads UTF-8 in place, so boundaries are
// native byte offsets; invalid bytes count as U+FFFD. With `maximumCount`, stops after that many graphemes, so a
// prefix of a long text costs only the prefix.
std::vector<std::size_t> boundaries(std::string_view text,
                                    std::size_t maximumCount = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::size_t> result;
    result.push_back(0);
    if (text.empty()) return result;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // When the text cannot be opened it counts as one grapheme, which keeps the list in the shape
    // the callers index into.
    if (U_FAILURE(status)) {
        result.push_back(text.size());
        return result;
    }
    auto& iterator = characterIterator();
    iterator.setText(utext, status);
    bool stoppedEarly = false;
    for (int32_t position = iterator.next(); position != icu::BreakIterator::DONE; position = iterator.next()) {
        result.push_back(static_cast<std::size_t>(position));
        // The leading 0 is already in the list, so a maximum of 2 stops at three entries, that is,
        // after two graphemes. A maximum of 0 still collects one.
        if (result.size() > maximumCount) {
            stoppedEarly = true;
            break;
        }
    }
    utext_close(utext);
    // After an early stop the last entry is the end of the prefix; adding the text's end would
    // turn the whole remainder into one false grapheme. After a full walk the end must be present,
    // or the last slice would lose bytes.
    if (!stoppedEarly && result.back() != text.size()) result.push_back(text.size());
    return result;
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Decodes one scalar at `offset`, advancing it; invalid sequences give U+FFFD.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    int32_t index = static_cast<int32_t>(offset);
    UChar32 c;
    // An ill-formed sequence gives a negative value but still moves the index forward, so loops
    // over broken text end. The offset must be below the text's size on entry.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()), c);
    offset = static_cast<std::size_t>(index);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The mirror of nextScalar: on entry the offset is the end of the scalar and must be above zero,
// on return it is the scalar's first byte.
char32_t previousScalar(std::string_view text, std::size_t& offset) {
    int32_t index = static_cast<int32_t>(offset);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, index, c);
    offset = static_cast<std::size_t>(index);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The count when every scalar is a grapheme of its own, which holds when no rule that joins scalars can apply:
// each scalar's Grapheme_Cluster_Break is Other, Control, CR or LF (a CR followed by an LF counted once). Most
// dictated text is like that, and a property lookup per scalar is far cheaper than the break iterator's walk. None
// for any other text, and for bad UTF-8, whose replaced bytes the iterator counts its own way.
std::optional<std::size_t> countOfIndependentScalars(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    std::size_t count = 0;
    for (int32_t index = 0; index < length;) {
        UChar32 c;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) return std::nullopt;
        ++count;
        if (c >= 0x20 && c < 0x7F) continue;
        // CR LF is the one pair that joins among the classes accepted here. In "a\r\nb" the LF is
        // stepped over without being counted, which gives 3.
        if (c == '\r' && index < length && bytes[index] == '\n') {
            ++index;
            continue;
        }
        const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
        // One scalar that may join its neighbours rules out the shortcut for the whole text: e
        // followed by U+0301 is two scalars but one grapheme.
        if (kind != U_GCB_OTHER && kind != U_GCB_CONTROL && kind != U_GCB_CR && kind != U_GCB_LF) return std::nullopt;
    }
    return count;
}

} // namespace

std::size_t graphemeCount(std::string_view text) {
    // An empty text is answered here too, because an optional holding 0 still tests as true.
    if (const auto count = countOfIndependentScalars(text)) return *count;
    return boundaries(text).size() - 1;
}

std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(graphemeCount(text)); }

std::vector<std::string> graphemes(std::string_view text) {
    auto marks = boundaries(text);
    std::vector<std::string> result;
    result.reserve(marks.size() - 1);
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        result.emplace_back(text.substr(marks[i], marks[i + 1] - marks[i]));
    }
    return result;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    auto marks = boundaries(text, count);
    // Fewer graphemes than asked for means there is no entry at index count, so the text is
    // returned whole.
    if (marks.size() - 1 < count) return std::string(text);
    return std::string(text.substr(0, marks[count]));
}

std::string graphemeSuffix(std::string_view text, std::size_t count) {
    auto marks = boundaries(text);
    const std::size_t total = marks.size() - 1;
    // Besides returning short texts whole, this keeps the unsigned total - count below from
    // wrapping. With 5 graphemes and a count of 2, the suffix starts at marks[3].
    if (count >= total) return std::string(text);
    return std::string(text.substr(marks[total - count]));
}

std::string graphemeSubstring(std::string_view text, std::size_t start, std::size_t count) {
    auto marks = boundaries(text);
    const std::size_t total = marks.size() - 1;
    if (start >= total) return {};
    // Compared by subtraction because start + count could overflow for a very large count; start
    // is below total here, so the subtraction cannot wrap.
    const std::size_t end = (count > total - start) ? total : start + count;
    return std::string(text.substr(marks[start], marks[end] - marks[start]));
}

std::string truncated(std::string_view text, std::size_t limit, std::string_view marker) {
    // Asking for one grapheme beyond the limit tells a text that just fits from a longer one. With
    // limit 3, "abcd" gives the marks 0 to 4 and is cut to "abc"; the marker is added on top of
    // the limit.
    auto marks = boundaries(text, limit + 1);
    if (marks.size() - 1 <= limit) return std::string(text);
    std::string result(text.substr(0, marks[limit]));
    result += marker;
    return result;
}

std::u32string codePoints(std::string_view text) {
    std::u32string result;
    std::size_t offset = 0;
    while (offset < text.size()) result.push_back(nextScalar(text, offset));
    return result;
}

std::string fromCodePoints(std::u32string_view scalars) {
    std::string result;
    for (char32_t scalar : scalars) {
        uint8_t buffer[4];
        int32_t length = 0;
        UBool error = false;
        // Surrogates and values above U+10FFFF have no UTF-8 form. Replacing them first means the
        // append cannot fail and four bytes suffice, so the error flag may be ignored.
        UChar32 c = (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) ? 0xFFFD : static_cast<UChar32>(scalar);
        U8_APPEND(buffer, length, 4, c, error);
        (void)error;
        result.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return result;
}

std::u16string toUTF16(std::string_view text) {
    auto value = unicode(text);
    return std::u16string(value.getBuffer(), static_cast<std::size_t>(value.length()));
}

std::string fromUTF16(std::u16string_view text) {
    return utf8(icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())));
}

bool isValidUTF8(std::string_view text) {
    int32_t index = 0;
    const int32_t length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (index < length) {
        UChar32 c;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string sanitizedUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    // Decoding to scalars and encoding again is what replaces the bad sequences; valid text skips
    // that round trip.
    return fromCodePoints(codePoints(text));
}

bool isWhitespace(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE); }

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decodes from a copy of the position, so the scalar that ends the loop is not consumed.
        std::size_t next = begin;
        if (!isWhitespace(nextScalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    // Stops at begin, so a text of white space alone, where begin has already reached the end,
    // gives an empty string.
    while (end > begin) {
        std::size_t previous = end;
        if (!isWhitespace(previousScalar(text, previous))) break;
        end = previous;
    }
    return std::string(text.substr(begin, end - begin));
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

std::string normalizedLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result.push_back('\n');
            // Skips the LF of a CR LF pair so the pair gives one break: "a\r\n\rb" becomes
            // "a\n\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string lowercased(std::string_view text) { return utf8(unicode(text).toLower(icu::Locale::getRoot())); }

std::string uppercased(std::string_view text) { return utf8(unicode(text).toUpper(icu::Locale::getRoot())); }

// Meant for comparing rather than display, and it can change the length: ß folds to ss.
std::string caseFolded(std::string_view text) { return utf8(unicode(text).foldCase(U_FOLD_CASE_DEFAULT)); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return unicode(a).caseCompare(unicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

// Returns the start and exclusive end, in bytes of the original haystack, of the first match at or
// after from. Decoding begins at from, so it should lie on a scalar boundary. An empty needle
// finds nothing.
std::optional<std::pair<std::size_t, std::size_t>> findIgnoringCase(std::string_view haystack, std::string_view needle,
                                                                    std::size_t from) {
    const std::string foldedNeedle = caseFolded(needle);
    if (foldedNeedle.empty() || from > haystack.size()) return std::nullopt;
    // Fold the haystack scalar by scalar, remembering which original bytes each folded byte came from, so a match
    // in the folded text maps back to a range of the original.
    std::string folded;
    // These three lists run parallel to the folded text, one entry for each folded byte, and must
    // grow together with it.
    std::vector<std::size_t> originStart;
    std::vector<std::size_t> originEnd;
    std::vector<bool> scalarStart;
    std::size_t offset = from;
    while (offset < haystack.size()) {
        const std::size_t start = offset;
        char32_t scalar = nextScalar(haystack, offset);
        std::string piece = utf8(icu::UnicodeString(static_cast<UChar32>(scalar)).foldCase(U_FOLD_CASE_DEFAULT));
        // One scalar may fold to several: ß at byte 0 becomes "ss", and both bytes record the
        // origin 0 to 2, but only the first is marked as a start.
        for (std::size_t i = 0; i < piece.size(); ++i) {
            folded.push_back(piece[i]);
            originStart.push_back(start);
            originEnd.push_back(offset);
            scalarStart.push_back(i == 0);
        }
    }
    std::size_t position = folded.find(foldedNeedle);
    while (position != std::string::npos) {
        const std::size_t last = position + foldedNeedle.size() - 1;
        const bool endsOnBoundary = last + 1 == folded.size() || scalarStart[last + 1];
        // A hit must cover whole original scalars. Searching "s" in "ß" hits half of the folded
        // "ss" twice, and both hits are rejected because no range of the original stands for that
        // half.
        if (scalarStart[position] && endsOnBoundary) return std::make_pair(originStart[position], originEnd[last]);
        // Moves on by one byte rather than past the rejected hit, since an acceptable match may
        // overlap it.
        position = folded.find(foldedNeedle, position + 1);
    }
    return std::nullopt;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false;
    // Compares folded texts without the scalar-boundary test of findIgnoringCase, so "ß" contains
    // "s" here although that function returns no range for it.
    return caseFolded(haystack).find(caseFolded(needle)) != std::string::npos;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Without a normalizer the text comes back unchanged, so callers get a usable string rather
    // than an error.
    if (U_FAILURE(status)) return std::string(text);
    auto result = normalizer->normalize(unicode(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return utf8(result);
}

// Treats different spellings of one character as equal: U+00E9 matches e followed by U+0301.
bool canonicallyEqual(std::string_view a, std::string_view b) { return nfc(a) == nfc(b); }

bool isLetter(char32_t scalar) { return u_isalpha(static_cast<UChar32>(scalar)); }
bool isDigit(char32_t scalar) { return u_isdigit(static_cast<UChar32>(scalar)); }
// Wider than isDigit, which accepts decimal digits: ½ and the Roman numeral Ⅳ have a numeric type
// as well.
bool isNumeric(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
// Follows the Unicode punctuation categories, so $ and + do not count here; they are symbols and
// belong to isSymbol.
bool isPunctuation(char32_t scalar) { return u_ispunct(static_cast<UChar32>(scalar)); }
bool isSymbol(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_S_MASK) != 0; }
bool isMark(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0; }
bool isHan(char32_t scalar) {
    UErrorCode status = U_ZERO_ERROR;
    // Tests the script property, so punctuation shared between scripts, such as the ideographic
    // full stop 。, is not Han.
    return uscript_getScript(static_cast<UChar32>(scalar), &status) == USCRIPT_HAN;
}
bool isASCIIAlphanumeric(char32_t scalar) {
    return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'0' && scalar <= U'9');
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> result;
    // An empty separator would be found at the same place again and again without moving start, so
    // the loop would not end.
    if (separator.empty()) {
        result.emplace_back(text);
        return result;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            // The rest is kept even when empty: "a,,b," split at "," gives "a", "", "b" and "",
            // and an empty text gives one empty piece.
            result.emplace_back(text.substr(start));
            return result;
        }
        result.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

// The substring is clamped to the text's length, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first: for a shorter text the unsigned subtraction would wrap and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(text);
    std::string result;
    std::size_t start = 0;
    while (true) {
        std::size_t found = text.find(target, start);
        if (found == std::string_view::npos) break;
        result.append(text.substr(start, found - start));
        result.append(replacement);
        // Continues after the target in the source, so inserted text is not searched again:
        // replacing "a" with "aa" in "aba" gives "aabaa" and ends.
        start = found + target.size();
    }
    result.append(text.substr(start));
    return result;
}

} // namespace kestrova::text

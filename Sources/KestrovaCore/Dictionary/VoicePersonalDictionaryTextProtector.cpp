#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <string.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"
#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Scripts without letter case that dominate the texts we see; everything else asks ICU.
bool isCaselessRange(char32_t scalar) {
    return (scalar >= 0x3000 && scalar <= 0x30FF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
           (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0xAC00 && scalar <= 0xD7A3) ||
           (scalar >= 0xF900 && scalar <= 0xFAFF) || (scalar >= 0x20000 && scalar <= 0x3FFFF);
}

// Whether a non-ASCII scalar folds to something else (simply or fully), or may take part in case closure.
bool foldsToOther(char32_t scalar) {
    if (isCaselessRange(scalar)) return false;
    const auto c = static_cast<UChar32>(scalar);
    if (u_foldCase(c, U_FOLD_CASE_DEFAULT) != c || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) return true;
    std::array<UChar, 2> source{};
    int32_t length = 0;
    U16_APPEND_UNSAFE(source.data(), length, c);
    std::array<UChar, 8> folded{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), source.data(),
                                               length, U_FOLD_CASE_DEFAULT, &status);
    return U_FAILURE(status) || foldedLength != length || folded[0] != source[0] ||
           (length == 2 && folded[1] != source[1]);
}

constexpr char asciiLower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte; }

constexpr bool isWordByte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_';
}

// A text whose case-insensitive matching reduces to ASCII case: valid UTF-8 and no scalar outside ASCII that folds.
struct Shape {
    bool validUTF8 = true;
    bool simple = true;
};

// Reads `value` once: its shape and, when simple, its ASCII-lower-cased bytes (its case folding) into `lowered`.
Shape analyse(std::string_view value, std::string& lowered) {
    lowered.resize(value.size());
    unsigned char seen = 0;
    for (std::size_t index = 0; index < value.size(); ++index) {
        lowered[index] = asciiLower(value[index]);
        seen |= static_cast<unsigned char>(value[index]);
    }
    if (seen < 0x80) return {};
    Shape shape;
    std::size_t index = 0;
    while (index < value.size()) {
        const auto lead = static_cast<unsigned char>(value[index]);
        if (lead < 0x80) {
            ++index;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || index + length > value.size()) return {false, false};
        char32_t scalar = lead & (0x3F >> (length - 1));
        for (std::size_t offset = 1; offset < length; ++offset) {
            const auto next = static_cast<unsigned char>(value[index + offset]);
            if ((next & 0xC0) != 0x80) return {false, false};
            scalar = (scalar << 6) | (next & 0x3F);
        }
        const bool overlong = (length == 2 && scalar < 0x80) || (length == 3 && scalar < 0x800) ||
                              (length == 4 && scalar < 0x10000);
        if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {false, false};
        if (shape.simple && foldsToOther(scalar)) shape.simple = false;
        index += length;
    }
    return shape;
}

std::size_t findBytes(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (from > haystack.size()) return std::string::npos;
    const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string::npos;
}

bool containsLetterOrDigit(std::string_view value) {
    for (char32_t scalar : text::codePoints(value)) {
        if (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) return true;
    }
    return false;
}

// The plain replacement pass: a case-insensitive regular expression of the escaped literal.
std::string regexReplace(const std::string& text, std::string_view pattern, std::string_view replacement,
                         bool guarded) {
    const std::string escaped = Regex::escapedPattern(pattern);
    const std::string expression =
        guarded ? "(?i)(?<![A-Za-z0-9_])" + escaped + "(?![A-Za-z0-9_])" : "(?i)" + escaped;
    try {
        return Regex(expression).replaceAll(text, Regex::escapedReplacement(replacement));
    } catch (const RegexError&) {
        return text;
    }
}

// Which byte pairs, byte triples and byte quadruples (the longer ones hashed) occur in a folded text. A pattern whose
// folding holds a gram that is absent cannot occur, so most passes end after a few table lookups; quadruples span two
// Chinese characters, which triples of UTF-8 bytes hardly tell apart. Bits are only ever added while the text is
// edited in place: a superset of the true grams still never rejects a pattern that occurs.
class GramFilter {
public:
    void clear() {
        pairs_.fill(0);
        triples_.fill(0);
        quadruples_.fill(0);
    }
    // Records the grams that start at positions [begin, end) of `folded`.
    void add(std::string_view folded, std::size_t begin, std::size_t end) {
        end = std::min(end, folded.size());
        for (std::size_t index = begin; index < end && index + 1 < folded.size(); ++index) {
            set(pairs_, pair(folded, index));
            if (index + 2 < folded.size()) set(triples_, hashed(triple(folded, index)));
            if (index + 3 < folded.size()) set(quadruples_, hashed(quadruple(folded, index)));
        }
    }
    bool mayContain(std::string_view pattern) const {
        if (pattern.size() == 2) return test(pairs_, pair(pattern, 0));
        if (pattern.size() == 3) return test(triples_, hashed(triple(pattern, 0)));
        for (std::size_t index = 0; index + 3 < pattern.size(); ++index) {
            if (!test(quadruples_, hashed(quadruple(pattern, index)))) return false;
        }
        return true;
    }

private:
    static constexpr int kHashedBits = 18;

    static std::uint32_t byte(std::string_view text, std::size_t index) {
        return static_cast<unsigned char>(text[index]);
    }
    static std::uint32_t pair(std::string_view text, std::size_t index) {
        return (byte(text, index) << 8) | byte(text, index + 1);
    }
    static std::uint32_t triple(std::string_view text, std::size_t index) {
        return (byte(text, index) << 16) | pair(text, index + 1);
    }
    static std::uint32_t quadruple(std::string_view text, std::size_t index) {
        return (byte(text, index) << 24) | triple(text, index + 1);
    }
    static std::uint32_t hashed(std::uint32_t key) { return (key * 2654435761u) >> (32 - kHashedBits); }
    template <std::size_t N>
    static void set(std::array<std::uint64_t, N>& bits, std::uint32_t index) {
        bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
    template <std::size_t N>
    static bool test(const std::array<std::uint64_t, N>& bits, std::uint32_t index) {
        return (bits[index / 64] & (std::uint64_t{1} << (index % 64))) != 0;
    }

    std::array<std::uint64_t, (1 << 16) / 64> pairs_{};
    std::array<std::uint64_t, (1 << kHashedBits) / 64> triples_{};
    std::array<std::uint64_t, (1 << kHashedBits) / 64> quadruples_{};
};

// The text being protected together with its case folding. While the text is simple, folding is ASCII lower-casing,
// so folded and original bytes line up one to one and replacements edit both in step; otherwise every change
// re-folds the whole text with ICU and the plain regular-expression pass does the replacing.
class ProtectedText {
public:
    explicit ProtectedText(std::string text) : text_(std::move(text)) {
        simple_ = analyse(text_, folded_).simple;
        refold();
    }

    const std::string& text() const { return text_; }

    void apply(std::string_view pattern, std::string_view replacement) {
        const Shape patternShape = analyse(pattern, foldedPattern_);
        if (!patternShape.validUTF8) {
            replaceWithRegex(pattern, replacement);
            return;
        }
        if (!patternShape.simple) foldedPattern_ = text::caseFolded(pattern);
        if (!mayOccur()) return;
        if (dictionary_text::hasAtMostCharacters(pattern, 1)) return;
        const Shape replacementShape = analyse(replacement, foldedReplacement_);
        if (simple_ && patternShape.simple && replacementShape.simple) {
            replaceFolded(replacement, containsLetterOrDigit(pattern));
            return;
        }
        replaceWithRegex(pattern, replacement);
    }

private:
    bool mayOccur() const {
        if (foldedPattern_.size() >= 2 && !grams_.mayContain(foldedPattern_)) return false;
        return findBytes(folded_, foldedPattern_, 0) != std::string::npos;
    }

    void replaceWithRegex(std::string_view pattern, std::string_view replacement) {
        if (dictionary_text::hasAtMostCharacters(pattern, 1)) return;
        std::string replaced = regexReplace(text_, pattern, replacement, containsLetterOrDigit(pattern));
        if (replaced == text_) return;
        text_ = std::move(replaced);
        std::string lowered;
        simple_ = analyse(text_, lowered).simple;
        if (simple_) folded_ = std::move(lowered);
        refold();
    }

    // Left-to-right, non-overlapping matches of the folded pattern, the guards reading the original bytes.
    void replaceFolded(std::string_view replacement, bool guarded) {
        hits_.clear();
        bool changed = false;
        for (std::size_t from = 0;;) {
            const std::size_t hit = findBytes(folded_, foldedPattern_, from);
            if (hit == std::string::npos) break;
            const std::size_t end = hit + foldedPattern_.size();
            if (guarded && ((hit > 0 && isWordByte(text_[hit - 1])) || (end < text_.size() && isWordByte(text_[end])))) {
                from = hit + 1;
                continue;
            }
            changed = changed || std::string_view(text_).substr(hit, end - hit) != replacement;
            hits_.push_back(hit);
            from = end;
        }
        if (!changed) return;
        const bool foldingKept = foldedReplacement_ == foldedPattern_;
        if (replacement.size() == foldedPattern_.size()) {
            // Same length (every term pass): overwrite in place.
            for (std::size_t hit : hits_) {
                text_.replace(hit, replacement.size(), replacement);
                if (foldingKept) continue;
                folded_.replace(hit, foldedReplacement_.size(), foldedReplacement_);
                grams_.add(folded_, hit >= 3 ? hit - 3 : 0, hit + foldedReplacement_.size());
            }
            return;
        }
        std::string result;
        std::string foldedResult;
        result.reserve(text_.size() + hits_.size() * replacement.size());
        foldedResult.reserve(result.capacity());
        std::size_t copied = 0;
        for (std::size_t& hit : hits_) {
            result.append(text_, copied, hit - copied);
            foldedResult.append(folded_, copied, hit - copied);
            copied = hit + foldedPattern_.size();
            hit = result.size();
            result.append(replacement);
            foldedResult.append(foldedReplacement_);
        }
        result.append(text_, copied);
        foldedResult.append(folded_, copied);
        text_ = std::move(result);
        folded_ = std::move(foldedResult);
        for (std::size_t start : hits_) grams_.add(folded_, start >= 3 ? start - 3 : 0, start + foldedReplacement_.size());
    }

    // Rebuilds the folding (when the text is not simple) and the gram filter from scratch.
    void refold() {
        if (!simple_) folded_ = text::caseFolded(text_);
        grams_.clear();
        grams_.add(folded_, 0, folded_.size());
    }

    std::string text_;
    bool simple_ = true;
    std::string folded_;
    GramFilter grams_;
    std::string foldedPattern_;
    std::string foldedReplacement_;
    std::vector<std::size_t> hits_;
};

bool anyPassRuns(const VoicePersonalDictionary& dictionary) {
    for (const auto& correction : dictionary.corrections()) {
        if (!dictionary_text::hasAtMostCharacters(correction.observedText(), 1)) return true;
    }
    for (const auto& term : dictionary.terms()) {
        if (!dictionary_text::hasAtMostCharacters(term.phrase(), 1)) return true;
    }
    return false;
}

} // namespace

std::string VoicePersonalDictionaryTextProtector::protect(std::string_view text,
                                                          const VoicePersonalDictionary& dictionary) {
    if (text.empty() || dictionary.isEmpty()) return std::string(text);
    // A replacement pass reads the text as Unicode, so bad bytes come out as U+FFFD once any pass runs.
    std::string input(text);
    if (!text::isValidUTF8(input)) {
        if (!anyPassRuns(dictionary)) return input;
        input = text::sanitizedUTF8(input);
    }
    ProtectedText protectedText(std::move(input));
    for (const auto& correction : dictionary.corrections()) {
        protectedText.apply(correction.observedText(), correction.targetTerm());
    }
    for (const auto& term : dictionary.terms()) protectedText.apply(term.phrase(), term.phrase());
    return protectedText.text();
}

} // namespace kestrova

/*
 * Finds the one stretch that differs between inserted and edited text and decides whether it is
 * worth learning. candidate() drives the rest: it normalises both texts, has singleReplacement cut
 * out the changed stretch, passes that through shouldAskModel, which ends in
 * isValidDictionaryTerm, then drops edits that look like a new text rather than a correction, and
 * labels what is left with editKind. All functions are static and keep no state, so each can be
 * called alone. Lengths are counted in user-perceived characters, while most classification works
 * on single code points.
 */
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

using dictionary_text::isASCIILetterOrDigit;

constexpr std::size_t kMaximumTermCharacters = 32;
constexpr std::size_t kMaximumTermWords = 4;
constexpr std::size_t kMaximumIncorrectCharacters = 64;
constexpr std::size_t kMaximumJudgedIncorrectCharacters = 32;

// Compared with the whole trimmed, lower-cased term, so entries have to be lower case. "The" is
// refused, but "the hub" is not.
constexpr std::array<std::string_view, 45> kGenericWords{
    "这个",  "那个",  "今天",      "明天",      "昨天",   "功能",   "速度",    "问题",   "方案",
    "逻辑",  "内容",  "文字",      "输入",      "输出",   "修改",   "整理",    "润色",   "标点",
    "语序",  "the",   "and",       "or",        "but",    "today",  "tomorrow", "feature", "speed",
    "issue", "good",  "great",     "bad",       "better", "best",   "fast",    "quick",  "slow",
    "small", "big",   "large",     "important", "normal", "clear",  "simple",  "hard",   "easy",
};

// Searched for anywhere in the text, after its spaces are removed.
constexpr std::array<std::string_view, 19> kChineseFragmentMarkers{
    "帮我", "给我", "看一下", "查一下", "查看", "有没有", "上有没有", "一下", "哪只", "那只",
    "是不是", "可不可以", "能不能", "需要", "应该", "不要", "把它", "帮我到", "最新",
};

// Tested against the first character only, and only in texts of more than three characters.
constexpr std::array<std::string_view, 6> kSentenceOpeningCharacters{"是", "要", "把", "帮", "查", "看"};

bool isSentencePunctuation(char32_t scalar) {
    switch (scalar) {
    case U'。': case U'！': case U'？': case U'!': case U'?': case U'；': case U';': case U'，': case U',':
    case U'\n':
        return true;
    default:
        return false;
    }
}

bool isCJKIdeograph(char32_t scalar) { return scalar >= 0x4E00 && scalar <= 0x9FFF; }

// ASCII and CJK ideographs answered without a property lookup; the rest asks ICU.
bool isWhitespaceScalar(char32_t scalar) {
    if (scalar < 0x80) return scalar == U' ' || (scalar >= U'\t' && scalar <= U'\r');
    if (isCJKIdeograph(scalar)) return false;
    return text::isWhitespace(scalar);
}

// Whatever is not whitespace, punctuation or a symbol counts, so accented letters and kana are
// word scalars too. The first line settles the common cases without a property lookup.
bool isWordScalar(char32_t scalar) {
    if (isASCIILetterOrDigit(scalar) || isCJKIdeograph(scalar)) return true;
    return !isWhitespaceScalar(scalar) && !text::isPunctuation(scalar) && !text::isSymbol(scalar);
}

bool containsWordScalar(std::string_view value) {
    for (char32_t scalar : text::codePoints(value)) {
        if (isWordScalar(scalar)) return true;
    }
    return false;
}

bool containsSentencePunctuation(std::string_view value) {
    for (char32_t scalar : text::codePoints(value)) {
        if (isSentencePunctuation(scalar)) return true;
    }
    return false;
}

// Separators found inside numbers, so that "3.14", "12:30" and "1/2" count as numeric. A text made
// only of these characters counts as well.
bool isNumberExtra(char32_t scalar) {
    return scalar == U'.' || scalar == U',' || scalar == U':' || scalar == U'/' || scalar == U'-';
}

bool isNumericCharacterStart(char32_t scalar) { return text::isNumeric(scalar) || isNumberExtra(scalar); }

std::string removingScalars(std::string_view value, bool (*remove)(char32_t)) {
    std::u32string kept;
    for (char32_t scalar : text::codePoints(value)) {
        if (!remove(scalar)) kept.push_back(scalar);
    }
    return text::fromCodePoints(kept);
}

// Lower-casing, done byte-wise when every scalar is ASCII or a CJK ideograph (which have no case).
std::string lowercasedTerm(std::string_view value, const std::u32string& scalars) {
    // The scalars have to be the code points of the same value, since they alone decide whether
    // the byte-wise path is taken. That path is sound because every byte of a multi-byte UTF-8
    // sequence is 0x80 or above and so never falls into A to Z.
    const bool plain = std::all_of(scalars.begin(), scalars.end(),
                                   [](char32_t scalar) { return scalar < 0x80 || isCJKIdeograph(scalar); });
    if (!plain) return text::lowercased(value);
    std::string lowered(value);
    for (char& byte : lowered) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte + 32);
    }
    return lowered;
}

// Characters of a text, with a canonical form of each for comparisons.
struct Characters {
    // Both vectors run in parallel, one entry per character. Comparisons use the canonical form,
    // while results are built from the raw one, so the texts handed out keep their original bytes.
    std::vector<std::string> raw;
    std::vector<std::string> canonical;

    explicit Characters(std::string_view value) : raw(text::graphemes(value)) {
        canonical.reserve(raw.size());
        for (const auto& character : raw) {
            const bool ascii = std::all_of(character.begin(), character.end(),
                                           [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
            // ASCII is already in NFC, so the normaliser is called only for the other characters.
            canonical.push_back(ascii ? character : text::nfc(character));
        }
    }
    std::size_t size() const { return raw.size(); }
    std::string joined(std::size_t begin, std::size_t end) const {
        std::string result;
        for (std::size_t index = begin; index < end; ++index) result += raw[index];
        return result;
    }
};

} // namespace

// Skips leading whitespace, then tries a cheap pass over code points, and splits into characters
// only when that pass fails. Empty or blank text is not numeric.
bool VoiceDictionaryLearningPolicy::isNumericOnly(std::string_view value) {
    const auto scalars = text::codePoints(value);
    const auto first = std::find_if_not(scalars.begin(), scalars.end(), isWhitespaceScalar);
    if (first == scalars.end() || !isNumericCharacterStart(*first)) return false;
    // Settles plain numbers such as "12 500" without splitting the text into characters.
    if (std::all_of(first, scalars.end(),
                    [](char32_t scalar) { return isWhitespaceScalar(scalar) || isNumericCharacterStart(scalar); })) {
        return true;
    }
    // Only the first scalar of each character counts; marks after a digit do not make it non-numeric.
    const std::string rest = removingScalars(value, isWhitespaceScalar);
    for (const auto& character : text::graphemes(rest)) {
        if (!isNumericCharacterStart(text::codePoints(character).front())) return false;
    }
    return true;
}

// Judges in two steps: a marker anywhere is enough, whatever the length; otherwise a text of at
// least four characters is a fragment when it starts with one of the opening characters. So "看板"
// passes as a term, while "看板工具" counts as a fragment.
bool VoiceDictionaryLearningPolicy::looksLikeChineseSentenceFragment(std::string_view value) {
    // With the spaces gone, a marker is also found when the text has a space in the middle of it.
    const std::string rest = text::replacingAll(value, " ", "");
    for (auto marker : kChineseFragmentMarkers) {
        if (rest.find(marker) != std::string::npos) return true;
    }
    // Besides sparing short terms, this guarantees at least four code points, which the access to
    // scalars[1] below relies on.
    if (dictionary_text::hasAtMostCharacters(rest, 3)) return false;
    const auto scalars = text::codePoints(rest);
    // A CJK ideograph followed by another one (or by ASCII) is a character of its own.
    const bool firstStandsAlone = isCJKIdeograph(scalars[0]) && (scalars[1] < 0x80 || isCJKIdeograph(scalars[1]));
    const std::string first = firstStandsAlone ? text::fromCodePoints(scalars.substr(0, 1)) : text::graphemePrefix(rest, 1);
    return std::find(kSentenceOpeningCharacters.begin(), kSentenceOpeningCharacters.end(), first) !=
           kSentenceOpeningCharacters.end();
}

// Collects all character facts in one pass over the trimmed term and then applies the rules, cheap
// ones first. Callers need not trim, but a true result speaks of the trimmed form.
bool VoiceDictionaryLearningPolicy::isValidDictionaryTerm(std::string_view term) {
    const std::string trimmed = text::trimmed(term);
    if (trimmed.empty() || !dictionary_text::hasAtMostCharacters(trimmed, kMaximumTermCharacters)) return false;

    bool hasWordScalar = false;
    bool hasCJK = false;
    bool hasLatinLetterOrDigit = false;
    std::size_t words = 0;
    bool inWord = false;
    const auto scalars = text::codePoints(trimmed);
    for (char32_t scalar : scalars) {
        if (scalar == U'|' || scalar == U'\r' || isSentencePunctuation(scalar)) return false;
        hasWordScalar = hasWordScalar || isWordScalar(scalar);
        hasCJK = hasCJK || isCJKIdeograph(scalar);
        hasLatinLetterOrDigit = hasLatinLetterOrDigit || isASCIILetterOrDigit(scalar);
        const bool whitespace = isWhitespaceScalar(scalar);
        // A word is counted where a run of non-whitespace begins, so "get hub page" gives 3
        // however wide the gaps are.
        if (!whitespace && !inWord) ++words;
        inWord = !whitespace;
    }
    if (!hasWordScalar) return false;
    const std::string lowered = lowercasedTerm(trimmed, scalars);
    if (std::find(kGenericWords.begin(), kGenericWords.end(), lowered) != kGenericWords.end()) return false;
    if (isNumericOnly(trimmed)) return false;
    if (words > kMaximumTermWords) return false;
    if (hasCJK && looksLikeChineseSentenceFragment(trimmed)) return false;
    // Chinese text with a gap in it is accepted only when a Latin letter or digit occurs
    // somewhere: "API 网关" passes, "语音 词典" does not.
    if (hasCJK && words > 1) return hasLatinLetterOrDigit;
    return true;
}

// A chain of refusals that ends in the term check for the corrected side. The incorrect side gets
// looser rules: it needs a word character, a limited length and no sentence punctuation, but it
// may be a generic word or a number.
bool VoiceDictionaryLearningPolicy::shouldAskModel(std::string_view incorrectText, std::string_view correctedText) {
    const std::string incorrect = text::trimmed(incorrectText);
    const std::string corrected = text::trimmed(correctedText);
    // Either side can be empty when text was only inserted or only deleted, which leaves no pair
    // to learn from. Texts that differ merely in Unicode composition count as equal.
    if (incorrect.empty() || corrected.empty() || text::canonicallyEqual(incorrect, corrected)) return false;
    const std::size_t incorrectLength = text::graphemeCount(incorrect);
    const std::size_t correctedLength = text::graphemeCount(corrected);
    if (incorrectLength > kMaximumIncorrectCharacters) return false;
    // The permitted length grows with the incorrect text but starts at 32: 7 characters allow 32,
    // 8 allow 4 * 8 = 32, and 10 allow 40. The term check at the end still holds the trimmed
    // correction to 32.
    if (incorrectLength > 7 ? correctedLength > 4 * incorrectLength : correctedLength > kMaximumTermCharacters) {
        return false;
    }
    if (!containsWordScalar(incorrect) || !containsWordScalar(corrected)) return false;
    if (incorrectLength > kMaximumJudgedIncorrectCharacters || containsSentencePunctuation(incorrect)) return false;
    return isValidDictionaryTerm(corrected);
}

// Takes the longest common start first and then as much common end as is left over. For "打开克隆页面"
// and "打开clone页面" the prefix is 2 and the suffix 2, which leaves "克隆" replaced by "clone". Several
// separate edits come out as one stretch reaching from the first to the last.
std::optional<VoiceDictionaryLearningPolicy::Replacement>
VoiceDictionaryLearningPolicy::singleReplacement(std::string_view from, std::string_view to) {
    const Characters a(from);
    const Characters b(to);
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a.canonical[prefix] == b.canonical[prefix]) ++prefix;

    std::size_t suffix = 0;
    // Both bounds keep the suffix off characters the prefix already took. From "aa" to "aaa" the
    // prefix is 2, no suffix is looked for, and the result is an empty old text with "a" as the
    // new one.
    while (suffix < a.size() - prefix && prefix + suffix < b.size()) {
        const std::size_t aIndex = a.size() - 1 - suffix;
        const std::size_t bIndex = b.size() - 1 - suffix;
        if (a.canonical[aIndex] != b.canonical[bIndex]) break;
        // Keep a common end from cutting an ASCII word in two: "get hub page" vs "GitHub page" shares no end.
        if (dictionary_text::isASCIILetterOrDigitCharacter(a.raw[aIndex]) && aIndex >= prefix + 1 &&
            bIndex >= prefix + 1 && dictionary_text::isASCIILetterOrDigitCharacter(a.raw[aIndex - 1]) &&
            dictionary_text::isASCIILetterOrDigitCharacter(b.raw[bIndex - 1])) {
            break;
        }
        ++suffix;
    }
    if (a.size() - suffix < prefix || b.size() - suffix < prefix) return std::nullopt;
    return Replacement{a.joined(prefix, a.size() - suffix), b.joined(prefix, b.size() - suffix), prefix, suffix};
}

// Works with a single row instead of a full table, so memory grows with the second text only.
// Within the inner loop, entries before j belong to the current row and those from j on still to
// the previous one.
std::size_t VoiceDictionaryLearningPolicy::characterEditDistance(std::string_view first, std::string_view second) {
    const Characters a(first);
    const Characters b(second);
    std::vector<std::size_t> row(b.size() + 1);
    // Building the first n characters out of nothing takes n insertions.
    for (std::size_t column = 0; column <= b.size(); ++column) row[column] = column;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] has to be saved before it is overwritten, because the next column
            // needs it as its diagonal.
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (a.canonical[i - 1] == b.canonical[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The tests run from the narrowest kind to the widest, and the first match wins. "github" to
// "GitHub" is casing and "git hub" to "GitHub" is spacing; only what remains is measured by edit
// distance.
VoiceDictionaryEditKind VoiceDictionaryLearningPolicy::editKind(std::string_view incorrect,
                                                                std::string_view corrected) {
    if (text::equalsIgnoringCase(incorrect, corrected)) return VoiceDictionaryEditKind::casing;
    const std::string lowerIncorrect = text::lowercased(incorrect);
    const std::string lowerCorrected = text::lowercased(corrected);
    if (text::canonicallyEqual(text::replacingAll(lowerIncorrect, " ", ""),
                               text::replacingAll(lowerCorrected, " ", ""))) {
        return VoiceDictionaryEditKind::spacing;
    }
    const std::size_t distance = characterEditDistance(lowerIncorrect, lowerCorrected);
    const std::size_t shorter = std::min(text::graphemeCount(incorrect), text::graphemeCount(corrected));
    // Up to 5 characters two edits are allowed, beyond that a third of the shorter text. "get hub"
    // to "GitHub" has lower-case distance 2 (drop the space, e to i), and the shorter side has 6
    // characters, so 6 / 3 = 2 and the edit is spelling.
    const std::size_t allowed = shorter > 5 ? shorter / 3 : 2;
    return distance > allowed ? VoiceDictionaryEditKind::termReplacement : VoiceDictionaryEditKind::spelling;
}

std::optional<VoiceDictionaryCorrectionCandidate>
VoiceDictionaryLearningPolicy::candidate(std::string_view baselineText, std::string_view editedText,
                                         std::string_view originalASRText, std::string_view rewrittenText,
                                         const VoiceRewriteContext& context) {
    const std::string baseline = dictionary_text::normalizedForComparison(baselineText);
    const std::string edited = dictionary_text::normalizedForComparison(editedText);
    if (text::canonicallyEqual(baseline, edited)) return std::nullopt;

    const auto replacement = singleReplacement(baseline, edited);
    if (!replacement) return std::nullopt;
    std::string incorrect = text::trimmed(replacement->oldText);
    std::string corrected = text::trimmed(replacement->newText);
    // Runs on the trimmed stretches; the untrimmed ones stay in the replacement, whose length is
    // measured below.
    if (!shouldAskModel(incorrect, corrected)) return std::nullopt;

    const std::size_t baselineLength = text::graphemeCount(baseline);
    const std::size_t replacedLength = text::graphemeCount(replacement->oldText);
    const std::size_t editedLength = text::graphemeCount(edited);
    // Most of the text replaced and less than half its length left: with 20 characters inserted,
    // that means at least 16 replaced and an edited text of at most 9.
    const bool wholesaleRewrite = baselineLength > 7 &&
                                  static_cast<double>(replacedLength) >= 0.8 * static_cast<double>(baselineLength) &&
                                  editedLength < baselineLength / 2;
    if (wholesaleRewrite) return std::nullopt;
    // Longer texts need at least two unchanged characters around the edit. "get hub page" to
    // "GitHub page" shares neither start nor end, and with 12 characters it is dropped here; texts
    // of up to 8 characters may change completely.
    const bool weaklyAnchored =
        baselineLength > 8 && replacement->prefixCharacters + replacement->suffixCharacters < 2;
    if (weaklyAnchored) return std::nullopt;

    auto sourceStage = VoiceDictionaryCandidateSourceStage::unknown;
    // The recognised text is asked first, so a stretch present in both texts is put down to asr.
    if (text::containsIgnoringCase(originalASRText, incorrect)) {
        sourceStage = VoiceDictionaryCandidateSourceStage::asr;
    } else if (text::containsIgnoringCase(rewrittenText, incorrect)) {
        sourceStage = VoiceDictionaryCandidateSourceStage::rewrite;
    }
    // Has to be worked out before the return, whose initialiser moves both strings away.
    const auto kind = editKind(incorrect, corrected);
    // Values are matched to the fields by position. The neighbouring strings and the two counts
    // share their types, so a swapped pair would still compile.
    return VoiceDictionaryCorrectionCandidate{
        std::move(incorrect),
        std::move(corrected),
        baseline,
        edited,
        std::string(originalASRText),
        std::string(rewrittenText),
        context.diagnosticsSummary(),
        context.hotwordContextKey(),
        context.sessionID(),
        kind,
        sourceStage,
        replacement->prefixCharacters,
        replacement->suffixCharacters,
    };
}

} // namespace kestrova

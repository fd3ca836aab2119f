#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>

#include "KestrovaCore/Rewriting/Internal/LineText.h"
#include "KestrovaCore/Rewriting/Internal/OutputLanguageText.h"
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"
#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

struct LiteralPattern {
    const char* pattern;
    bool mayBeListOrdinal;
    // Every match holds one of these ASCII characters or, with `orDecimalDigit`, a decimal digit of any script
    // (what \d matches): a text holding none is not searched, which spares most texts most of the twelve scans.
    std::string_view oneOf;
    bool orDecimalDigit;
};

// Tried in this order; matches of different patterns may overlap and are all kept.
constexpr std::array<LiteralPattern, 12> literalPatterns{{
    {R"(```[\s\S]*?```)", false, "`", false},                                 // fenced code block
    {R"(<\/?[A-Za-z][A-Za-z0-9:_-]*(?:\s+[^<>]*)?>)", false, "<", false},      // markup tag
    {R"(https?:\/\/[^\s<>]+)", false, ":", false},                             // web link
    {R"(app:\/\/[^\s<>]+)", false, ":", false},                                // in-app link
    {R"(::[A-Za-z][A-Za-z0-9_-]*\{[^\n}]*\})", false, ":", false},             // directive
    {R"((?<![A-Za-z0-9_.-])[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+(?![A-Za-z0-9_.-]))", false, "/", false}, // slash-joined
    {R"((?<![A-Za-z0-9_])(?:[A-Za-z]{2,}_[A-Za-z0-9_-]{10,}|[A-Fa-f0-9]{12,})(?![A-Za-z0-9_]))", false,
     "_0123456789ABCDEFabcdef", false},                                         // identifier
    {R"((?<![A-Za-z0-9_])(?:~\/|\/)[A-Za-z0-9_./-]+)", false, "/", false},      // file path
    {R"((?<![A-Za-z0-9_])--[A-Za-z0-9][A-Za-z0-9-]*)", false, "-", false},      // command-line flag
    {R"((?<![A-Za-z0-9])(?:P\d{2,3}|\d+(?:ms|s|MB|GB|%))(?![A-Za-z0-9]))", false, "", true}, // percentile, unit
    {R"((?<![A-Za-z0-9])\d+(?:[.:\/-]\d+)+(?![A-Za-z0-9]))", false, "", true}, // versions, times, dates, ranges
    {R"((?<![A-Za-z0-9])\d+(?![A-Za-z0-9]))", true, "", true},                  // free-standing number
}};

// Which ASCII characters a text holds, and whether it holds a decimal digit of any script.
class CharacterPresence {
public:
    explicit CharacterPresence(std::string_view text) {
        for (char32_t scalar : text::codePoints(text)) {
            if (scalar < 0x80) ascii_.set(scalar);
            if (!decimalDigit_ && text::isDigit(scalar)) decimalDigit_ = true;
        }
    }

    bool mayMatch(const LiteralPattern& pattern) const {
        if (pattern.orDecimalDigit && decimalDigit_) return true;
        return std::any_of(pattern.oneOf.begin(), pattern.oneOf.end(),
                           [&](char c) { return ascii_.test(static_cast<unsigned char>(c)); });
    }

private:
    std::bitset<128> ascii_;
    bool decimalDigit_ = false;
};

constexpr const char* listOrdinalFollowPattern = R"(^[.)、．](?:\s|[^0-9]|$))";

constexpr std::array<const char*, 2> fillerPatterns{{
    R"((?:^|[\s，,。！？!?；;：:、])(?:呃+|嗯+|啊+|额+)(?=$|[\s，,。！？!?；;：:、]|(?:这个|那个|然后|就是|我|我们|其实|所以|但是|还要|需要|想要|感觉|觉得|认为|可能|应该|可以|你|它|他|她)))",
    R"((?:呃+|嗯+|啊+|额+)(?=(?:这个|那个|然后|就是|我|我们|其实|所以|但是|还要|需要|想要|感觉|觉得|认为|可能|应该|可以|你|它|他|她)))",
}};

constexpr const char* repeatedMarkerPattern = R"((?:就是|然后|那个|这个)[，,、\s]*(?:就是|然后|那个|这个))";

// Compiled once; a pattern that does not compile is kept as none and skipped, as the rules ask.
std::unique_ptr<Regex> compiled(const char* pattern) {
    try {
        return std::make_unique<Regex>(pattern);
    } catch (const RegexError&) {
        return nullptr;
    }
}

const std::array<std::unique_ptr<Regex>, 12>& compiledLiteralPatterns() {
    static const auto patterns = [] {
        std::array<std::unique_ptr<Regex>, 12> result;
        for (std::size_t index = 0; index < literalPatterns.size(); ++index) {
            result[index] = compiled(literalPatterns[index].pattern);
        }
        return result;
    }();
    return patterns;
}

const Regex* listOrdinalFollow() {
    static const auto pattern = compiled(listOrdinalFollowPattern);
    return pattern.get();
}

// Byte offset of the start of the line holding `offset`: just after the last line terminator before it (LF, CR,
// NEL, LS, PS). The text is valid UTF-8, so a terminator's bytes ending at a position are that character.
std::size_t lineStart(std::string_view text, std::size_t offset) {
    for (std::size_t at = offset; at > 0; --at) {
        const std::string_view before = text.substr(0, at);
        if (before.ends_with('\n') || before.ends_with('\r') || before.ends_with("\u0085") ||
            before.ends_with("\u2028") || before.ends_with("\u2029")) {
            return at;
        }
    }
    return 0;
}

// The text after `offset`, cut to at most three UTF-16 units (a pair that does not fit whole is left out).
std::string nextUTF16Units(std::string_view text, std::size_t offset) {
    std::u32string window;
    std::size_t units = 0;
    // At most three scalars are read, and they lie within the next twelve bytes.
    for (char32_t scalar : text::codePoints(text.substr(offset, 12))) {
        const std::size_t width = scalar > 0xFFFF ? 2 : 1;
        if (units + width > 3) break;
        window.push_back(scalar);
        units += width;
        if (units == 3) break;
    }
    return text::fromCodePoints(window);
}

// A number the rewrite put at the head of a list line for presentation ("1. ", "2)", "3、").
bool isPresentationListOrdinal(std::string_view text, const RegexMatch& match) {
    const std::size_t start = lineStart(text, match.begin);
    if (!rewriting_internal::trimmedOfSpaces(text.substr(start, match.begin - start)).empty()) return false;
    if (match.end >= text.size()) return false;
    const Regex* follow = listOrdinalFollow();
    return follow != nullptr && follow->matches(nextUTF16Units(text, match.end));
}


} // namespace

std::set<std::string> VoiceRewriteQualityGate::structuralLiterals(std::string_view text,
                                                                  bool ignoringPresentationListOrdinals) {
    std::set<std::string> literals;
    const RegexSubject subject(text);
    const CharacterPresence presence(subject.text());
    const auto& patterns = compiledLiteralPatterns();
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        if (!patterns[index] || !presence.mayMatch(literalPatterns[index])) continue;
        for (RegexMatch& match : patterns[index]->allMatches(subject)) {
            if (literalPatterns[index].mayBeListOrdinal && ignoringPresentationListOrdinals &&
                isPresentationListOrdinal(text, match)) {
                continue;
            }
            literals.insert(std::move(match.text));
        }
    }
    return literals;
}

std::string VoiceRewriteQualityGate::normalizedIdentity(std::string_view text) {
    return rewriting_internal::collapsedLowercasedWords(text);
}

std::vector<std::string> VoiceRewriteQualityGate::protectedLiterals(std::string_view input,
                                                                    const VoicePersonalDictionary& dictionary) {
    const std::string text = text::sanitizedUTF8(input);
    return withDictionaryPhrases(text, structuralLiterals(text, false), dictionary);
}

std::vector<std::string> VoiceRewriteQualityGate::withDictionaryPhrases(std::string_view text,
                                                                        std::set<std::string> literals,
                                                                        const VoicePersonalDictionary& dictionary) {
    for (const auto& term : dictionary.terms()) {
        const std::string& phrase = term.phrase();
        if (text.find(phrase) != std::string::npos && text::graphemeCount(phrase) >= 2) literals.insert(phrase);
    }
    return {literals.begin(), literals.end()};
}

bool VoiceRewriteQualityGate::hasObviousCleanupNeed(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    return hasObviousCleanupNeedOfTrimmed(trimmed, text::graphemeCount(trimmed));
}

bool VoiceRewriteQualityGate::hasObviousCleanupNeedOfTrimmed(std::string_view trimmed, std::size_t characters) {
    if (characters < minimumCleanupCheckCharacters) return false;
    static const std::array<std::unique_ptr<Regex>, 2> fillers{compiled(fillerPatterns[0]), compiled(fillerPatterns[1])};
    const RegexSubject subject(trimmed);
    for (const auto& filler : fillers) {
        if (filler && filler->matches(subject)) return true;
    }
    static const auto repeatedMarkers = compiled(repeatedMarkerPattern);
    return repeatedMarkers && repeatedMarkers->matches(subject);
}

VoiceRewriteQualityGateDecision VoiceRewriteQualityGate::evaluate(std::string_view source, std::string_view candidate,
                                                                  const VoicePersonalDictionary& dictionary,
                                                                  const Mode& mode) {
    const auto reject = [](std::string reason, std::int64_t missing = 0, std::int64_t introduced = 0) {
        return VoiceRewriteQualityGateDecision{false, std::move(reason), missing, introduced};
    };
    const std::string trimmedSource = text::trimmed(text::sanitizedUTF8(source));
    const std::string trimmedCandidate = text::trimmed(text::sanitizedUTF8(candidate));
    if (trimmedSource.empty() || trimmedCandidate.empty()) return reject("empty_text");

    if (const auto& language = mode.translationLanguage()) {
        const auto check =
            VoiceInsertedOutputTranslationPolicy::evaluate(trimmedSource, trimmedCandidate, *language, dictionary);
        if (const auto& retry = check.retryReason()) return reject("translation_" + *retry);
    }

    // The source's structural literals serve both checks: what the candidate must keep and what it may not add.
    const std::set<std::string> sourceLiterals = structuralLiterals(trimmedSource, false);
    if (!mode.translationLanguage()) {
        std::int64_t missing = 0;
        for (const std::string& literal : withDictionaryPhrases(trimmedSource, sourceLiterals, dictionary)) {
            if (trimmedCandidate.find(literal) == std::string::npos) ++missing;
        }
        if (missing > 0) return reject("missing_protected_literal", missing);
    }

    std::int64_t introduced = 0;
    for (const std::string& literal : structuralLiterals(trimmedCandidate, true)) {
        if (!sourceLiterals.contains(literal)) ++introduced;
    }
    if (introduced > 0) return reject("introduced_structured_literal", 0, introduced);

    if (mode.translationLanguage()) return {};

    const std::size_t sourceLength = text::graphemeCount(trimmedSource);
    std::optional<std::size_t> candidateLength;
    if (!text::startsWith(trimmedSource, continuousRewritePrefix) && sourceLength >= minimumSizeCheckCharacters) {
        candidateLength = text::graphemeCount(trimmedCandidate);
        const double ratio = static_cast<double>(*candidateLength) / static_cast<double>(sourceLength);
        if (ratio < minimumLengthRatio) return reject("excessive_deletion");
        if (ratio > maximumLengthRatio) return reject("excessive_expansion");
    }

    if (hasObviousCleanupNeedOfTrimmed(trimmedSource, sourceLength) &&
        (normalizedIdentity(trimmedSource) == normalizedIdentity(trimmedCandidate) ||
         hasObviousCleanupNeedOfTrimmed(trimmedCandidate,
                                        candidateLength ? *candidateLength : text::graphemeCount(trimmedCandidate)))) {
        return reject("insufficient_cleanup");
    }
    return {};
}

} // namespace kestrova

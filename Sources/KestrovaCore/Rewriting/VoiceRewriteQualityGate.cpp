#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"

#include <array>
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
};

// Tried in this order; matches of different patterns may overlap and are all kept.
constexpr std::array<LiteralPattern, 12> literalPatterns{{
    {R"(```[\s\S]*?```)", false},                                          // fenced code block
    {R"(<\/?[A-Za-z][A-Za-z0-9:_-]*(?:\s+[^<>]*)?>)", false},               // markup tag
    {R"(https?:\/\/[^\s<>]+)", false},                                      // web link
    {R"(app:\/\/[^\s<>]+)", false},                                         // in-app link
    {R"(::[A-Za-z][A-Za-z0-9_-]*\{[^\n}]*\})", false},                      // directive
    {R"((?<![A-Za-z0-9_.-])[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+(?![A-Za-z0-9_.-]))", false}, // slash-joined token
    {R"((?<![A-Za-z0-9_])(?:[A-Za-z]{2,}_[A-Za-z0-9_-]{10,}|[A-Fa-f0-9]{12,})(?![A-Za-z0-9_]))", false}, // identifier
    {R"((?<![A-Za-z0-9_])(?:~\/|\/)[A-Za-z0-9_./-]+)", false},               // file path
    {R"((?<![A-Za-z0-9_])--[A-Za-z0-9][A-Za-z0-9-]*)", false},               // command-line flag
    {R"((?<![A-Za-z0-9])(?:P\d{2,3}|\d+(?:ms|s|MB|GB|%))(?![A-Za-z0-9]))", false}, // percentile, number with unit
    {R"((?<![A-Za-z0-9])\d+(?:[.:\/-]\d+)+(?![A-Za-z0-9]))", false},         // versions, times, dates, ranges
    {R"((?<![A-Za-z0-9])\d+(?![A-Za-z0-9]))", true},                          // free-standing number
}};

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

bool isLineTerminator(char32_t scalar) {
    return scalar == U'\n' || scalar == U'\r' || scalar == U'\u0085' || scalar == U'\u2028' || scalar == U'\u2029';
}

// Byte offset of the start of the line holding `offset`: just after the last line terminator before it.
std::size_t lineStart(std::string_view text, std::size_t offset) {
    const std::u32string before = text::codePoints(text.substr(0, offset));
    std::size_t start = before.size();
    while (start > 0 && !isLineTerminator(before[start - 1])) --start;
    return text::fromCodePoints(std::u32string_view(before).substr(0, start)).size();
}

// The text after `offset`, cut to at most three UTF-16 units (a pair that does not fit whole is left out).
std::string nextUTF16Units(std::string_view text, std::size_t offset) {
    std::u32string window;
    std::size_t units = 0;
    for (char32_t scalar : text::codePoints(text.substr(offset))) {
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

std::set<std::string> VoiceRewriteQualityGate::structuralLiterals(std::string_view input,
                                                                  bool ignoringPresentationListOrdinals) {
    // Match offsets refer to the text the engine read, which has bad UTF-8 replaced.
    const std::string text = text::sanitizedUTF8(input);
    std::set<std::string> literals;
    const auto& patterns = compiledLiteralPatterns();
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        if (!patterns[index]) continue;
        for (const RegexMatch& match : patterns[index]->allMatches(text)) {
            if (literalPatterns[index].mayBeListOrdinal && ignoringPresentationListOrdinals &&
                isPresentationListOrdinal(text, match)) {
                continue;
            }
            literals.insert(match.text);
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
    std::set<std::string> literals = structuralLiterals(text, false);
    for (const auto& term : dictionary.terms()) {
        const std::string& phrase = term.phrase();
        if (text::graphemeCount(phrase) >= 2 && text.find(phrase) != std::string::npos) literals.insert(phrase);
    }
    return {literals.begin(), literals.end()};
}

bool VoiceRewriteQualityGate::hasObviousCleanupNeed(std::string_view text) {
    const std::string trimmed = text::trimmed(text);
    if (text::graphemeCount(trimmed) < minimumCleanupCheckCharacters) return false;
    static const std::array<std::unique_ptr<Regex>, 2> fillers{compiled(fillerPatterns[0]), compiled(fillerPatterns[1])};
    for (const auto& filler : fillers) {
        if (filler && filler->matches(trimmed)) return true;
    }
    static const auto repeatedMarkers = compiled(repeatedMarkerPattern);
    return repeatedMarkers && repeatedMarkers->matches(trimmed);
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
    } else {
        std::int64_t missing = 0;
        for (const std::string& literal : protectedLiterals(trimmedSource, dictionary)) {
            if (trimmedCandidate.find(literal) == std::string::npos) ++missing;
        }
        if (missing > 0) return reject("missing_protected_literal", missing);
    }

    const std::set<std::string> sourceLiterals = structuralLiterals(trimmedSource, false);
    std::int64_t introduced = 0;
    for (const std::string& literal : structuralLiterals(trimmedCandidate, true)) {
        if (!sourceLiterals.contains(literal)) ++introduced;
    }
    if (introduced > 0) return reject("introduced_structured_literal", 0, introduced);

    if (mode.translationLanguage()) return {};

    const std::size_t sourceLength = text::graphemeCount(trimmedSource);
    if (!text::startsWith(trimmedSource, continuousRewritePrefix) && sourceLength >= minimumSizeCheckCharacters) {
        const double ratio =
            static_cast<double>(text::graphemeCount(trimmedCandidate)) / static_cast<double>(sourceLength);
        if (ratio < minimumLengthRatio) return reject("excessive_deletion");
        if (ratio > maximumLengthRatio) return reject("excessive_expansion");
    }

    if (hasObviousCleanupNeed(trimmedSource) &&
        (normalizedIdentity(trimmedSource) == normalizedIdentity(trimmedCandidate) ||
         hasObviousCleanupNeed(trimmedCandidate))) {
        return reject("insufficient_cleanup");
    }
    return {};
}

} // namespace kestrova

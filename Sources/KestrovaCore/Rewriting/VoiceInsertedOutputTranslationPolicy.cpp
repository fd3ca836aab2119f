/*
 * Judges translations between English and Simplified Chinese by counting characters and lines
 * rather than by parsing language. Each public rule first repairs and trims its text, then works
 * on counts of Han characters, Latin letters, graphemes and non-blank lines. evaluate() runs as a
 * chain of early returns: content checks first, then language signals that also choose a length
 * limit, then length and line structure. No state is kept between calls.
 */
#include "KestrovaCore/Rewriting/VoiceInsertedOutputTranslationPolicy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "KestrovaCore/Rewriting/Internal/LineText.h"
#include "KestrovaCore/Rewriting/Internal/OutputLanguageText.h"
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Bad UTF-8 is read with U+FFFD in its place, as everywhere else in the text rules.
std::string normalized(std::string_view text) {
    return text::trimmed(text::normalizedLineBreaks(text::sanitizedUTF8(text)));
}

// Bytes of a multi-byte UTF-8 character are all 0x80 or above, so a phrase made only of Han
// characters answers false.
bool holdsASCIILetterOrDigit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return text::isASCIIAlphanumeric(static_cast<unsigned char>(c)); });
}

} // namespace

std::string VoiceInsertedOutputTranslationPolicy::normalizedForIdentity(std::string_view text) {
    return rewriting_internal::collapsedLowercasedWords(text);
}

std::size_t VoiceInsertedOutputTranslationPolicy::hanCharacterCount(std::string_view text) {
    return rewriting_internal::hanCharacterCount(text);
}

std::size_t VoiceInsertedOutputTranslationPolicy::latinLetterCount(std::string_view text) {
    return rewriting_internal::latinLetterCount(text);
}

// Blank lines are left out, so a translation that only changes paragraph spacing keeps its count:
// "a\n\nb" and "a\nb" both give 2.
std::size_t VoiceInsertedOutputTranslationPolicy::meaningfulLineCount(std::string_view text) {
    std::size_t count = 0;
    for (const std::string& line : text::split(text, "\n")) {
        if (!rewriting_internal::trimmedOfSpaces(line).empty()) ++count;
    }
    return count;
}

bool VoiceInsertedOutputTranslationPolicy::requiresTranslation(std::string_view source,
                                                               VoiceOutputLanguage targetLanguage) {
    const std::string text = normalized(source);
    const std::size_t han = hanCharacterCount(text);
    // One Han character is enough here, however much Latin text surrounds it. In the other
    // direction one Han character is enough to answer false.
    if (targetLanguage == VoiceOutputLanguage::english) return han > 0;
    return han == 0 && latinLetterCount(text) > 1;
}

std::optional<VoiceOutputLanguage> VoiceInsertedOutputTranslationPolicy::dominantLanguage(std::string_view text) {
    const std::string value = normalized(text);
    const std::size_t han = hanCharacterCount(value);
    const std::size_t latin = latinLetterCount(value);
    if (han == 0 && latin >= 2) return VoiceOutputLanguage::english;
    if (latin == 0 && han >= 1) return VoiceOutputLanguage::simplifiedChinese;
    // Each Han character weighs as much as three Latin letters: 4 Han with 12 Latin is Chinese, 4
    // Han with 13 Latin is English.
    if (han >= 2) return 3 * han >= latin ? VoiceOutputLanguage::simplifiedChinese : VoiceOutputLanguage::english;
    // With four or more Latin letters, exactly one Han character is left at this point. One Han
    // beside one to three Latin letters stays undecided.
    if (latin >= 4) return VoiceOutputLanguage::english;
    return std::nullopt;
}

VoiceInsertedOutputTranslationPolicy::Decision VoiceInsertedOutputTranslationPolicy::evaluate(
    std::string_view source, std::string_view candidate, VoiceOutputLanguage targetLanguage,
    const VoicePersonalDictionary& dictionary) {
    const std::string s = normalized(source);
    const std::string c = normalized(candidate);
    if (s.empty() || c.empty()) return Decision::retry("empty_translation");
    // This must come before the literal check: an unchanged copy holds every literal and would
    // pass it.
    if (normalizedForIdentity(s) == normalizedForIdentity(c)) return Decision::retry("identity_translation");

    std::set<std::string> protectedLiterals;
    // The gate gets an empty dictionary, so the caller's terms enter only through the filtered
    // loop below. The set removes duplicates from the two sources.
    for (std::string& literal : VoiceRewriteQualityGate::protectedLiterals(s, VoicePersonalDictionary())) {
        protectedLiterals.insert(std::move(literal));
    }
    for (const auto& term : dictionary.terms()) {
        const std::string& phrase = term.phrase();
        // A phrase without ASCII letters or digits, such as a purely Chinese one, is not
        // protected, because translation is expected to change it. The search is case-sensitive.
        if (!phrase.empty() && s.find(phrase) != std::string::npos && holdsASCIILetterOrDigit(phrase)) {
            protectedLiterals.insert(phrase);
        }
    }
    for (const std::string& literal : protectedLiterals) {
        if (c.find(literal) == std::string::npos) return Decision::retry("missing_protected_literal");
    }

    const std::size_t hanS = hanCharacterCount(s);
    const std::size_t hanC = hanCharacterCount(c);
    const std::size_t latinS = latinLetterCount(s);
    const std::size_t latinC = latinLetterCount(c);
    const double sourceLength = static_cast<double>(text::graphemeCount(s));

    double lengthLimit = 0;
    if (targetLanguage == VoiceOutputLanguage::english) {
        double multiplier = 3;
        // Only a source with Han characters must show that it turned into English; one without any
        // keeps the multiplier of 3.
        if (hanS > 0) {
            if (latinC < englishMinimumLatinLetters) return Decision::retry("english_signal_missing");
            // Some Han characters may remain, such as names. The share is truncated and never
            // falls below 2: 10 Han give 4.5 and so 4, while 4 Han give 1.8, then 1, and so 2.
            const auto truncatedShare = static_cast<std::size_t>(static_cast<double>(hanS) * remainingHanAllowanceFactor);
            const std::size_t allowance = truncatedShare > 1 ? truncatedShare : 2;
            if (hanC > allowance) return Decision::retry("still_source_language");
            multiplier = 6;
        }
        // The floor keeps short sources from failing on a few extra words: with a multiplier of 6,
        // 10 characters allow 96 and 20 allow 120.
        lengthLimit = std::max(multiplier * sourceLength, 96.0);
    } else if (latinS >= chineseSignalSourceLatinLetters) {
        if (hanC == 0) return Decision::retry("chinese_signal_missing");
        lengthLimit = std::max(2 * sourceLength, 64.0);
    } else {
        lengthLimit = std::max(3 * sourceLength, 96.0);
    }
    if (static_cast<double>(text::graphemeCount(c)) > lengthLimit) return Decision::retry("translation_expanded");

    const std::size_t sourceLines = meaningfulLineCount(s);
    const std::size_t candidateLines = meaningfulLineCount(c);
    const auto w = static_cast<double>(sourceLines);
    // For 4 source lines the minimum is ceil(2.4) = 3, so 2 lines are refused. Shorter sources of
    // one or two lines may be merged freely.
    if (sourceLines >= structureCheckMinimumLines && static_cast<double>(candidateLines) < std::ceil(w * 0.6)) {
        return Decision::retry("structure_collapsed");
    }
    // The fixed margin of 2 decides up to 4 source lines, the factor beyond that: 1 line allows 3,
    // 10 lines allow 15.
    if (static_cast<double>(candidateLines) > std::max(w + 2, std::ceil(w * 1.5))) {
        return Decision::retry("structure_expanded");
    }
    return Decision::accept();
}

} // namespace kestrova

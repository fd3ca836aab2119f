// The straightforward protector: one compiled case-insensitive expression per correction and per term, each run over
// the whole text in turn. The real protector must give exactly its results; tests and the benchmark compare them.
#pragma once

#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::testing {

inline std::string referenceReplace(std::string_view pattern, std::string_view replacement, const std::string& text) {
    if (text::graphemeCount(pattern) < 2) return text;
    bool letterOrDigit = false;
    for (char32_t scalar : text::codePoints(pattern)) {
        if (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) {
            letterOrDigit = true;
        }
    }
    const std::string escaped = Regex::escapedPattern(pattern);
    const std::string expression =
        letterOrDigit ? "(?i)(?<![A-Za-z0-9_])" + escaped + "(?![A-Za-z0-9_])" : "(?i)" + escaped;
    try {
        return Regex(expression).replaceAll(text, Regex::escapedReplacement(replacement));
    } catch (const RegexError&) {
        return text;
    }
}

inline std::string referenceProtect(std::string_view input, const VoicePersonalDictionary& dictionary) {
    std::string text(input);
    if (text.empty() || dictionary.isEmpty()) return text;
    for (const auto& correction : dictionary.corrections()) {
        text = referenceReplace(correction.observedText(), correction.targetTerm(), text);
    }
    for (const auto& term : dictionary.terms()) text = referenceReplace(term.phrase(), term.phrase(), text);
    return text;
}

} // namespace kestrova::testing

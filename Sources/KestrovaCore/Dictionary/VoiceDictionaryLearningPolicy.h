// The pure rules that decide whether a text may be a dictionary term, whether an edit is worth asking the judge
// about, and how the one changed stretch between inserted and edited text becomes a correction candidate.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"

namespace kestrova {

class VoiceRewriteContext;

struct VoiceDictionaryLearningPolicy {
    static bool isValidDictionaryTerm(std::string_view term);
    static bool shouldAskModel(std::string_view incorrectText, std::string_view correctedText);
    static std::optional<VoiceDictionaryCorrectionCandidate> candidate(std::string_view baselineText,
                                                                       std::string_view editedText,
                                                                       std::string_view originalASRText,
                                                                       std::string_view rewrittenText,
                                                                       const VoiceRewriteContext& context);

    // The building blocks of `candidate`, public so their worked examples can be checked on their own.
    struct Replacement {
        std::string oldText;
        std::string newText;
        std::size_t prefixCharacters = 0;
        std::size_t suffixCharacters = 0;

        bool operator==(const Replacement&) const = default;
    };
    // The one changed stretch: common start, then a common end that never splits an ASCII word.
    static std::optional<Replacement> singleReplacement(std::string_view from, std::string_view to);
    static VoiceDictionaryEditKind editKind(std::string_view incorrect, std::string_view corrected);
    // Levenshtein distance over characters (canonically equivalent characters are equal).
    static std::size_t characterEditDistance(std::string_view a, std::string_view b);
    static bool isNumericOnly(std::string_view text);
    static bool looksLikeChineseSentenceFragment(std::string_view text);
};

} // namespace kestrova

// Whether a model's text (the candidate) may replace the text it was made from (the source): it must keep the hard
// tokens of the source (numbers, versions, paths, flags, identifiers, links, markup, code, dictionary terms), add no
// structural token of its own, keep a sensible size and, for dictation that plainly needs cleaning, clean it.
// Pure functions of their inputs; any thread. Counts are in user-perceived characters of the trimmed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

struct VoiceRewriteQualityGateDecision {
    bool accepted = true;
    // None when accepted; otherwise one of "empty_text", "missing_protected_literal", "translation_<reason of the
    // translation check>", "introduced_structured_literal", "excessive_deletion", "excessive_expansion",
    // "insufficient_cleanup".
    std::optional<std::string> reason;
    // Non-zero only with "missing_protected_literal".
    std::int64_t missingLiteralCount = 0;
    // Non-zero only with "introduced_structured_literal".
    std::int64_t introducedLiteralCount = 0;

    bool operator==(const VoiceRewriteQualityGateDecision&) const = default;
};

struct VoiceRewriteQualityGate {
    // Whether the candidate is a translation into an output language or a rewrite in the source's own language.
    class Mode {
    public:
        static Mode translation(VoiceOutputLanguage language) { return Mode(language); }
        static Mode sameLanguageRewrite() { return Mode(std::nullopt); }

        // The target language of a translation; none for a same-language rewrite.
        const std::optional<VoiceOutputLanguage>& translationLanguage() const { return language_; }

        bool operator==(const Mode&) const = default;

    private:
        explicit Mode(std::optional<VoiceOutputLanguage> language) : language_(language) {}
        std::optional<VoiceOutputLanguage> language_;
    };

    // Candidates below 0.45 or above 2.2 times the source's length are rejected (the bounds pass)...
    static constexpr double minimumLengthRatio = 0.45;
    static constexpr double maximumLengthRatio = 2.2;
    // ...for sources of at least 16 characters that are not continuous-rewrite inputs.
    static constexpr std::size_t minimumSizeCheckCharacters = 16;
    // The text-insertion side's continuous-rewrite inputs begin with this and skip the size check.
    static constexpr std::string_view continuousRewritePrefix = "连续改写输入：";
    // Shorter texts never need obvious cleanup.
    static constexpr std::size_t minimumCleanupCheckCharacters = 40;

    static VoiceRewriteQualityGateDecision evaluate(std::string_view source, std::string_view candidate,
                                                    const VoicePersonalDictionary& dictionary, const Mode& mode);
    // The structural literals of the text plus the dictionary phrases of two or more characters it contains
    // (case-sensitive), without duplicates, in ascending order.
    static std::vector<std::string> protectedLiterals(std::string_view text, const VoicePersonalDictionary& dictionary);
    // A text of at least 40 characters holding a filler sound (呃, 嗯, 啊, 额) or two adjacent discourse markers.
    static bool hasObviousCleanupNeed(std::string_view text);

private:
    // Matches of the twelve literal patterns in `text`, which must be valid UTF-8 (`evaluate` validates its inputs
    // once; match offsets refer to that text). With `ignoringPresentationListOrdinals`, a number that starts its
    // line and is followed by a list mark (".", ")", "、", "．" then a non-digit) is left out.
    static std::set<std::string> structuralLiterals(std::string_view text, bool ignoringPresentationListOrdinals);
    // `literals` plus the dictionary phrases of two or more characters that `text` contains, in ascending order.
    static std::vector<std::string> withDictionaryPhrases(std::string_view text, std::set<std::string> literals,
                                                          const VoicePersonalDictionary& dictionary);
    static bool hasObviousCleanupNeedOfTrimmed(std::string_view trimmed, std::size_t characters);
    static std::string normalizedIdentity(std::string_view text);
};

} // namespace kestrova

// The user's personal dictionary: terms the recogniser and the rewriting must spell exactly, and corrections from
// what they tend to write to the term meant. Built through its constructor it holds at most 3000 valid terms and
// 5000 valid corrections that point at one of its terms. An immutable value, safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryCorrection.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"

namespace kestrova {

class VoiceRewriteContext;

class VoicePersonalDictionary {
public:
    static constexpr std::size_t maximumTermCount = 3000;
    static constexpr std::size_t maximumCorrectionCount = 5000;
    static constexpr std::size_t maximumHotwordCount = 128;

    VoicePersonalDictionary() = default;
    // Keeps the valid terms (the first 3000), then the valid corrections whose target is one of them ignoring case
    // (the first 5000), in the given order. Changes no entry; duplicates stay.
    VoicePersonalDictionary(std::vector<VoicePersonalDictionaryTerm> terms,
                            std::vector<VoicePersonalDictionaryCorrection> corrections);

    const std::vector<VoicePersonalDictionaryTerm>& terms() const { return terms_; }
    const std::vector<VoicePersonalDictionaryCorrection>& corrections() const { return corrections_; }
    bool isEmpty() const { return terms_.empty() && corrections_.empty(); }

    // The recogniser's hotword parameter: up to 128 "phrase|weight" fragments joined by ",", highest dynamic weight
    // for the context's hotword key first; none (never an empty text) when no term is valid.
    std::optional<std::string> hotwordList() const;
    std::optional<std::string> hotwordList(const VoiceRewriteContext& context) const;

    // {"terms", "corrections"} with the records' own forms; reading takes the lists as they stand (no filtering)
    // and throws nlohmann::json exceptions on a missing key or wrong type.
    nlohmann::json toJSON() const;
    static VoicePersonalDictionary fromJSON(const nlohmann::json& json);

    bool operator==(const VoicePersonalDictionary&) const = default;

private:
    std::optional<std::string> hotwordListForKey(const std::optional<std::string>& contextKey) const;

    std::vector<VoicePersonalDictionaryTerm> terms_;
    std::vector<VoicePersonalDictionaryCorrection> corrections_;
};

} // namespace kestrova

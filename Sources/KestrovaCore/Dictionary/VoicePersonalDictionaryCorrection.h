// One correction of the personal dictionary: a text the recogniser or the model tends to write, mapped to the term
// it stands for. A normalised, immutable value.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"

namespace kestrova {

class VoicePersonalDictionaryCorrection {
public:
    static constexpr std::size_t maximumObservedCharacters = 64;

    // Trims the texts and the note, clamps the confidence to 0...1 (NaN becomes 0) and normalises context weights.
    VoicePersonalDictionaryCorrection(std::string observedText, std::string targetTerm,
                                      std::optional<std::string> note = std::nullopt, double confidence = 0.5,
                                      VoiceDictionaryContextWeights contextWeights = {});

    const std::string& observedText() const { return observedText_; }
    const std::string& targetTerm() const { return targetTerm_; }
    const std::optional<std::string>& note() const { return note_; }
    double confidence() const { return confidence_; }
    const VoiceDictionaryContextWeights& contextWeights() const { return contextWeights_; }

    // Both texts present and different ignoring case, the observed text at most 64 characters without "|" or line
    // breaks, and the target a valid term.
    bool isValid() const;

    // {"observedText", "targetTerm", "note" (absent without a note), "confidence", "contextWeights"}: also the form
    // of the dictionary file. Reading requires every key but "note", takes values as they stand, and throws
    // nlohmann::json exceptions on a missing key or wrong type.
    nlohmann::json toJSON() const;
    static VoicePersonalDictionaryCorrection fromJSON(const nlohmann::json& json);

    bool operator==(const VoicePersonalDictionaryCorrection&) const = default;

private:
    VoicePersonalDictionaryCorrection() = default;

    std::string observedText_;
    std::string targetTerm_;
    std::optional<std::string> note_;
    double confidence_ = 0;
    VoiceDictionaryContextWeights contextWeights_;
};

} // namespace kestrova

// One term of the personal dictionary: the canonical spelling the recogniser and the rewriting must keep, its
// weight for the recogniser and how strongly it belongs to each context. A normalised, immutable value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrova {

using VoiceDictionaryContextWeights = std::map<std::string, std::int64_t>;

class VoicePersonalDictionaryTerm {
public:
    static constexpr std::int64_t minimumWeight = 1;
    static constexpr std::int64_t maximumWeight = 11;
    static constexpr std::int64_t maximumContextWeight = 1000;

    // Trims the phrase and the note (an empty note stays an empty note), clamps the weight to 1...11, and
    // normalises aliases and context weights. Rejects nothing.
    VoicePersonalDictionaryTerm(std::string phrase, std::int64_t weight, std::optional<std::string> note = std::nullopt,
                                std::vector<std::string> aliases = {},
                                VoiceDictionaryContextWeights contextWeights = {});

    const std::string& phrase() const { return phrase_; }
    std::int64_t weight() const { return weight_; }
    const std::optional<std::string>& note() const { return note_; }
    const std::vector<std::string>& aliases() const { return aliases_; }
    const VoiceDictionaryContextWeights& contextWeights() const { return contextWeights_; }

    bool isValid() const;
    // "phrase|weight" with the weight clamped to 1...11; none for an invalid phrase.
    std::optional<std::string> hotwordFragment() const;
    std::optional<std::string> hotwordFragment(std::int64_t weight) const;
    // The weight raised by the term's context weight under exactly `contextKey` (counted 1...3), at most 11.
    std::int64_t dynamicWeight(const std::optional<std::string>& contextKey) const;

    // Keys trimmed and lower-cased; empty keys and values <= 0 dropped; values lowered to 1000. When two keys
    // collide the larger value is kept.
    static VoiceDictionaryContextWeights normalizedContextWeights(const VoiceDictionaryContextWeights& weights);

    // {"phrase", "weight", "note" (absent without a note), "aliases", "contextWeights"}. Reading requires every key
    // but "note" and takes the values as they stand; throws nlohmann::json exceptions on a missing key or wrong type.
    nlohmann::json toJSON() const;
    static VoicePersonalDictionaryTerm fromJSON(const nlohmann::json& json);

    bool operator==(const VoicePersonalDictionaryTerm&) const = default;

private:
    VoicePersonalDictionaryTerm() = default;

    std::string phrase_;
    std::int64_t weight_ = minimumWeight;
    std::optional<std::string> note_;
    std::vector<std::string> aliases_;
    VoiceDictionaryContextWeights contextWeights_;
};

} // namespace kestrova

// Chooses between the cloud recogniser's text ("primary") and the local second pass's text ("secondary").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct VoiceASRReconciliationDecision {
    std::string text;    // the chosen text, trimmed
    std::string source;  // "primary" or "secondary"
    std::string reason;  // "secondary_empty", "primary_empty", "engines_agree", "active_hotword_recovered",
                         // "disagreement_kept_primary"
    friend bool operator==(const VoiceASRReconciliationDecision&, const VoiceASRReconciliationDecision&) = default;
};

struct VoiceASRReconciliationPolicy {
    // The secondary replaces a non-empty primary only when the primary was high-risk, the secondary holds more
    // of the session's active hotwords, and its length is 0.45 to 2.2 times the primary's.
    static VoiceASRReconciliationDecision reconcile(std::string_view primary, std::string_view secondary,
                                                    const std::vector<std::string>& activeHotwords,
                                                    bool primaryWasHighRisk);
};

} // namespace kestrova

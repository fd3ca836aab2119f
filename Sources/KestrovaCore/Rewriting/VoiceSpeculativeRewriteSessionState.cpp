/*
 * Records what the speculative policy later reads. Partials are trimmed on the way in, so lookups
 * need trimmed text to match. Recording a partial and recording a request are separate steps: the
 * first feeds the stability count, the second the quota and the delta baseline.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteSessionState.h"

#include <algorithm>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

void VoiceSpeculativeRewriteSessionState::reset() {
    speculativeRequestsSoFar = 0;
    lastSpeculatedPartialText.reset();
    recentPartialWindow.clear();
}

void VoiceSpeculativeRewriteSessionState::recordPartial(std::string_view partialText) {
    std::string trimmed = text::trimmed(partialText);
    if (trimmed.empty()) return;
    // Repeats stay as separate entries; that is what lets a returning partial reach a count of
    // two.
    recentPartialWindow.push_back(std::move(trimmed));
    if (recentPartialWindow.size() > maxRecentPartialWindowSize) {
        // With seven entries this drops the first, leaving the newest six.
        recentPartialWindow.erase(recentPartialWindow.begin(),
                                  recentPartialWindow.end() - static_cast<std::ptrdiff_t>(maxRecentPartialWindowSize));
    }
}

void VoiceSpeculativeRewriteSessionState::recordSpeculativeRequest(std::string_view partialText) {
    ++speculativeRequestsSoFar;
    lastSpeculatedPartialText = text::trimmed(partialText);
}

int VoiceSpeculativeRewriteSessionState::repetitionCount(std::string_view partialText) const {
    return static_cast<int>(std::count(recentPartialWindow.begin(), recentPartialWindow.end(), partialText));
}

} // namespace kestrova

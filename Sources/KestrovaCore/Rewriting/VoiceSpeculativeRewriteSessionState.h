// The per-dictation bookkeeping of speculative rewriting: how many attempts started, the partial the latest one
// was made from, and a window of the most recent partial transcripts (to tell a partial that keeps coming back).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct VoiceSpeculativeRewriteSessionState {
    static constexpr std::size_t maxRecentPartialWindowSize = 6;

    // Attempts started in this session, failed ones included.
    int speculativeRequestsSoFar = 0;
    // The trimmed partial of the most recent attempt.
    std::optional<std::string> lastSpeculatedPartialText;
    // The newest trimmed, non-empty partials, oldest first.
    std::vector<std::string> recentPartialWindow;

    // Back to the state of a new session.
    void reset();
    // Appends the trimmed partial (nothing for a blank one), keeping the newest six.
    void recordPartial(std::string_view partialText);
    // Counts an attempt made from the (trimmed) partial.
    void recordSpeculativeRequest(std::string_view partialText);
    // Window entries exactly equal to `partialText` (not trimmed here).
    int repetitionCount(std::string_view partialText) const;

    bool operator==(const VoiceSpeculativeRewriteSessionState&) const = default;
};

} // namespace kestrova

// Turns the readbacks of a field after an insertion into learning decisions: a correction candidate comes up, goes
// away again, or becomes final (with the reason). Commits at most one candidate per inserted text and is silent
// afterwards. A plain value without locks and without timers: it decides only when observe() is called.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Dictionary/VoiceLearningCommitSignal.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

class VoiceLearningObservationStateMachine {
public:
    struct Event {
        enum class Kind { candidatePending, committed, none, candidateRejected };

        Kind kind = Kind::none;
        std::optional<VoiceDictionaryCorrectionCandidate> candidate; // candidatePending and committed
        std::optional<VoiceLearningCommitSignal> signal;             // committed

        static Event candidatePending(VoiceDictionaryCorrectionCandidate candidate);
        static Event committed(VoiceDictionaryCorrectionCandidate candidate, VoiceLearningCommitSignal signal);
        static Event none() { return {}; }
        static Event candidateRejected() { return {Kind::candidateRejected, std::nullopt, std::nullopt}; }

        bool operator==(const Event&) const = default;
    };

    // Negative durations count as 0.
    VoiceLearningObservationStateMachine(std::string baselineText, std::string originalASRText,
                                         std::string rewrittenText, VoiceRewriteContext context,
                                         double stableDuration, double unavailableGraceDuration);

    // One readback taken at `at`; none when the field could not be read.
    Event observe(const std::optional<std::string>& text, WallTime at);

    const std::string& baselineText() const { return baselineText_; }
    const std::string& lastObservedText() const { return lastObservedText_; }

private:
    Event commit(VoiceLearningCommitSignal signal);
    bool looksLikeCommittedReplacement(const std::string& text, const VoiceDictionaryCorrectionCandidate& pending) const;

    std::string baselineText_;
    std::string lastObservedText_;
    std::string originalASRText_;
    std::string rewrittenText_;
    VoiceRewriteContext context_;
    double stableDuration_;
    double unavailableGraceDuration_;
    std::optional<VoiceDictionaryCorrectionCandidate> pendingCandidate_;
    std::optional<WallTime> pendingObservedAt_;
    std::optional<WallTime> unavailableStartedAt_;
    bool didCommit_ = false;
};

} // namespace kestrova

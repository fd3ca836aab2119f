// Early rewrites while the user still speaks: stable partial transcripts start at most three speculative rewrites
// per dictation, and at the end the final transcript is reconciled with the attempts that finished, so a close
// enough attempt can stand in for the final rewrite.
//
// The manager knows nothing of prompts or providers: its owner supplies the rewrite. Operations are serialised by
// one mutex that is never held while calling out (the rewrite, a cancel, a completion) or while waiting; attempt
// outcomes and reconcile answers are delivered on the main queue given at construction, whose clock also measures
// the reconcile budget. Safe to call from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

class MainQueue;

class VoiceSpeculativeRewriteManager {
public:
    // A first attempt whose rewrite is less similar than this to the newest partial stops further attempts.
    static constexpr double earlyStopSimilarityThreshold = 0.5;
    // The longest reconcile waits for unfinished attempts, all of them together.
    static constexpr double reconcileWaitBudgetSeconds = 1.5;

    // One started attempt.
    struct Handle {
        // A fresh UUID per attempt.
        std::string requestID;
        // 0, 1, 2 within a session.
        int attemptIndex = 0;
        // The trimmed partial the attempt rewrites.
        std::string partialTextAtRequest;
        WallTime startedAt;

        bool operator==(const Handle&) const = default;
    };

    struct DiagnosticsSnapshot {
        int speculativeRequestsSoFar = 0;
        int inFlightCount = 0;
        int completedCount = 0;
        bool abortedForEarlyStop = false;
        std::optional<std::string> lastSpeculatedPartialText;

        bool operator==(const DiagnosticsSnapshot&) const = default;
    };

    // What an attempt came to: the rewritten text, or the error it failed with.
    using AttemptResult = std::variant<std::string, std::exception_ptr>;
    // Reports an attempt's outcome, from any thread; only the first call counts.
    using AttemptCompletion = std::function<void(AttemptResult)>;
    // Cancels a running attempt (called when a reset drops it); may be empty.
    using CancelAttempt = std::function<void()>;
    // Starts rewriting `partialText` as attempt `attemptIndex` and returns at once with a way to cancel it. The
    // completion is called exactly once; a rewrite that throws instead counts as a failed attempt.
    using Rewrite =
        std::function<CancelAttempt(const std::string& partialText, int attemptIndex, AttemptCompletion completion)>;
    using ReconcileCompletion = std::function<void(VoiceSpeculativeRewriteReconciler::Decision)>;

    // `queue` and `clock` must outlive the manager and every attempt it starts.
    VoiceSpeculativeRewriteManager(Rewrite rewrite, MainQueue& queue, const Clock& clock = systemClock());
    ~VoiceSpeculativeRewriteManager();
    VoiceSpeculativeRewriteManager(const VoiceSpeculativeRewriteManager&) = delete;
    VoiceSpeculativeRewriteManager& operator=(const VoiceSpeculativeRewriteManager&) = delete;

    // Forgets the session: counters and window cleared, running attempts cancelled and their late outcomes
    // ignored, the early stop lifted. A reconcile still waiting stops waiting for the dropped attempts.
    void resetForNewSession();

    // Records the partial and starts an attempt when the trigger policy allows; the handle of a started attempt.
    std::optional<Handle> consumePartial(std::string_view partialText, bool isMarkedStableByASR);

    // Waits at most 1.5 s for the attempts running now, then answers on the main queue: the successful attempt
    // whose partial is most similar to the final text (adopted at 0.85 or more, otherwise discarded), or a discard
    // with similarity 0 (speculativeFailed when attempts exist but none succeeded, speculativeMissing when none ever
    // started). Changes no state and cancels nothing. The manager may be dropped meanwhile; the answer still comes.
    void reconcile(std::string finalText, ReconcileCompletion completion);

    DiagnosticsSnapshot diagnosticsSnapshot() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace kestrova

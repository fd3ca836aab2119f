/*
 * Runs speculative rewrites of partial transcripts and picks the best finished one for the final
 * transcript. consumePartial registers an attempt, starts the rewrite outside the lock and has its
 * outcome posted to the main queue, where markCompleted moves it from the in-flight map to the
 * completed one. reconcile answers at once or leaves a waiter that is finished by the last attempt
 * it waits for, by its deadline or by a reset. One mutex guards the shared state, so work that
 * calls out is collected under the lock and done after it is released.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteManager.h"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "KestrovaCore/Rewriting/VoiceSpeculativeRewritePolicy.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteSessionState.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

using Decision = VoiceSpeculativeRewriteReconciler::Decision;
using DiscardReason = VoiceSpeculativeRewriteReconciler::DiscardReason;

// Held by shared_ptr so that a waiting reconcile can outlive the manager, whereas outcomes of
// attempts hold it weakly and are dropped once it is gone.
struct VoiceSpeculativeRewriteManager::State : std::enable_shared_from_this<State> {
    struct InFlight {
        Handle handle;
        // Empty until the rewrite function has returned, so a reset in that gap finds nothing to
        // call; consumePartial then cancels the attempt itself.
        CancelAttempt cancel;
    };
    struct CompletedAttempt {
        Handle handle;
        AttemptResult result;
    };
    // One reconcile waiting for the attempts that were running when it began.
    struct Waiter {
        std::string finalText;
        ReconcileCompletion completion;
        // Request IDs and not attempt indexes, because indexes start again from 0 after a reset.
        std::set<std::string> pendingRequestIDs;
        WorkItem deadline;
        // Set under the lock by the first finish; later calls for the same waiter do nothing.
        bool finished = false;
    };
    using WaiterList = std::list<std::shared_ptr<Waiter>>;

    State(Rewrite rewriteFunction, MainQueue& mainQueue, const Clock& wallClock)
        : rewrite(std::move(rewriteFunction)), queue(mainQueue), clock(wallClock) {}

    const Rewrite rewrite;
    MainQueue& queue;
    const Clock& clock;

    mutable std::mutex mutex;
    VoiceSpeculativeRewriteSessionState sessionState;
    std::map<int, InFlight> inflight;
    // Ordered by attempt index, which settles ties of equal similarity in favour of the earlier attempt.
    std::map<int, CompletedAttempt> completed;
    // Once set, partials are still recorded but start no attempt until the next reset.
    bool abortedForEarlyStop = false;
    WaiterList waiters;

    // Called on the main queue with an attempt's outcome; stale outcomes (after a reset, or of a replaced attempt)
    // are dropped.
    void markCompleted(int attemptIndex, const Handle& handle, AttemptResult result) {
        // Filled under the lock and finished after it, because finish takes the same non-recursive
        // mutex.
        std::vector<std::shared_ptr<Waiter>> ready;
        {
            std::lock_guard lock(mutex);
            const auto found = inflight.find(attemptIndex);
            // The index alone cannot identify an attempt: after a reset, a late outcome of the old
            // attempt 0 could otherwise be taken for the new attempt 0.
            if (found == inflight.end() || found->second.handle.requestID != handle.requestID) return;
            inflight.erase(found);
            const auto* text = std::get_if<std::string>(&result);
            // Only the first attempt can trigger the early stop, and a failed one never does. The
            // rewrite is compared with the newest partial, not the one it was made from, so speech
            // that has moved on also lowers the similarity.
            if (attemptIndex == 0 && !abortedForEarlyStop && text != nullptr &&
                !sessionState.recentPartialWindow.empty()) {
                const double similarity = VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(
                    sessionState.recentPartialWindow.back(), *text);
                if (similarity < earlyStopSimilarityThreshold) abortedForEarlyStop = true;
            }
            // Must follow the check above, since text points into the result that is moved here.
            // It also comes before the waiters are finished, so that decide can see this attempt.
            completed.insert_or_assign(attemptIndex, CompletedAttempt{handle, std::move(result)});
            ready = waitersNoLongerWaitingFor({handle.requestID});
        }
        for (const auto& waiter : ready) finish(waiter);
    }

    // Under the lock.
    std::vector<std::shared_ptr<Waiter>> waitersNoLongerWaitingFor(const std::set<std::string>& requestIDs) {
        std::vector<std::shared_ptr<Waiter>> ready;
        for (const auto& waiter : waiters) {
            for (const auto& requestID : requestIDs) waiter->pendingRequestIDs.erase(requestID);
            // A waiter stays in the list until finish removes it, so it may be reported here more
            // than once; its finished flag keeps the answer single.
            if (waiter->pendingRequestIDs.empty()) ready.push_back(waiter);
        }
        return ready;
    }

    // Under the lock: the answer of a reconcile from what has finished so far.
    Decision decide(const std::string& finalText) const {
        std::optional<Decision> kept;
        for (const auto& [index, attempt] : completed) {
            const auto* text = std::get_if<std::string>(&attempt.result);
            // Failed attempts take no part in the choice; they count only towards the discard
            // reason below.
            if (text == nullptr) continue;
            Decision candidate = VoiceSpeculativeRewriteReconciler::reconcile(
                finalText, attempt.handle.partialTextAtRequest, *text,
                VoiceSpeculativeRewritePolicy::reconcileSimilarityThreshold);
            // The comparison is strict and the map ascends by index, so if attempts 0 and 1 both
            // score 0.9, attempt 0 is kept.
            if (!kept || candidate.similarity() > kept->similarity()) kept = std::move(candidate);
        }
        if (kept) return *kept;
        // Attempts still running when the budget ends count as attempted, so the reason is then
        // speculativeFailed and not speculativeMissing.
        const bool attempted = !completed.empty() || !inflight.empty();
        return Decision::discardSpeculative(attempted ? DiscardReason::speculativeFailed
                                                      : DiscardReason::speculativeMissing,
                                            0.0);
    }

    // Answers a waiting reconcile once, on the main queue.
    void finish(const std::shared_ptr<Waiter>& waiter) {
        std::optional<Decision> decision;
        {
            std::lock_guard lock(mutex);
            // The deadline, the last awaited attempt and a reset can each get here for the same
            // waiter; whichever takes the lock first gives the answer.
            if (waiter->finished) return;
            waiter->finished = true;
            waiter->deadline.cancel();
            waiters.remove(waiter);
            // Decided from the state at this moment, so an attempt that started after the
            // reconcile began can still be chosen if it has completed.
            decision = decide(waiter->finalText);
        }
        deliver(waiter->completion, std::move(*decision));
    }

    // Goes through the queue on both paths, so the completion runs without the mutex held and may
    // call the manager again. An empty completion is skipped.
    void deliver(ReconcileCompletion completion, Decision decision) {
        queue.post([completion = std::move(completion), decision = std::move(decision)] {
            if (completion) completion(decision);
        });
    }

    // Waits until the attempts running now have finished or the budget is spent, then answers.
    void waitInflightWithBudget(double seconds, std::string finalText, ReconcileCompletion completion) {
        std::optional<Decision> immediate;
        {
            std::lock_guard lock(mutex);
            // With nothing running there is nothing to wait for, and the answer comes from the
            // attempts already completed.
            if (inflight.empty() || seconds <= 0) {
                immediate = decide(finalText);
            } else {
                auto waiter = std::make_shared<Waiter>();
                waiter->finalText = std::move(finalText);
                waiter->completion = std::move(completion);
                // A snapshot of the attempts running now; later ones do not prolong the wait.
                for (const auto& [index, attempt] : inflight) waiter->pendingRequestIDs.insert(attempt.handle.requestID);
                // The pending timer keeps the state alive, as a reconcile in progress keeps its manager.
                waiter->deadline = queue.postAfter(seconds, [self = shared_from_this(), waiter] { self->finish(waiter); });
                // Listed under the same lock that covers setting the timer, so even a deadline
                // that fires at once finds the waiter in place when finish gets the mutex.
                waiters.push_back(std::move(waiter));
                // Leaving here matters: the completion has been moved into the waiter and must not
                // reach the deliver call below.
                return;
            }
        }
        deliver(std::move(completion), std::move(*immediate));
    }
};

VoiceSpeculativeRewriteManager::VoiceSpeculativeRewriteManager(Rewrite rewrite, MainQueue& queue, const Clock& clock)
    : state_(std::make_shared<State>(std::move(rewrite), queue, clock)) {}

VoiceSpeculativeRewriteManager::~VoiceSpeculativeRewriteManager() = default;

void VoiceSpeculativeRewriteManager::resetForNewSession() {
    // Cancels and waiters are gathered under the lock and run after it, because a cancel may
    // report an outcome or call back into the manager.
    std::vector<CancelAttempt> cancels;
    std::vector<std::shared_ptr<State::Waiter>> ready;
    {
        std::lock_guard lock(state_->mutex);
        state_->sessionState.reset();
        std::set<std::string> dropped;
        for (auto& [index, attempt] : state_->inflight) {
            dropped.insert(attempt.handle.requestID);
            if (attempt.cancel) cancels.push_back(std::move(attempt.cancel));
        }
        state_->inflight.clear();
        state_->completed.clear();
        state_->abortedForEarlyStop = false;
        // The IDs a waiter still awaits are all in flight, so dropping every running attempt
        // releases every waiter.
        ready = state_->waitersNoLongerWaitingFor(dropped);
    }
    for (const auto& cancel : cancels) cancel();
    // The completed attempts are gone by now, so these reconciles normally end in a discard with
    // similarity 0.
    for (const auto& waiter : ready) state_->finish(waiter);
}

std::optional<VoiceSpeculativeRewriteManager::Handle> VoiceSpeculativeRewriteManager::consumePartial(
    std::string_view partialText, bool isMarkedStableByASR) {
    std::string trimmed = text::trimmed(partialText);
    if (trimmed.empty()) return std::nullopt;

    Handle handle;
    {
        std::lock_guard lock(state_->mutex);
        auto& session = state_->sessionState;
        // Recorded before the early exits, so that the early-stop check compares with the latest
        // speech even when this partial starts nothing.
        session.recordPartial(trimmed);
        if (state_->abortedForEarlyStop) return std::nullopt;
        const int attemptIndex = session.speculativeRequestsSoFar;
        // An index already in use starts nothing, so a running or completed attempt is never
        // overwritten.
        if (state_->inflight.contains(attemptIndex) || state_->completed.contains(attemptIndex)) return std::nullopt;
        if (!VoiceSpeculativeRewritePolicy::evaluate(trimmed, isMarkedStableByASR, session).isTrigger()) {
            return std::nullopt;
        }
        handle = Handle{crypto::makeUUID(), attemptIndex, trimmed, state_->clock.now()};
        // Registered before the rewrite starts, because its outcome may reach the main queue
        // before the rewrite call returns, and markCompleted drops outcomes without an entry.
        state_->inflight.emplace(attemptIndex, State::InFlight{handle, {}});
        session.recordSpeculativeRequest(trimmed);
    }

    // The outcome hops to the main queue; a manager dropped meanwhile drops it.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    AttemptCompletion completion = [weak = std::weak_ptr<State>(state_), queue = &state_->queue, handle,
                                    reported](AttemptResult result) {
        // The flag is shared by all copies of the completion, so one outcome at most is posted,
        // whichever thread reports it.
        if (reported->exchange(true)) return;
        queue->post([weak, handle, result = std::move(result)]() mutable {
            if (const auto state = weak.lock()) state->markCompleted(handle.attemptIndex, handle, std::move(result));
        });
    };
    CancelAttempt cancel;
    try {
        cancel = state_->rewrite(handle.partialTextAtRequest, handle.attemptIndex, completion);
    } catch (...) {
        // A throw becomes an ordinary failed attempt. If the rewrite had already reported before
        // throwing, the flag ignores this second report.
        completion(std::current_exception());
    }

    CancelAttempt cancelNow;
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->inflight.find(handle.attemptIndex);
        // The lock was released during the rewrite call, so the entry is looked up again. A
        // running attempt stores its cancel function; one that has already completed simply lets
        // it go.
        if (found != state_->inflight.end() && found->second.handle.requestID == handle.requestID) {
            found->second.cancel = std::move(cancel);
        } else if (!state_->completed.contains(handle.attemptIndex) ||
                   state_->completed.at(handle.attemptIndex).handle.requestID != handle.requestID) {
            // Reset while the rewrite was starting: nobody wants this attempt any more.
            cancelNow = std::move(cancel);
        }
    }
    if (cancelNow) cancelNow();
    // The handle is returned even if the rewrite threw, since the attempt was started and counted.
    return handle;
}

void VoiceSpeculativeRewriteManager::reconcile(std::string finalText, ReconcileCompletion completion) {
    state_->waitInflightWithBudget(reconcileWaitBudgetSeconds, std::move(finalText), std::move(completion));
}

VoiceSpeculativeRewriteManager::DiagnosticsSnapshot VoiceSpeculativeRewriteManager::diagnosticsSnapshot() const {
    // One lock covers every field, so an attempt moving between the maps is never counted twice or
    // missed.
    std::lock_guard lock(state_->mutex);
    return {state_->sessionState.speculativeRequestsSoFar, static_cast<int>(state_->inflight.size()),
            static_cast<int>(state_->completed.size()), state_->abortedForEarlyStop,
            state_->sessionState.lastSpeculatedPartialText};
}

} // namespace kestrova

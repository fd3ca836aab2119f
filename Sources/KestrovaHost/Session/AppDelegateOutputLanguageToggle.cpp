// The Shift output-language toggle: during a dictation it flips that session's language; after an insertion it
// swaps the inserted text in the field for the other language (waits for the field to be ready, checks the field,
// gets the translation, writes, reads back); while text is on its way or a swap runs, the tap is queued. One swap
// runs at a time as the session's rewrite task.
#include "KestrovaHost/Session/AppDelegate.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"
#include "KestrovaCore/Rewriting/VoiceAIRequestFailurePolicy.h"
#include "KestrovaHost/Rewriting/Internal/RewriteCallSupport.h"
#include "KestrovaHost/Session/Internal/LanguageSwapSupport.h"
#include "KestrovaHost/Session/Internal/PreferenceWrite.h"
#include "KestrovaHost/Session/VoiceShellPreferences.h"

namespace kestrova {

namespace {

using SwapPolicy = VoiceInsertedOutputLanguageSwapPolicy;
using Validation = PostInsertionLanguageSwapValidationResult;
using Scope = PostInsertionLanguageSwapWriteScope;
using swap::languageName;

constexpr double retryStatusDelay = 12.0;
constexpr double failureStatusDelay = 2.4;
constexpr double writeFailureStatusDelay = 1.4;
constexpr double writeSuppressionSeconds = 0.3;

// Drops the three marks of a swap in one step and leaves displayedLanguage, displayedText and
// canonicalOutputs as they are. With nothing pending or in flight, the next tap starts again from
// the language on display.
void clearSwapMarks(PostInsertionLanguageSwapState& candidate) {
    candidate.inFlightTargetLanguage.reset();
    candidate.pendingTargetLanguage.reset();
    candidate.pendingToggleRequestedAt.reset();
}

} // namespace

// The recogniser has to be running, and then the order of the tests matters: a quick command is
// refused first, a screen reply is accepted next, and the capture mode and selection are looked at
// for the remaining sessions.
bool AppDelegate::isEligibleForSessionOutputLanguageToggle() const {
    // A recogniser not built yet has never run.
    if (!transcriptionService_ || transcriptionService_->state() != RealtimeTranscriptionState::running) return false;
    if (state_.isQuickShortcutCommandSession) return false;
    // Returning here lets a screen reply toggle its language even when a capture mode or a
    // selected text is set, which the last test would refuse.
    if (state_.isScreenReplyInstructionSession) return true;
    const auto& selected = state_.selectedTextContextForCurrentSession;
    // A missing selection and a selection with empty text count the same: neither stands in the
    // way of the toggle.
    return !state_.contextCaptureInteractionModeForCurrentSession && (!selected || selected->text.empty());
}

// Changes the session's own language and leaves selectedOutputLanguage alone, so the flip is not
// carried into the user's general choice. Without a session language yet, the first tap flips the
// selected one; a second tap flips it back, but the session value then stays set.
void AppDelegate::handleOutputLanguageToggleDuringVoiceInput() {
    const VoiceOutputLanguage current = state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage);
    const VoiceOutputLanguage next = toggled(current);
    state_.outputLanguageForCurrentSession = next;
    captionPanel().setSessionOutputLanguage(next);
    analytics().logShortcutRoute("output_language_toggled_during_voice_input", {.routeAction = languageName(next)});
    statusMenu().captureOutputLanguageChanged(current, next, "shift");
}

// Wider than the text-on-its-way test in handlePostInsertionOutputLanguageToggleIfPossible: here
// any recogniser state but idle counts, so a running dictation is busy too. A swap in progress is
// covered by its rewriteTask and isRewritingCurrentSession.
bool AppDelegate::isBusyForOutputLanguageToggle() {
    return transcriptionService()->state() != RealtimeTranscriptionState::idle || state_.isRewritingCurrentSession ||
           state_.rewriteTask.has_value() || state_.beginSessionTask.has_value();
}

void AppDelegate::handOverOutputLanguageToggle(WallTime requestedAt) {
    std::weak_ptr<int> alive = lifetime_;
    // The coroutine takes its values as parameters because parameters are kept in the coroutine's
    // frame. Captures would live in the lambda object, which is gone once this method returns,
    // possibly before the coroutine is finished.
    auto handOver = [](AppDelegate* delegate, std::weak_ptr<int> delegateAlive, WallTime tapAt) -> Task<void> {
        if (delegateAlive.expired()) co_return;
        delegate->handlePostInsertionOutputLanguageToggleIfPossible(tapAt);
    };
    spawnTask(platform_.context, handOver(this, alive, requestedAt));
}

// A tap ends in one of four ways: skipped, expired together with the candidate, queued, or started
// as a swap. There are two queues: state_ holds a tap made before a candidate exists, and the
// candidate holds one made while a swap or other work is running.
void AppDelegate::handlePostInsertionOutputLanguageToggleIfPossible(WallTime requestedAt) {
    if (!state_.postInsertionLanguageSwapState) {
        // Text on its way: the recogniser is finishing or the final text is being produced ("running" alone is not).
        const bool textOnItsWay = transcriptionService()->state() == RealtimeTranscriptionState::finishing ||
                                  state_.isRewritingCurrentSession || state_.rewriteTask.has_value() ||
                                  state_.beginSessionTask.has_value();
        if (!textOnItsWay) {
            analytics().logShortcutRoute("output_language_toggle_skipped", {.routeAction = "no_post_insert_candidate"});
            return;
        }
        // A tap already queued is the base for the next one, so taps alternate. If the session
        // language is A, the first tap queues B and the second queues A; the target remains set as
        // an explicit request even though it equals the start.
        const VoiceOutputLanguage base = state_.pendingOutputLanguageToggleTarget.value_or(
            state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage));
        state_.pendingOutputLanguageToggleTarget = toggled(base);
        state_.pendingOutputLanguageToggleRequestedAt = requestedAt;
        analytics().logShortcutRoute("output_language_toggle_queued",
                                     {.routeAction = languageName(*state_.pendingOutputLanguageToggleTarget)});
        return;
    }

    PostInsertionLanguageSwapState& candidate = *state_.postInsertionLanguageSwapState;
    // The window is measured up to the time of the tap, not the time of this call, so a tap that
    // waited in a queue is not judged late because of the wait.
    if (!SwapPolicy::isWithinToggleWindow(candidate.lastInteractionAt, requestedAt, swap::toggleWindowSeconds)) {
        analytics().logShortcutRoute("output_language_toggle_skipped", {.routeAction = "expired"});
        clearPostInsertionLanguageSwapCandidate();
        return;
    }
    if (isBusyForOutputLanguageToggle()) {
        // Only the pending mark is written here; the running swap is left alone. It looks at the
        // mark once its translation has arrived, and again after a successful write.
        const VoiceOutputLanguage next = SwapPolicy::nextTargetLanguage(
            candidate.displayedLanguage, candidate.inFlightTargetLanguage, candidate.pendingTargetLanguage);
        candidate.pendingTargetLanguage = next;
        candidate.pendingToggleRequestedAt = requestedAt;
        // A queued tap keeps the window open.
        candidate.lastInteractionAt = requestedAt;
        analytics().logShortcutRoute("output_language_toggle_queued", {.routeAction = languageName(next)});
        return;
    }

    // A tap queued on the candidate comes first, then one queued before the candidate existed,
    // then the present tap. Time and target follow the same precedence.
    const WallTime effectiveRequestedAt = candidate.pendingToggleRequestedAt.value_or(
        state_.pendingOutputLanguageToggleRequestedAt.value_or(requestedAt));
    const VoiceOutputLanguage requestedTarget = candidate.pendingTargetLanguage.value_or(
        state_.pendingOutputLanguageToggleTarget.value_or(toggled(candidate.displayedLanguage)));
    // Both queues are emptied once their values have been taken. Left in place, the old target
    // would also decide the next tap.
    state_.pendingOutputLanguageToggleTarget.reset();
    state_.pendingOutputLanguageToggleRequestedAt.reset();
    // Built before the marks below are changed, so it takes the candidate as it stands now. The
    // selected language goes along because a successful swap overwrites it and still has to report
    // the earlier value.
    PostInsertionLanguageSwapRequest request{candidate, effectiveRequestedAt, candidate.requestID, requestedTarget,
                                             state_.selectedOutputLanguage};
    candidate.pendingTargetLanguage.reset();
    candidate.pendingToggleRequestedAt.reset();
    // The marks are set before the task is spawned, so a tap that arrives before its first step
    // already finds the application busy and is queued.
    candidate.inFlightTargetLanguage = request.requestedTarget;
    candidate.lastInteractionAt = request.requestedAt;
    state_.isRewritingCurrentSession = true;
    // A known text swaps at once; only a translation still to come shows the loading state.
    if (!request.candidate.canonicalOutputs.contains(request.requestedTarget)) {
        captionPanel().showLoading(interfaceText(VoiceInterfaceStringKey::statusAiRefining), std::nullopt);
    }
    refreshMenuState();
    analytics().logShortcutRoute("output_language_toggled_after_insertion_requested",
                                 {.routeAction = languageName(request.requestedTarget)});
    // The task must be able to recognise its own handle, but the handle exists only after
    // spawnTask has returned. The shared slot is passed in empty and filled afterwards; while it
    // is empty, the ownership tests answer false.
    auto ownHandle = std::make_shared<std::optional<TaskHandle>>();
    TaskHandle handle =
        spawnTask(platform_.context, runPostInsertionLanguageSwap(lifetime_, std::move(request), ownHandle));
    *ownHandle = handle;
    state_.rewriteTask = handle;
}

// Wraps the steps so that their early returns need no cleanup of their own: a cancelled step can
// simply stop, and the busy marks are taken back here. The parameters are held by value because
// the caller has returned long before the swap ends.
Task<void> AppDelegate::runPostInsertionLanguageSwap(std::weak_ptr<int> alive, PostInsertionLanguageSwapRequest request,
                                                     std::shared_ptr<std::optional<TaskHandle>> ownHandle) {
    if (alive.expired()) co_return;
    try {
        co_await postInsertionLanguageSwapSteps(alive, std::move(request), ownHandle);
    } catch (...) {
        // A cancelled sleep or read ends the swap like any other ending below.
    }
    // The steps may have ended because the delegate is gone, so its lifetime is tested again
    // before any member is touched.
    if (alive.expired()) co_return;
    // Every ending leaves the application idle, but only while the stored handle is this task's: a newer task
    // (the queued tap's swap, a new dictation) keeps its own marks.
    if (*ownHandle && state_.rewriteTask && *state_.rewriteTask == **ownHandle) {
        state_.isRewritingCurrentSession = false;
        state_.rewriteTask.reset();
        refreshMenuState();
    }
}

// Waits for the first insertion to settle, checks the field, obtains the text, checks the field
// again, writes and judges the read-back. After a wait the delegate's lifetime is tested before
// its members are used, and the live candidate is looked up by requestID instead of keeping a
// pointer, since either may have changed meanwhile.
Task<void> AppDelegate::postInsertionLanguageSwapSteps(std::weak_ptr<int> alive,
                                                       PostInsertionLanguageSwapRequest request,
                                                       std::shared_ptr<std::optional<TaskHandle>> ownHandle) {
    // The candidate as the request holds it, used for checks and for the text to show again.
    // Changes go to the live candidate instead.
    const PostInsertionLanguageSwapState& copy = request.candidate;
    const std::string requestID = request.requestID;
    const auto isOwnHandle = [this, &ownHandle] {
        return *ownHandle && state_.rewriteTask && *state_.rewriteTask == **ownHandle;
    };
    // The busy marks go only while they are this task's.
    const auto clearBusyMarks = [this, &isOwnHandle] {
        // A newer task may have replaced the handle while this one was waiting; clearing the marks
        // then would make that task look finished and let a second one start beside it.
        if (!isOwnHandle()) return;
        state_.isRewritingCurrentSession = false;
        state_.rewriteTask.reset();
    };
    const auto release = [this, &clearBusyMarks] {
        clearBusyMarks();
        refreshMenuState();
    };

    if (alive.expired()) co_return;
    const WallTime startedAt = platform_.clock.now();
    // Sleeps only for what is left of the settling time: if the field is ready 0.4 seconds after
    // startedAt, the wait is 0.4, and if that moment has passed there is none.
    if (copy.initialWriteReadyAt > startedAt) {
        const double wait = std::chrono::duration<double>(copy.initialWriteReadyAt - startedAt).count();
        try {
            co_await platform_.sleeper.sleep(wait);
        } catch (...) {
            // An interrupted sleep goes on, unless this task itself was cancelled (checked below).
        }
    }
    if (alive.expired()) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;

    const Validation first = co_await validatedPostInsertionLanguageSwapTarget(copy, request.requestedAt);
    if (alive.expired()) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    // Nothing has been written yet, so the caption goes back to the text that was on display. With
    // the candidate gone, the refusal is only logged and the caption is left to whatever came
    // after.
    if (const auto* refused = std::get_if<Validation::Rejected>(&first.value)) {
        if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
            clearSwapMarks(*live);
            // The toggle window starts again at the refusal, so the time spent waiting and
            // checking is not taken from the user's next tap.
            live->lastInteractionAt = platform_.clock.now();
            release();
            captionPanel().showInsertedText(copy.displayedText);
        }
        logLanguageSwapDiagnostic("post_insert_language_swap_skipped", refused->reason, copy.targetApplication);
        co_return;
    }
    const auto& allowed = std::get<Validation::Allowed>(first.value);
    const std::optional<RunningApplication> application = allowed.application;
    // What the field holds decides the target, not what was requested.
    const VoiceOutputLanguage target =
        allowed.matchedLanguage ? toggled(*allowed.matchedLanguage) : request.requestedTarget;
    // The in-flight mark is corrected to the real target, because a tap queued from now on is
    // worked out from it.
    if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
        live->inFlightTargetLanguage = target;
    }
    logLanguageSwapDiagnostic("post_insert_language_swap_validated", allowed.reason, application);

    std::string swapped;
    std::exception_ptr failure;
    try {
        swapped = co_await resolvedPostInsertionLanguageSwapText(requestID, target);
    } catch (...) {
        // The exception is kept and handled below, since C++ does not allow co_await inside a
        // catch block and the cancellation check needs one.
        failure = std::current_exception();
    }
    if (alive.expired() || rewriting::isCancellation(failure)) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    if (failure) {
        const VoiceAIRequestFailurePresentation presentation = VoiceAIRequestFailurePolicy::presentation(failure);
        if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
            // Displayed text and language stay as they were. If A is displayed and the translation
            // to B failed, the next tap or the retry asks for B again.
            clearSwapMarks(*live);
            // The window restarts at the failure, so the retry and a new tap work for another five seconds.
            live->lastInteractionAt = platform_.clock.now();
            release();
            const std::string message = interfaceText(presentation.messageKey);
            if (presentation.isRetryable) {
                // The callback can fire long after this coroutine has ended, so it holds its own
                // weak lifetime and reads the clock when pressed, which makes the retry count as a
                // fresh tap.
                std::weak_ptr<int> retryAlive = lifetime_;
                captionPanel().showRetryStatus(message, interfaceText(VoiceInterfaceStringKey::statusRetry),
                                               retryStatusDelay, [this, retryAlive] {
                                                   if (retryAlive.expired()) return;
                                                   handOverOutputLanguageToggle(platform_.clock.now());
                                               });
            } else {
                captionPanel().showStatus(message, true, failureStatusDelay, std::nullopt);
            }
        }
        logLanguageSwapDiagnostic("post_insert_language_swap_failed",
                                  "generation_failed,code=" + presentation.diagnosticCode, copy.targetApplication);
        co_return;
    }

    // Getting the translation can take a while, and the field may have been edited or left in that
    // time. The write scope is therefore taken from this second check and not from the first.
    const Validation second = co_await validatedPostInsertionLanguageSwapTarget(copy, request.requestedAt);
    if (alive.expired()) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;
    if (const auto* refused = std::get_if<Validation::Rejected>(&second.value)) {
        if (PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID)) {
            clearSwapMarks(*live);
            release();
        }
        captionPanel().showInsertedText(copy.displayedText);
        logLanguageSwapDiagnostic("post_insert_language_swap_skipped", "writeback_" + refused->reason, application);
        co_return;
    }
    const Scope scope = std::get<Validation::Allowed>(second.value).writeScope;

    PostInsertionLanguageSwapState* live = livePostInsertionLanguageSwapCandidate(requestID);
    // Without a live candidate nothing is written: the session it belonged to has been replaced or
    // cleared.
    if (!live) {
        clearBusyMarks();
        co_return;
    }
    // Stored before the write, so the translation is kept even if the user taps back or the write
    // fails. A later tap for this language then finds it and shows no loading state.
    live->canonicalOutputs[target] = swapped;
    if (live->pendingTargetLanguage) {
        if (*live->pendingTargetLanguage == live->displayedLanguage) {
            // The user tapped back while this swap ran: the field keeps its text, the translation stays known.
            clearSwapMarks(*live);
            live->lastInteractionAt = platform_.clock.now();
            // Copied out of the candidate first, so the calls after release() do not depend on the
            // pointer still being valid.
            const std::string displayedText = live->displayedText;
            const VoiceOutputLanguage displayed = live->displayedLanguage;
            release();
            captionPanel().showInsertedText(displayedText);
            analytics().logShortcutRoute("output_language_toggle_inflight_cancelled",
                                         {.routeAction = languageName(displayed)});
            co_return;
        }
        // The queued tap asks for what this swap is about to write, so it is already served. Left
        // pending, it would start another swap after the success.
        if (*live->pendingTargetLanguage == target) {
            live->pendingTargetLanguage.reset();
            live->pendingToggleRequestedAt.reset();
        }
    }

    // Has to come before the write, so that the suppression is already in force when the field
    // changes.
    suppressDraftMutationInvalidation(writeSuppressionSeconds);
    // The last point at which a cancellation leaves the field untouched.
    if (co_await isCurrentTaskCancelled()) co_return;
    const PostInsertionLanguageSwapWrite write = co_await writePostInsertionLanguageSwap(swapped, scope, application);
    // An empty verification means the write was cancelled or ended without a verdict. No message
    // is shown, and runPostInsertionLanguageSwap takes back the busy marks.
    if (alive.expired() || !write.verification) co_return;
    if (co_await isCurrentTaskCancelled()) co_return;

    std::string readbackReason;
    bool succeeded = false;
    switch (*write.verification) {
    case FocusedDraftWriteVerification::matched:
        readbackReason = "readback_matched";
        succeeded = true;
        break;
    // The field could not be read back, so the write is judged by circumstances: the draft
    // generation must be the one in the request, the focused target must be stable, and a
    // whole-draft write also needs allowsTrustedDraftFallback. A stable segment write passes; a
    // stable whole-draft write without that permission does not.
    case FocusedDraftWriteVerification::unavailable: {
        bool stable = copy.mutationGeneration == state_.draftMutationGeneration;
        if (stable) {
            Task<FocusedTargetFacts> checking = focusedTargetFacts(application, false);
            const FocusedTargetFacts now = co_await std::move(checking);
            if (alive.expired()) co_return;
            // The generation is compared a second time because it can move on while the focus
            // facts are being read.
            stable = copy.mutationGeneration == state_.draftMutationGeneration &&
                     isPostInsertionFocusedTargetStable(application, now);
        }
        const bool untrustedWholeDraft =
            std::holds_alternative<Scope::WholeDraft>(scope.value) && !copy.allowsTrustedDraftFallback;
        succeeded = stable && !untrustedWholeDraft;
        readbackReason = succeeded ? "readback_unavailable_trusted" : "readback_unavailable_rejected";
        break;
    }
    case FocusedDraftWriteVerification::mismatched: readbackReason = "readback_mismatched"; break;
    }

    if (!succeeded) {
        // The candidate keeps its text and language, so the next tap asks for the same language again.
        if (PostInsertionLanguageSwapState* stillLive = livePostInsertionLanguageSwapCandidate(requestID)) {
            clearSwapMarks(*stillLive);
            release();
        }
        captionPanel().showStatus(interfaceText(VoiceInterfaceStringKey::statusInputFailed), true,
                                  writeFailureStatusDelay, std::nullopt);
        logLanguageSwapDiagnostic("post_insert_language_swap_failed", readbackReason, application);
        co_return;
    }

    // Looked up again because the earlier pointer is older than the write and the read-back. If
    // the candidate has gone, the field has changed but there is nothing left to update.
    live = livePostInsertionLanguageSwapCandidate(requestID);
    if (!live) {
        clearBusyMarks();
        co_return;
    }
    const WallTime now = platform_.clock.now();
    live->canonicalOutputs[target] = swapped;
    // Language and text on display change only after an accepted write, so the candidate goes on
    // describing what the field holds.
    live->displayedLanguage = target;
    live->displayedText = swapped;
    live->lastInteractionAt = now;
    live->lastSuccessfulToggleAt = now;
    // clearSwapMarks would be wrong here: a tap queued during the write is still in
    // pendingTargetLanguage and is started at the end.
    live->inFlightTargetLanguage.reset();
    // A segment write keeps the projection it was made with; after the other scopes an older
    // projection no longer describes the field and is dropped.
    if (const auto* segment = std::get_if<Scope::ProjectedSegment>(&scope.value)) {
        live->textProjection = segment->projection;
    } else {
        live->textProjection.reset();
    }
    const std::size_t knownCount = live->canonicalOutputs.size();
    const std::string sourceGeneration = live->sourceGeneration;

    // Takes the full text that was written, including the user's text around a segment, and not
    // just the swapped part.
    rememberTrustedFocusedDraft(write.writtenText, application);
    // The swapped language becomes the user's output language for later dictations.
    state_.selectedOutputLanguage = target;
    session::writePreference(*platform_.console, "the output language",
                             [&] { VoiceShellPreferences::saveOutputLanguage(target, *platform_.defaults); });
    statusMenu().captureOutputLanguageChanged(request.languageBeforeSwap, target, "shift_post_insert");
    // Must come before the queued tap is handled below. With the marks still set, that tap would
    // find the application busy and be queued again instead of started.
    clearBusyMarks();
    captionPanel().showInsertedText(swapped);
    refreshMenuState();
    analytics().logShortcutRoute("output_language_toggled_after_insertion_succeeded",
                                 {.routeAction = languageName(target)});
    logLanguageSwapDiagnostic("post_insert_language_swap_succeeded",
                              readbackReason + ",source_generation=" + sourceGeneration + ",language=" +
                                  languageName(target) + ",canonical_count=" + std::to_string(knownCount),
                              application);

    // A tap that came in during this swap and still asks for something runs now.
    if (const PostInsertionLanguageSwapState* queued = livePostInsertionLanguageSwapCandidate(requestID);
        queued && queued->pendingTargetLanguage) {
        // This call may store a new task handle. The wrapper then sees that the handle is no
        // longer its own and leaves the new swap's marks in place.
        handlePostInsertionOutputLanguageToggleIfPossible(queued->pendingToggleRequestedAt.value_or(now));
    }
}

// Turns the inserter's completion callback into something a coroutine can await. An empty
// verification means there is no verdict; mismatched also stands for a write that could not be
// started.
Task<AppDelegate::PostInsertionLanguageSwapWrite> AppDelegate::writePostInsertionLanguageSwap(
    std::string swappedText, PostInsertionLanguageSwapWriteScope scope, std::optional<RunningApplication> application) {
    using Verification = FocusedDraftWriteVerification;
    std::string written = swappedText;
    FocusedTextInserter::TextEnds ends = FocusedTextInserter::TextEnds::trimmed;
    // With the prefix "Dear Ann, ", the suffix "\n" and the swapped text "hello", the field
    // receives "Dear Ann, hello\n".
    if (const auto* segment = std::get_if<Scope::ProjectedSegment>(&scope.value)) {
        // If the projection no longer fits the field's current text, nothing is written and the
        // caller reports a failed input.
        if (!segment->projection.projectedText(segment->currentFullText)) {
            co_return PostInsertionLanguageSwapWrite{Verification::mismatched, {}};
        }
        // Only the segment changes: the user's own text around it, spaces and line breaks included, stays.
        written = segment->projection.prefix + swappedText + segment->projection.suffix;
        // Trimming would eat spaces or line breaks at the outer ends of the user's own text, so a
        // segment write keeps them.
        ends = FocusedTextInserter::TextEnds::kept;
    }

    auto executor = co_await boost::asio::this_coro::executor;
    // The timer serves as a signal: its expiry is as far away as possible, and cancelling it wakes
    // the coroutine waiting below.
    auto wakeUp = std::make_shared<boost::asio::steady_timer>(executor);
    wakeUp->expires_at(boost::asio::steady_timer::time_point::max());
    // The outer optional says whether the callback has run, the inner one what it answered. The
    // two differ, because the callback may answer with nothing.
    auto outcome = std::make_shared<std::optional<std::optional<Verification>>>();
    // The callback can outlive this coroutine. Through the weak pointer a late answer finds no
    // timer and wakes nobody, while the shared outcome is still there to be written to.
    std::weak_ptr<boost::asio::steady_timer> weakWakeUp = wakeUp;
    FocusedTextInserter::VerificationCompletion completion = [outcome, weakWakeUp](std::optional<Verification> answer) {
        *outcome = answer;
        if (auto timer = weakWakeUp.lock()) timer->cancel();
    };
    PendingInsertionOperation operation;
    try {
        // A recent insertion is replaced through its own call; whole drafts and segments both
        // replace the focused draft and differ in how the ends are treated.
        if (std::holds_alternative<Scope::RecentInsertion>(scope.value)) {
            operation = textInserter().replaceRecentInsertionAndVerify(written, application, completion);
        } else {
            operation = textInserter().replaceFocusedDraftAndVerify(written, application, completion, ends);
        }
    } catch (...) {
        // A cancellation is passed on without a verdict so the caller stays silent; any other
        // exception counts as a failed write and is shown to the user.
        if (rewriting::isCancellation(std::current_exception())) co_return PostInsertionLanguageSwapWrite{std::nullopt, {}};
        co_return PostInsertionLanguageSwapWrite{Verification::mismatched, {}};
    }
    // The callback may have run before the inserter returned. Its cancel then found no one
    // waiting, and a wait begun now would have nothing to end it.
    if (!outcome->has_value()) {
        boost::system::error_code ignored;
        // Cancelling the timer completes the wait with an error code. redirect_error puts it into
        // a variable, so the normal wake-up does not arrive as an exception.
        co_await wakeUp->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    if (!outcome->has_value()) {
        // This task was cancelled while the write waited to read back.
        operation.cancel();
        co_return PostInsertionLanguageSwapWrite{std::nullopt, written};
    }
    // Only the outer optional is certain to hold a value here; the inner one may be empty and is
    // passed on as it is.
    co_return PostInsertionLanguageSwapWrite{**outcome, written};
}

} // namespace kestrova

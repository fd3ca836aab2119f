// The last step of a dictation: close the session, write the finished text into the focused field in the chosen
// mode, and record the outcome (the trusted draft, the insertion log with its delayed read-back, the Shift swap
// candidate, the learning observation and quality sample, the milestone and the overlay).
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/system/system_error.hpp>

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"
#include "KestrovaCore/Insertion/Internal/FieldText.h"
#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/DictationTimeline.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

namespace {

using Mode = VoiceContinuousRewriteInsertionMode;

constexpr double caretInsertionSuppressionSeconds = 0.22;
constexpr double replacementSuppressionSeconds = 0.3;
// Counted from when the write is decided, not from the call to insertRewrittenText. It is longer
// than both suppression lengths, so the read starts after the window opened by its own insertion
// has run out, unless another write extended it.
constexpr double readbackDelaySeconds = 0.35;
constexpr double insertionFailedStatusSeconds = 1.4;
constexpr std::size_t errorPreviewLimit = 360;

// An unknown method stays absent instead of becoming an empty name, so a log line can tell "not
// known" from a real value.
std::optional<std::string> methodName(std::optional<FocusedTextAccessMethod> method) {
    if (!method) return std::nullopt;
    return std::string(rawValue(*method));
}

// The fields every line of this flow shares; each event then sets its own.
ContinuousRewriteDiagnosticEvent insertionEvent(std::string name, WallTime now,
                                                const std::optional<RunningApplication>& application,
                                                const std::string& finishedText, const std::string& originalASRText,
                                                Mode mode, std::optional<FocusedTextAccessMethod> draftReadMethod,
                                                std::optional<FocusedTextAccessMethod> actualInsertionMethod) {
    ContinuousRewriteDiagnosticEvent event;
    event.timestamp = ContinuousRewriteDiagnosticEvent::timestampText(now);
    event.event = std::move(name);
    if (application) {
        event.appName = application->localizedName;
        event.bundleIdentifier = application->bundleIdentifier;
    }
    // This flow reports 0 here even when a draft was read. The transcript count on the next line
    // is in graphemes, not bytes: a single emoji of four UTF-8 bytes adds 1.
    event.focusedDraftCharacters = 0;
    event.newTranscriptCharacters = static_cast<std::int64_t>(text::graphemeCount(originalASRText));
    event.insertionMode = std::string(rawValue(mode));
    event.draftReadMethod = methodName(draftReadMethod);
    event.actualInsertionMethod = methodName(actualInsertionMethod);
    event.insertedText = ContinuousRewriteDiagnosticEvent::textStats(finishedText);
    // The default for every event of the flow; the read-back event alone overrides it, once it
    // knows whether the field could be read.
    event.readbackAvailable = false;
    return event;
}

// Whole milliseconds from `start` to `now`, truncated, never below 0.
std::optional<int> millisecondsSince(std::optional<WallTime> start, WallTime now) {
    // A missing start gives no latency rather than 0, which would look like an instant result in a
    // sample.
    if (!start) return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start).count();
    // The clamp works on 64 bits before the value is narrowed to int. A start 250 ms later than
    // now gives 0 instead of -250, and 3,000,000,000 ms gives 2,147,483,647 instead of wrapping to
    // a negative number.
    return static_cast<int>(std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<int>::max()));
}

// Runs `write` once the current main-thread work is done, unless the delegate is gone by then.
Task<void> runWhileAlive(std::weak_ptr<int> alive, std::function<void()> write) {
    // Both parameters are taken by value so that the coroutine frame owns them; references would
    // dangle once the spawning statement ends. The closures passed in hold a plain pointer to the
    // delegate, which is why the check has to come right before the call.
    if (!alive.expired()) write();
    co_return;
}

} // namespace

// Works in three stages without suspending: it copies what it needs out of the session and resets
// the session, hands the text to the inserter, then records the outcome. A write can fail in two
// places. An exception thrown by the inserter's call ends the method in the failure branch, while
// a paste that turns out not to have landed reports through onOutcome, possibly after all the
// bookkeeping for a successful insertion has run.
void AppDelegate::insertRewrittenText(const std::string& finishedText, const std::string& transcript,
                                      const std::optional<PostInsertionLanguageSwapSeed>& givenSeed,
                                      const VoiceRewriteContext& givenContext,
                                      const std::optional<RunningApplication>& target, Mode insertionMode,
                                      bool logContinuousRewriteDiagnostics, bool observeDictionaryLearning,
                                      bool preservePostInsertionLanguageSwapState) {
    // Comes before any state is touched: a cancelled session writes nothing and this method leaves
    // its fields as they are.
    if (state_.isCurrentSessionCancelled) return;
    // Callers may pass the session's own fields, which closing the session below resets.
    const std::string text = finishedText;
    const std::string originalASRText = transcript;
    const std::optional<PostInsertionLanguageSwapSeed> seed = givenSeed;
    // If the caller passed the value inside rewriteContextForCurrentSession, the reset below would
    // destroy the object givenContext refers to. The code after this point, and the closures that
    // outlive the call, must use the copies and not the parameters.
    const VoiceRewriteContext rewriteContext = givenContext;
    const std::optional<RunningApplication> application = target;

    // The context's own ID wins and the session state's ID is the fallback. Both may be missing;
    // the insertion then still goes ahead, but no quality sample is stored.
    const std::optional<std::string> sessionID =
        rewriteContext.sessionID() ? rewriteContext.sessionID() : state_.qualitySessionIDForCurrentSession;
    const std::optional<WallTime> sessionStartedAt = state_.qualitySessionStartedAtForCurrentSession;
    const std::optional<WallTime> rewriteStartedAt = state_.qualityRewriteStartedAtForCurrentSession;
    // The language fixed when the session began wins over the current selection, so switching
    // languages while speaking does not mislabel the sample.
    const VoiceOutputLanguage outputLanguage =
        state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage);
    const std::optional<int> asrLatencyMs = state_.qualityASRLatencyMsForCurrentSession;

    // Set before the write and not undone if the write fails; clearCurrentSessionContext removes
    // it when the next session starts.
    state_.insertedTextPreview = text;

    // The session is over from here on, whatever the write does.
    state_.isRewritingCurrentSession = false;
    state_.isQuickShortcutCommandSession = false;
    // The caller runs inside this task; it is let go, not cancelled.
    state_.rewriteTask.reset();
    state_.rewriteContextForCurrentSession.reset();
    state_.focusedDraftForCurrentSession.reset();
    state_.fieldReadingForCurrentSession.reset();
    // Has to be read before the reset on the next line; the diagnostic events below report how the
    // draft had been read.
    const std::optional<FocusedTextAccessMethod> draftReadMethod = state_.focusedDraftReadMethodForCurrentSession;
    state_.focusedDraftReadMethodForCurrentSession.reset();
    state_.focusedDraftIsTrustedForCurrentSession = false;
    state_.focusedDraftMutationGenerationForCurrentSession.reset();
    state_.forgetContextQuestion();
    state_.forgetHeldContextQuestion();
    if (state_.contextCaptureTask) state_.contextCaptureTask->cancel();
    state_.contextCaptureTask.reset();
    (void)ocrRegionDragController_.stop();
    // Kept for the failure event, since the session's flag is cleared on the next line.
    const bool hadEditableSelection = state_.hasEditableSelectionForCurrentSession;
    state_.hasEditableSelectionForCurrentSession = false;
    // These two resets come before the write, so that whatever offerInsertionRetry sets up after a
    // failure is not wiped again by this method.
    state_.latestRecoverableASRText.reset();
    state_.pendingFailedTranscriptionRetry.reset();

    // Our own keystrokes must not count as the user editing the field.
    suppressDraftMutationInvalidation(insertionMode == Mode::insertAtCursor ? caretInsertionSuppressionSeconds
                                                                            : replacementSuppressionSeconds);

    // Having a value is what marks a failure, not the message: an exception with an empty what()
    // still takes the failure branch.
    std::optional<std::string> failure;
    // The clipboard could not be borrowed (unreadable, or it refused our text): the user's clipboard was left as it
    // was, and the text stays available to Retry.
    bool clipboardUnavailable = false;
    // The callbacks and tasks below hold a plain pointer to the delegate and may run after it is
    // destroyed. Each of them has to test this handle before touching a member.
    const std::weak_ptr<int> alive = lifetime_;
    // A paste is known to have landed only later (the clipboard is read off the main thread first, and the target
    // fetches the text in its own time): one that did not is a failure, and the text stays reachable.
    const std::optional<WallTime> voiceSessionStartedAt = state_.activeVoiceSessionStartedAt;
    // Everything is captured by value because the inserter may call this after the method has
    // returned.
    auto onOutcome = [this, alive, text, originalASRText, rewriteContext, application, insertionMode, draftReadMethod,
                      logContinuousRewriteDiagnostics,
                      voiceSessionStartedAt](FocusedTextInserter::WriteOutcome outcome) {
        if (alive.expired() || outcome != FocusedTextInserter::WriteOutcome::notLanded) return;
        // The start time serves as the session's identity. If the paste belonged to the session
        // started at 10:00:05 and another began at 10:00:09 before the outcome came, the two
        // differ and the newer session's overlay is left alone. Two absent times count as the same
        // session.
        const bool sameSession = state_.activeVoiceSessionStartedAt == voiceSessionStartedAt;
        insertionDidNotLand(text, originalASRText, rewriteContext, application, insertionMode, draftReadMethod,
                            logContinuousRewriteDiagnostics, sameSession);
    };
    DictationTimeline::shared().mark("write_started");
    try {
        // Only a thrown exception sets `failure`, so a mode without a case here would write
        // nothing and still go on to the bookkeeping for a successful insertion. A new mode needs
        // a case that also passes onOutcome on.
        switch (insertionMode) {
        case Mode::insertAtCursor:
            textInserter_->insert(text, application, onOutcome);
            break;
        case Mode::replaceFocusedDraft:
            textInserter_->replaceFocusedDraft(text, application, onOutcome);
            break;
        case Mode::replaceRecentInsertion:
            textInserter_->replaceRecentInsertion(text, application, onOutcome);
            break;
        }
    } catch (const FocusedTextInsertionError& error) {
        failure = error.what();
        // Of the errors thrown here, only this kind leads to the Retry offer below; the others
        // show the failed status.
        clipboardUnavailable = error.kind() == FocusedTextInsertionError::Kind::pasteboardWriteFailed;
    } catch (const std::exception& error) {
        failure = error.what();
    }

    // The return at the end of this branch skips the trusted draft, the swap candidate, the
    // learning observation and the sample, all of which describe text that is supposed to be in
    // the field.
    if (failure) {
        recordQualitySessionMilestone("insertion_failed", {}, true);
        if (logContinuousRewriteDiagnostics) {
            spawnTask(platform_.context,
                      runWhileAlive(alive, [this, text, originalASRText, application, insertionMode, draftReadMethod,
                                            hadEditableSelection, failure] {
                          // The time and the insertion method are read when the task runs,
                          // slightly after the failure; the remaining values were fixed when the
                          // closure was made.
                          ContinuousRewriteDiagnosticEvent event = insertionEvent(
                              "insertion_failed", platform_.clock.now(), application, text, originalASRText,
                              insertionMode, draftReadMethod, textInserter_->latestInsertionMethod());
                          event.hasEditableSelection = hadEditableSelection;
                          event.newTranscriptPreview = originalASRText;
                          // Read once, so that the rule and the error text follow the same answer
                          // even if the setting changes. The rule is applied after the preview has
                          // been set and therefore covers it; the error text is added afterwards
                          // and needs its own test of the flag.
                          const bool plaintext = isPlaintextDiagnosticsEnabled();
                          event.applyPlaintextRule(plaintext);
                          if (plaintext) {
                              // Line breaks are normalised before the cut, so the limit applies to
                              // the normalised message.
                              event.errorDescription =
                                  text::truncated(insertion::lineNormalized(*failure), errorPreviewLimit, "...");
                          }
                          continuousRewriteDiagnostics().log(std::move(event));
                      }));
        }
        // The order of the operands matters. For an ordinary failure the first is true, so the
        // status is shown and no retry is offered. For a clipboard failure offerInsertionRetry is
        // called, and the status appears only if it returns false.
        if (!clipboardUnavailable || !offerInsertionRetry(originalASRText, rewriteContext, application)) {
            captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusInputFailed,
                                                                  interfaceLanguage()),
                                      true, insertionFailedStatusSeconds, std::nullopt);
        }
        refreshMenuState();
        return;
    }

    // Reached when the inserter's call returned without throwing, which does not yet prove that
    // the text arrived. What follows treats the write as done; a paste that fails later is handled
    // by insertionDidNotLand.
    DictationTimeline::shared().mark("write_scheduled");
    rememberTrustedFocusedDraft(text, application);
    DictationTimeline::shared().mark("trusted_draft_recorded");
    if (logContinuousRewriteDiagnostics) {
        // How the field is written is known once the write's accessibility calls answered (on the real desktop, on
        // the accessibility queue: a value write, or the terminal check of a paste); the read-back is timed from it.
        textInserter_->whenLatestWriteDecided([this, alive, text, originalASRText, application, insertionMode,
                                               draftReadMethod] {
            // Needed although runWhileAlive tests again: spawning the task already reads platform_
            // through the delegate. The second test covers a delegate destroyed between spawning
            // and running.
            if (alive.expired()) return;
            spawnTask(platform_.context,
                      runWhileAlive(alive, [this, text, originalASRText, application, insertionMode, draftReadMethod,
                                            typed = textInserter_->latestInsertionWasTyped()] {
                          // Keys typed into a terminal went out; nothing can read them back to say they arrived.
                          ContinuousRewriteDiagnosticEvent event = insertionEvent(
                              typed ? "sent, unverified" : "inserted", platform_.clock.now(), application, text,
                              originalASRText, insertionMode, draftReadMethod, textInserter_->latestInsertionMethod());
                          event.newTranscriptPreview = originalASRText;
                          event.applyPlaintextRule(isPlaintextDiagnosticsEnabled());
                          continuousRewriteDiagnostics().log(std::move(event));
                      }));
            // The insertion method is taken now and passed as a value, so another write during the
            // read-back delay cannot change what this insertion's read-back line reports.
            schedulePostInsertionReadbackDiagnostic(text, originalASRText, application, insertionMode, draftReadMethod,
                                                    textInserter_->latestInsertionMethod());
        });
    }

    // Three cases. With a seed, this text becomes the new swap candidate, and a language toggle
    // that was waiting is consumed only after the candidate has been handed over. Without a seed,
    // the old swap state is dropped because it describes an earlier insertion. Without a seed but
    // with the preserve flag, everything stays as it was.
    if (seed) {
        rememberPostInsertionLanguageSwapCandidate(text, *seed, rewriteContext, application, insertionMode);
        consumePendingOutputLanguageToggleIfNeeded();
    } else if (!preservePostInsertionLanguageSwapState) {
        // Cancelled before the handle is dropped, because a reset alone only lets go of a task, as
        // with rewriteTask above. The pending toggle's target and request time are cleared
        // together below, so neither is left without the other.
        if (state_.postInsertionLanguageSwapPrefetch) state_.postInsertionLanguageSwapPrefetch->task.cancel();
        state_.postInsertionLanguageSwapPrefetch.reset();
        state_.postInsertionLanguageSwapState.reset();
        state_.pendingOutputLanguageToggleTarget.reset();
        state_.pendingOutputLanguageToggleRequestedAt.reset();
    }

    // The sample needs a caret insertion, the sampling setting and a non-empty session ID. The
    // learning monitor needs none of these and is told about replacements too.
    if (observeDictionaryLearning) {
        // A replacement rewrites text the user already had; only a fresh insertion is a sample of this dictation.
        if (insertionMode == Mode::insertAtCursor &&
            VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling,
                                                   *platform_.defaults, platform_.environment) &&
            sessionID && !sessionID->empty()) {
            recordLocalQualitySample(*sessionID, sessionStartedAt, rewriteStartedAt, asrLatencyMs, originalASRText,
                                     text, outputLanguage, rewriteContext);
        }
        dictionaryLearningMonitor().observePossibleEdit(text, originalASRText, text, rewriteContext, application);
    }

    DictationTimeline::shared().mark("learning_observed");
    recordQualitySessionMilestone("inserted", {{"inserted_characters", std::to_string(text::graphemeCount(text))}},
                                  true);
    // Shown before a paste is confirmed. If it later proves not to have landed and no new session
    // has begun, insertionDidNotLand puts the retry or the failed status in its place.
    captionPanel().showInsertedText(text);
    refreshMenuState();
    DictationTimeline::shared().mark("insertion_recorded");
}

// The late counterpart of the failure branch in insertRewrittenText, reached only through
// onOutcome. There is no exception to quote, so the error text is fixed. The event is logged
// before the session check because the failure is worth recording even when a newer dictation has
// taken over the overlay.
void AppDelegate::insertionDidNotLand(const std::string& text, const std::string& originalASRText,
                                      const VoiceRewriteContext& rewriteContext,
                                      const std::optional<RunningApplication>& application, Mode insertionMode,
                                      std::optional<FocusedTextAccessMethod> draftReadMethod,
                                      bool logContinuousRewriteDiagnostics, bool sameSession) {
    if (logContinuousRewriteDiagnostics) {
        ContinuousRewriteDiagnosticEvent event =
            insertionEvent("insertion_failed", platform_.clock.now(), application, text, originalASRText, insertionMode,
                           draftReadMethod, textInserter_->latestInsertionMethod());
        event.newTranscriptPreview = originalASRText;
        const bool plaintext = isPlaintextDiagnosticsEnabled();
        event.applyPlaintextRule(plaintext);
        if (plaintext) event.errorDescription = "the target never took the pasted text";
        continuousRewriteDiagnostics().log(std::move(event));
    }
    // A dictation started since owns the overlay and the retry now.
    if (!sameSession) return;
    // Unlike the failure branch in insertRewrittenText, this path offers Retry for every paste
    // that did not land, and falls back to the status only when no offer could be made.
    if (!offerInsertionRetry(originalASRText, rewriteContext, application)) {
        captionPanel().showStatus(VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusInputFailed,
                                                              interfaceLanguage()),
                                  true, insertionFailedStatusSeconds, std::nullopt);
    }
    refreshMenuState();
}

// Builds the record on the calling thread from values the caller copied before closing the
// session, then leaves the storing to a task, so the insertion does not wait for it. The quality
// summary is refreshed only if the upsert returns true.
void AppDelegate::recordLocalQualitySample(const std::string& sessionID, std::optional<WallTime> startedAt,
                                           std::optional<WallTime> rewriteStartedAt, std::optional<int> asrLatencyMs,
                                           const std::string& originalASRText, const std::string& rewrittenText,
                                           VoiceOutputLanguage outputLanguage, const VoiceRewriteContext& context) {
    const WallTime now = platform_.clock.now();
    VoiceQualitySampleRecord record;
    record.id = sessionID;
    // Without a known start, creation and update times are equal and the total latency stays
    // absent. With a start at 10:00:00.000, a rewrite begun at 10:00:04.200 and now at
    // 10:00:05.050, the rewrite latency is 850 ms and the total 5050 ms.
    record.createdAt = startedAt.value_or(now);
    record.updatedAt = now;
    record.applicationBundle = context.sourceApplicationBundleIdentifier();
    record.browserDomain = context.browserDomain();
    record.workflowID = VoiceAppWorkflowPolicy::resolvedWorkflow(context).identifier;
    record.outputLanguage = std::string(rawValue(outputLanguage));
    record.asrText = originalASRText;
    record.rewrittenText = rewrittenText;
    record.asrLatencyMs = asrLatencyMs;
    record.rewriteLatencyMs = millisecondsSince(rewriteStartedAt, now);
    record.totalLatencyMs = millisecondsSince(startedAt, now);
    record.editObservationStatus = VoiceQualitySampleEditStatus::pending;

    // The upsert reads the samples' key from the secret store, which may wait for a keyring prompt: it runs on the
    // sample store's queue, never on the main thread.
    auto store = [](AppDelegate* self, std::weak_ptr<int> alive, std::shared_ptr<VoiceQualitySampleStore> samples,
                    VoiceQualitySampleRecord sample) -> Task<void> {
        if (alive.expired()) co_return;
        try {
            // Runs on the store's queue, so it captures the store, the record and a time read
            // beforehand, but not the delegate, which may be destroyed meanwhile. The shared
            // pointer keeps the store alive until the work is done.
            std::function<bool()> upsert = [samples, sample, now = self->platform_.clock.now()] {
                return samples->upsert(sample, now);
            };
            std::shared_ptr<SerialQueue> queue = samples->queue();
            Task<bool> upserting = performOn<bool>(std::move(queue), std::move(upsert));
            // The lifetime test must stand to the right of the wait: operands are evaluated left
            // to right, so it sees the state after the suspension. Swapped, it would test before
            // the wait and then use a delegate that may have gone.
            if (co_await std::move(upserting) && !alive.expired()) self->refreshQualitySampleSummary();
        } catch (const std::exception& error) {
            // An exception thrown by the upsert on the queue surfaces at the co_await above and is
            // reported from here, provided the delegate still exists.
            if (!alive.expired()) self->reportQualityInfrastructureError("quality_sample_upsert", error);
        }
    };
    // The lambda object dies when this method returns, while the coroutine goes on. It therefore
    // captures nothing and takes everything as parameters, which the coroutine frame keeps; a
    // capture would be read from a destroyed object.
    spawnTask(platform_.context, store(this, lifetime_, qualitySampleStore_, std::move(record)));
}

// Replaces the record that the next dictation start consults through isFocusedDraftTrusted and
// accumulatedSessionDraft. Text that is empty after normalisation changes nothing, so an earlier
// record stays in force. The stored text is the normalised form, and accumulatedSessionDraft
// returns it in that form.
void AppDelegate::rememberTrustedFocusedDraft(const std::string& text,
                                              const std::optional<RunningApplication>& application) {
    std::string normalized = insertion::lineNormalized(text);
    if (normalized.empty()) return;
    TrustedFocusedDraftRecord record;
    // Without an application both identifiers stay absent, which trustedDraftRecordMatches accepts
    // when it too is asked about no application.
    if (application) {
        record.bundleIdentifier = application->bundleIdentifier;
        record.processIdentifier = application->processIdentifier;
    }
    record.text = std::move(normalized);
    record.recordedAt = platform_.clock.now();
    // Ties the record to the field's present state. A record made at generation 7 stops matching
    // as soon as the counter reaches 8, however recent it is.
    record.mutationGeneration = state_.draftMutationGeneration;
    // Numbers the records so that a late answer can be matched to its own. If record 5 is made
    // while the facts for record 4 are being read, the answer carries 4, differs from the counter
    // and is dropped. Number and record are both in place before the read is requested, so even an
    // immediate answer would find them.
    const std::uint64_t recorded = ++trustedDraftRecordsMade_;
    state_.latestTrustedFocusedDraftRecord = std::move(record);
    // The window title and element signature are read off the main thread and join the record when they come,
    // unless a newer record (or none) has taken its place; until then the record compares without them, as with a
    // title or signature that cannot be read.
    const std::weak_ptr<int> alive = lifetime_;
    textInserter_->readTrustedDraftFacts(
        application, [this, alive, recorded](std::optional<std::string> title, std::optional<std::string> signature) {
            // The number alone is not enough: clearAccumulatedSessionDraft removes the record
            // without raising the counter, so the record's presence has to be tested separately
            // before it is dereferenced.
            if (alive.expired() || recorded != trustedDraftRecordsMade_ || !state_.latestTrustedFocusedDraftRecord) {
                return;
            }
            state_.latestTrustedFocusedDraftRecord->focusedWindowTitle = std::move(title);
            state_.latestTrustedFocusedDraftRecord->focusedElementSignature = std::move(signature);
        });
}

// Makes the same identity comparisons as accumulatedSessionDraft but sets no age limit and never
// clears the record. With a recorded title "Notes", a window now titled "Mail" is not stable,
// while a title that cannot be read now leaves the answer to the other checks.
bool AppDelegate::isPostInsertionFocusedTargetStable(const std::optional<RunningApplication>& application,
                                                     const FocusedTargetFacts& now) const {
    const std::optional<TrustedFocusedDraftRecord>& record = state_.latestTrustedFocusedDraftRecord;
    if (!record || !trustedDraftRecordMatches(*record, application)) return false;
    // What cannot be read now does not count against the target.
    if (record->focusedElementSignature && now.focusedElementSignature &&
        *now.focusedElementSignature != *record->focusedElementSignature) {
        return false;
    }
    if (record->focusedWindowTitle && now.focusedWindowTitle && *now.focusedWindowTitle != *record->focusedWindowTitle) {
        return false;
    }
    return true;
}

// A different normalisation from the lineNormalized form kept in the trusted record, so a result
// of this method should be compared only with another of its own.
std::string AppDelegate::normalizedDraftForInsertionComparison(std::string_view text) {
    return insertion::collapsingWhitespace(text);
}

void AppDelegate::schedulePostInsertionReadbackDiagnostic(std::string insertedText, std::string originalASRText,
                                                          std::optional<RunningApplication> application,
                                                          Mode insertionMode,
                                                          std::optional<FocusedTextAccessMethod> draftReadMethod,
                                                          std::optional<FocusedTextAccessMethod> actualInsertionMethod) {
    // Waits, reads the field, brings the swap state up to date where that is possible, then logs.
    // As it outlives this method, it takes all its data as parameters and captures nothing.
    auto readback = [](AppDelegate* self, std::weak_ptr<int> alive, std::string inserted, std::string transcript,
                       std::optional<RunningApplication> target, Mode mode,
                       std::optional<FocusedTextAccessMethod> readMethod,
                       std::optional<FocusedTextAccessMethod> writeMethod) -> Task<void> {
        if (alive.expired()) co_return;
        TaskSleeper& sleeper = self->platform_.sleeper;
        try {
            co_await sleeper.sleep(readbackDelaySeconds);
        } catch (const boost::system::system_error&) {
            // A cancelled sleep arrives as this exception and ends the task without a log line, so
            // an insertion overtaken by a newer one during the delay leaves no read-back.
            co_return;
        }
        if (alive.expired()) co_return;
        // Covers a cancellation that came too late to interrupt the sleep. The lifetime test
        // before it is still needed, since the lines below use the delegate.
        if (co_await isCurrentTaskCancelled()) co_return;
        VoiceSessionState& state = self->state_;
        DictationTimeline::shared().mark("readback_start");
        Task<std::optional<FocusedDraftSnapshot>> reading = self->freshFocusedDraft(target);
        const std::optional<FocusedDraftSnapshot> snapshot = co_await std::move(reading);
        DictationTimeline::shared().mark("readback_end");
        if (alive.expired()) co_return;

        if (snapshot && mode != Mode::replaceFocusedDraft && state.postInsertionLanguageSwapState) {
            PostInsertionLanguageSwapState& swap = *state.postInsertionLanguageSwapState;
            // Both sides must have an application or both must lack one. The first comparison
            // guards the dereference in the second, and the process identifier alone decides
            // whether it is the same application.
            const bool sameTarget = swap.targetApplication.has_value() == target.has_value() &&
                                    (!target || swap.targetApplication->processIdentifier == target->processIdentifier);
            // An equal generation means no change to the draft has been counted since the swap
            // state was made, so the text just read can be used to place the insertion in the
            // field.
            if (swap.mutationGeneration == state.draftMutationGeneration && sameTarget) {
                // The field holds the text as written, that is trimmed.
                if (auto projection = VoiceInsertedTextProjection::make(snapshot->text, text::trimmed(inserted))) {
                    // If no projection can be made from the field's text, the swap state keeps the
                    // one it had and the trusted record is not renewed.
                    swap.textProjection = std::move(*projection);
                    // The record now holds the whole field, not just the insertion, and its
                    // lifetime starts again. If "See you." was inserted after "Hello.", the field
                    // reads "Hello. See you."; isFocusedDraftTrusted requires the field to begin
                    // with the recorded text, which the whole text satisfies and "See you." alone
                    // would not.
                    self->rememberTrustedFocusedDraft(snapshot->text, target);
                }
            }
        }

        ContinuousRewriteDiagnosticEvent event =
            insertionEvent("post_insert_readback", self->platform_.clock.now(), target, inserted, transcript, mode,
                           readMethod, writeMethod);
        // The event is logged even if nothing could be read; the method, statistics and match
        // fields are then left unset, so an unreadable field is not reported as a mismatch.
        event.readbackAvailable = snapshot.has_value();
        if (snapshot) {
            event.readbackMethod = std::string(rawValue(snapshot->method));
            event.readback = ContinuousRewriteDiagnosticEvent::textStats(snapshot->text);
            event.readbackMatchesInsertedText = ContinuousRewriteDiagnosticEvent::readbackMatches(inserted, snapshot->text);
        }
        event.applyPlaintextRule(self->isPlaintextDiagnosticsEnabled());
        self->continuousRewriteDiagnostics().log(std::move(event));
    };
    // Only the latest insertion is read back: an older read would find the newer text.
    if (state_.postInsertionReadbackTask) state_.postInsertionReadbackTask->cancel();
    // Storing the handle is what lets the next insertion cancel this read-back.
    state_.postInsertionReadbackTask =
        spawnTask(platform_.context, readback(this, lifetime_, std::move(insertedText), std::move(originalASRText),
                                              std::move(application), insertionMode, draftReadMethod,
                                              actualInsertionMethod));
}

// Asked again for each event instead of being kept in a member, so callers that need one
// consistent answer for several fields hold the result in a local.
bool AppDelegate::isPlaintextDiagnosticsEnabled() const {
    return VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                  *platform_.defaults, platform_.environment);
}

} // namespace kestrova

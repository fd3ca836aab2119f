// The end of a recognition session and what can go wrong in one: the stop request, transport failures with their
// Reconnect action, recognition failures with their Retry action, the one completion metric per session, and the
// permission prompt's teardown of a running session.
#include <chrono>
#include <cstdio>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaHost/Analytics/KestrovaCrashReporter.h"
#include "KestrovaHost/Analytics/KestrovaCrashSanitizer.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/DictationTimeline.h"
#include "KestrovaHost/Session/Internal/CancelAndClear.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticsLogger.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"

namespace kestrova {

namespace {

// Stops are ignored while less than this many seconds have passed since a context question began.
// A stop at 0.30 s is dropped, while one at 0.70 s ends the question.
constexpr double contextQuestionEarlyFinishSeconds = 0.65;
// Seconds handed to the caption panel. The two offers go with an action the user can press, the
// other three with plain status texts.
constexpr double reconnectOfferSeconds = 15;
constexpr double transportErrorSeconds = 2.4;
constexpr double retryOfferSeconds = 10;
constexpr double transcriptionErrorSeconds = 1.8;
constexpr double noSpeechSeconds = 0.9;

using session::cancelAndClear;

// Fractional seconds, negative when `to` lies before `from`.
double secondsBetween(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }

// A captured context whose text is empty counts as no selection, so callers need not tell the two
// cases apart.
bool hasSelectedText(const VoiceSessionState& state) {
    return state.selectedTextContextForCurrentSession && !state.selectedTextContextForCurrentSession->text.empty();
}

} // namespace

// Writes the event to the route log every time, but sends `feature.completed` only when the event
// maps to a feature name. Without a capture mode the session is logged as `voice_input`. The error
// message goes to the route log call alone and is not among the analytics event's properties.
void AppDelegate::recordSessionRoute(const std::string& event, const std::string& errorMessage) {
    const std::string mode = state_.contextCaptureInteractionModeForCurrentSession
                                 ? std::string(rawValue(*state_.contextCaptureInteractionModeForCurrentSession))
                                 : std::string("voice_input");
    analytics_->logShortcutRoute(event, {.interactionMode = mode, .errorMessage = errorMessage});
    if (const std::optional<std::string> feature =
            VoiceSessionAnalytics::analyticsFeatureName(event, std::nullopt, std::nullopt)) {
        analytics_->captureAnalyticsEvent(
            "feature.completed", {{"feature", *feature}, {"trigger_kind", "unknown"}, {"route_action", "unknown"}});
    }
}

// Stop.

void AppDelegate::stopTranscription() {
    // Marked before the early-release check, so a stop that is then ignored leaves a mark as well.
    DictationTimeline::shared().mark("stop");
    const std::optional<ContextCaptureInteractionMode> mode = state_.contextCaptureInteractionModeForCurrentSession;
    // Only these two modes have the grace period, and only once a start time is set. A held
    // context question or plain dictation goes straight on to `finish()`.
    if (state_.contextQuestionStartedAt && (mode == ContextCaptureInteractionMode::mouseContextQuestion ||
                                            mode == ContextCaptureInteractionMode::selectedTextQuestion)) {
        // A release right after the question began is the gesture itself, not the end of the spoken question.
        const double elapsed = secondsBetween(*state_.contextQuestionStartedAt, platform_.clock.now());
        // Returning here leaves both the panel and the recogniser as they were, so the question
        // goes on being heard. With 0.3 s elapsed the log says 300ms and nothing else happens.
        if (elapsed < contextQuestionEarlyFinishSeconds) {
            logContextQuestionEarlyFinishIgnored(elapsed);
            return;
        }
    }
    const std::optional<ScreenRect>& anchor = state_.contextQuestionAnchorRectForCurrentSession;
    // The order of the tests matters: a screen reply instruction wins over the capture mode, and a
    // mouse question wins over a selection. Only plain dictation passes no anchor, the other texts
    // appear at the question's rectangle if there is one.
    if (state_.isScreenReplyInstructionSession) {
        captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiInputting), anchor);
    } else if (mode == ContextCaptureInteractionMode::mouseContextQuestion) {
        captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiAnswering), anchor);
    } else if (hasSelectedText(state_)) {
        captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiProcessing), anchor);
    } else {
        captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusAiRefining), std::nullopt);
    }
    // Called after the loading text is up, so that a status shown as a result of finishing is not
    // covered by it.
    transcriptionService()->finish();
    refreshMenuState();
}

// Fills the record from the session state at once, because the session may have changed by the
// time the posted task runs. Only the timestamp, the plaintext rule and the logging itself wait
// for the main queue.
void AppDelegate::logContextQuestionEarlyFinishIgnored(double elapsedSeconds) {
    ScreenReplyDiagnosticEvent record;
    // A question without a capture ID gets a fresh UUID, so the record still carries an
    // identifier.
    record.captureID = state_.contextQuestionCaptureIDForCurrentSession.value_or(crypto::makeUUID());
    record.event = "context_question_early_finish_ignored";
    if (state_.contextCaptureInteractionModeForCurrentSession) {
        record.interactionMode = std::string(rawValue(*state_.contextCaptureInteractionModeForCurrentSession));
    }
    if (const auto& target = state_.targetApplicationForCurrentSession) {
        record.appName = target->localizedName;
        record.bundleIdentifier = target->bundleIdentifier;
    }
    char milliseconds[64];
    // Rounded to whole milliseconds: 0.3124 s becomes "312".
    std::snprintf(milliseconds, sizeof milliseconds, "%.0f", elapsedSeconds * 1000.0);
    record.errorMessage = std::string("Ignored finish ") + milliseconds + "ms after context question start.";
    // The task holds a bare `this`, which is valid only while `lifetime_` exists. The weak copy
    // lets it notice that the delegate has gone before it touches a member.
    std::weak_ptr<int> alive = lifetime_;
    platform_.mainQueue.post([this, alive, record = std::move(record)]() mutable {
        if (alive.expired()) return;
        record.timestamp = ScreenReplyDiagnosticEvent::timestampText(platform_.clock.now());
        // Applied after every text field has been filled and before the logger gets the record, so
        // a field added later must be set above this call.
        record.applyPlaintextRule(VoiceQualityPrivacySettings::isEnabled(
            VoiceQualityPrivacySetting::plaintextDiagnostics, *platform_.defaults, platform_.environment));
        ScreenReplyDiagnosticsLogger::shared().log(std::move(record));
    });
}

// Transport failures and Reconnect.

void AppDelegate::offerASRReconnect(VoiceRealtimeTransportFailure failure) {
    // The action posts the reconnect instead of running it in place, so the panel's handler has
    // returned before the retry changes the panel. The lifetime check sits in the posted task
    // because the delegate may go between the press and that task.
    std::weak_ptr<int> alive = lifetime_;
    captionPanel().showRetryStatus(
        sessionText(interfaceStringKey(failure)), sessionText(VoiceInterfaceStringKey::statusReconnect),
        reconnectOfferSeconds, [this, alive, failure] {
            platform_.mainQueue.post([this, alive, failure] {
                if (!alive.expired()) retryASRConnection(failure);
            });
        });
}

// Settles a lost connection in one of four ways, tried in order: draft the screen reply, insert
// what was heard, offer Reconnect, or show a passing error. A cancelled session leaves before
// anything is recorded, so it does not count as a failure here.
void AppDelegate::handleASRTransportFailure(VoiceRealtimeTransportFailure failure) {
    if (state_.isCurrentSessionCancelled) return;
    // The failed connection may itself have been a reconnect, which is now over.
    state_.isRetryingASRConnection = false;
    const std::string reason(rawValue(failure));
    // Must come before the drafting and insertion below, since the metric counts the characters of
    // `latestRecoverableASRText` and those steps may clear it.
    captureVoiceSessionMetric(false, "asr_transport_" + reason);
    recordSessionRoute("voice_session_transport_failed", reason);
    // What was recognised before the connection failed is what the user said: it is never dropped. It goes where
    // the final text would, as when the recogniser falls silent after the end message; Reconnect, which starts the
    // recognition afresh, is offered only when nothing was recognised.
    const std::optional<std::string> recognised = state_.latestRecoverableASRText; // the steps below may clear it
    // Text that is present but empty counts as nothing recognised.
    const bool hasRecognisedText = recognised && !recognised->empty();
    if (state_.isScreenReplyInstructionSession) {
        // No more instruction can arrive: the reply is drafted from what was heard of it, or from the captured
        // screen alone, instead of leaving the typing scene up.
        generateScreenReply(hasRecognisedText ? *recognised : std::string());
        refreshMenuState();
        return;
    }
    // Text already inserted must not go in twice, and a held context question is not text to
    // insert, so both fall through to the status below. Otherwise the partial text is passed on as
    // if it were the recogniser's final transcript and takes the same path.
    if (hasRecognisedText && !state_.didInsertCurrentSession &&
        state_.contextCaptureInteractionModeForCurrentSession != ContextCaptureInteractionMode::heldContextQuestion) {
        insertFinalTextIfNeeded(VoiceRealtimeEvent::finalTranscript(*recognised));
        refreshMenuState();
        return;
    }
    // Reconnect makes sense only while the recogniser is idle and still keeps the request that
    // failed. `retryASRConnection` tests the same pair again when the action is pressed.
    const RealtimeTranscriptionControlling::Status status = transcriptionService()->status();
    if (status.state == RealtimeTranscriptionState::idle && status.hasPendingTransportRetryRequest) {
        offerASRReconnect(failure);
    } else {
        captionPanel().showStatus(sessionText(interfaceStringKey(failure)), true, transportErrorSeconds, std::nullopt);
    }
    refreshMenuState();
}

// Runs when the user presses Reconnect, which can be many seconds after the offer. The session may
// have been cancelled, or the recogniser restarted, in the meantime, so the conditions are checked
// anew and a stale press only shows an error.
void AppDelegate::retryASRConnection(VoiceRealtimeTransportFailure failure) {
    const RealtimeTranscriptionControlling::Status status = transcriptionService()->status();
    if (state_.isCurrentSessionCancelled || status.state != RealtimeTranscriptionState::idle ||
        !status.hasPendingTransportRetryRequest) {
        captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusASRServiceUnavailable), true,
                                  transportErrorSeconds, std::nullopt);
        refreshMenuState();
        return;
    }
    // Stays set when the start succeeds: the completion below leaves it alone then. A failed start
    // clears it in `finishASRReconnectAttempt`, a later transport failure in
    // `handleASRTransportFailure`.
    state_.isRetryingASRConnection = true;
    captionPanel().showLoading(sessionText(VoiceInterfaceStringKey::statusReconnecting),
                               state_.contextQuestionAnchorRectForCurrentSession);
    refreshMenuState();
    recordSessionRoute("asr_reconnect_requested", std::string(rawValue(failure)));
    // The restart blocks until the new session runs; its events reach the same hub. Only a failed start comes back.
    // It runs as the dictation start does, on a thread of its own that is joined before the delegate goes: it signs
    // and connects with OpenSSL, whose per-thread state must not outlive the library's exit hook.
    std::shared_ptr<RealtimeTranscriptionControlling> service = transcriptionService();
    std::weak_ptr<int> alive = lifetime_;
    // Shared between the worker and the session state, so whoever cancels can set it while the
    // start is still blocking, and it lives as long as either side holds it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    state_.pendingTranscriptionStartCancellation = cancelled;
    // The worker captures the service and the flag but not `this`, so the blocking part does not
    // depend on the delegate's members. The shared pointer keeps the service alive until the start
    // returns.
    sessionBackgroundWork().runStart([service, cancelled] {
                                         runCancellableTranscriptionStart(*service, *cancelled, [&] {
                                             service->retryLastTransportFailure();
                                         });
                                     },
                                     [this, alive, failure, cancelled](std::exception_ptr error) {
                                         if (alive.expired()) return;
                                         // A newer start may have put its own flag in this slot.
                                         // Clearing without the comparison would leave that start
                                         // with no way to be cancelled through the state.
                                         if (state_.pendingTranscriptionStartCancellation == cancelled)
                                             state_.pendingTranscriptionStartCancellation.reset();
                                         // The start succeeded: from here the recogniser's events
                                         // drive the session.
                                         if (!error) return;
                                         // Kept when the thrown object does not derive from
                                         // `std::exception`, which the empty catch below lets
                                         // through.
                                         std::string message = "unknown error";
                                         try {
                                             std::rethrow_exception(error);
                                         } catch (const std::exception& thrown) {
                                             message = thrown.what();
                                         } catch (...) {
                                         }
                                         finishASRReconnectAttempt(failure, message);
                                     });
}

// Ends a reconnect whose start threw. The flag is cleared and the event recorded even for a
// cancelled session, which then gets no new status. If the service still keeps the failed request,
// Reconnect is offered again, so the user can go round this loop as long as that holds.
void AppDelegate::finishASRReconnectAttempt(VoiceRealtimeTransportFailure failure, const std::string& errorMessage) {
    state_.isRetryingASRConnection = false;
    recordSessionRoute("asr_reconnect_start_failed", errorMessage);
    // Escape while the reconnect was starting: the user has left this session.
    if (state_.isCurrentSessionCancelled) {
        refreshMenuState();
        return;
    }
    const RealtimeTranscriptionControlling::Status status = transcriptionService()->status();
    if (status.state == RealtimeTranscriptionState::idle && status.hasPendingTransportRetryRequest) {
        offerASRReconnect(failure);
    } else {
        captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusStartFailed), true,
                                  transportErrorSeconds, std::nullopt);
    }
    refreshMenuState();
}

// Recognition failures and Retry.

void AppDelegate::handleTranscriptionFailure(const std::string& message) {
    if (state_.isCurrentSessionCancelled) return;
    const bool noSpeech = VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(message);
    if (state_.contextCaptureInteractionModeForCurrentSession == ContextCaptureInteractionMode::heldContextQuestion) {
        if (noSpeech) {
            // The empty text stands for a question in which nothing was said. Any other failure
            // ends the held question with an error text and no action.
            resolveHeldContextQuestionAfterRelease("");
        } else {
            finishHeldContextQuestionWithoutAction(sessionText(VoiceInterfaceStringKey::statusTranscriptionFailed));
        }
        return;
    }
    // Silence is not treated as an error: there is no crash report and no Retry, and the status is
    // passed with `false` where the failures in this file pass `true`.
    if (noSpeech) {
        if (state_.isScreenReplyInstructionSession) {
            // The reply is drafted from the captured screen alone.
            generateScreenReply("");
            return;
        }
        // Everything gathered for this session, from the draft and the selection to the capture
        // and the region overlay, is let go, so that none of it is applied to the next one.
        state_.isRewritingCurrentSession = false;
        state_.isQuickShortcutCommandSession = false;
        cancelAndClear(state_.rewriteTask);
        state_.forgetFocusedDraft();
        state_.hasEditableSelectionForCurrentSession = false;
        state_.selectedTextContextForCurrentSession.reset();
        state_.forgetContextQuestion();
        cancelAndClear(state_.contextCaptureTask);
        (void)ocrRegionDragController_.stop();
        ocrRegionOverlay_.hide();
        captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusNoSpeech), false, noSpeechSeconds,
                                  std::nullopt);
        refreshMenuState();
        return;
    }
    state_.isRewritingCurrentSession = false;
    // Read before the instruction session is finished, as that may clear the flag, which is needed
    // again below to withhold Retry.
    const bool wasScreenReplyInstruction = state_.isScreenReplyInstructionSession;
    if (wasScreenReplyInstruction) finishScreenReplyInstructionSession();
    cancelAndClear(state_.rewriteTask);
    // Retry feeds its text to the insertion path as a final transcript. For a screen reply the
    // text heard is an instruction to the drafting, so no snapshot is taken.
    std::optional<FailedTranscriptionRetry> retry =
        wasScreenReplyInstruction ? std::nullopt : failedTranscriptionRetrySnapshot();
    if (retry) {
        // Kept in the state and not in the closure: the press uses whatever offer is pending at
        // that time, and finds nothing once it has been used.
        state_.pendingFailedTranscriptionRetry = std::move(retry);
        std::weak_ptr<int> alive = lifetime_;
        captionPanel().showRetryStatus(sessionText(VoiceInterfaceStringKey::statusTranscriptionFailed),
                                       sessionText(VoiceInterfaceStringKey::statusRetry), retryOfferSeconds,
                                       [this, alive] {
                                           platform_.mainQueue.post([this, alive] {
                                               if (!alive.expired()) retryFailedTranscription();
                                           });
                                       });
    } else {
        // Reported only when there is nothing to retry. While Retry is on offer, the failure is
        // not sent from here.
        captureCrashTranscriptionFailure(message);
        captionPanel().showStatus(sessionText(VoiceInterfaceStringKey::statusTranscriptionFailed), true,
                                  transcriptionErrorSeconds, std::nullopt);
    }
    refreshMenuState();
}

// Copies what a retry needs, because the session state can change before the user presses the
// action. Missing or blank text gives no snapshot, and surrounding space is removed: "  hello " is
// kept as "hello".
std::optional<FailedTranscriptionRetry> AppDelegate::failedTranscriptionRetrySnapshot() {
    if (!state_.latestRecoverableASRText) return std::nullopt;
    std::string originalText = text::trimmed(*state_.latestRecoverableASRText);
    if (originalText.empty()) return std::nullopt;
    const std::optional<RunningApplication>& target = state_.targetApplicationForCurrentSession;
    // Without a stored context a minimal one is built from the target application's names, whether
    // text is selected, and the personal dictionary. The remaining fields stay unset.
    VoiceRewriteContext context =
        state_.rewriteContextForCurrentSession
            ? *state_.rewriteContextForCurrentSession
            : VoiceRewriteContext(std::nullopt, target ? target->localizedName : std::nullopt,
                                  target ? target->bundleIdentifier : std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, hasSelectedText(state_),
                                  effectivePersonalDictionary());
    return FailedTranscriptionRetry{std::move(originalText), std::move(context), target};
}

// Repeats only what follows recognition, using the saved text and making no call to the
// recogniser. Both failed recognitions and failed insertions end up here.
void AppDelegate::retryFailedTranscription() {
    if (!state_.pendingFailedTranscriptionRetry) return;
    // Taken out of the state before anything else runs. A second press then returns at the check
    // above, and if the insertion fails again, the new offer it stores is not wiped by a late
    // reset.
    FailedTranscriptionRetry retry = std::move(*state_.pendingFailedTranscriptionRetry);
    state_.pendingFailedTranscriptionRetry.reset();
    // A retry comes later: the field is read again.
    state_.fieldReadingForCurrentSession.reset();
    // Puts the saved text, context and target back as the current session's, since another session
    // may have replaced them.
    state_.latestRecoverableASRText = retry.originalText;
    state_.rewriteContextForCurrentSession = retry.rewriteContext;
    state_.targetApplicationForCurrentSession = retry.targetApplication;
    // Marks left by the earlier attempt would make this one look already inserted or cancelled, so
    // they are cleared before the insertion is called.
    state_.didInsertCurrentSession = false;
    state_.isCurrentSessionCancelled = false;
    state_.isRewritingCurrentSession = false;
    cancelAndClear(state_.rewriteTask);
    captionPanel().showLoading(sessionText(hasSelectedText(state_) ? VoiceInterfaceStringKey::statusAiProcessing
                                                                   : VoiceInterfaceStringKey::statusAiRefining),
                               state_.contextQuestionAnchorRectForCurrentSession);
    refreshMenuState();
    insertFinalTextIfNeeded(VoiceRealtimeEvent::finalTranscript(retry.originalText));
}

// Uses the same pending slot and action as a failed recognition, so a new offer replaces an older
// one. The caller supplies context and target, which are not read from the session. For blank text
// it returns false and shows nothing, leaving the caller to report the failure.
bool AppDelegate::offerInsertionRetry(const std::string& transcript, const VoiceRewriteContext& context,
                                      const std::optional<RunningApplication>& target) {
    std::string originalText = text::trimmed(transcript);
    if (originalText.empty()) return false;
    state_.pendingFailedTranscriptionRetry = FailedTranscriptionRetry{std::move(originalText), context, target};
    std::weak_ptr<int> alive = lifetime_;
    captionPanel().showRetryStatus(sessionText(VoiceInterfaceStringKey::statusInputFailed),
                                   sessionText(VoiceInterfaceStringKey::statusRetry), retryOfferSeconds, [this, alive] {
                                       platform_.mainQueue.post([this, alive] {
                                           if (!alive.expired()) retryFailedTranscription();
                                       });
                                   });
    return true;
}

// Crash capture and the session metric.

void AppDelegate::captureCrashTranscriptionFailure(const std::string& message) {
    if (VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(message)) return;
    // The recogniser's message is used only for the check above. The report carries a fixed
    // failure and reason, not the message text.
    KestrovaCrashReporter::capture(KestrovaCrashSanitizer::transcriptionFailure(), "asr_transcription_failed",
                                   analytics_->crashStateSnapshot());
    analytics_->captureAnalyticsEvent("voice.session.completed",
                                      {{"feature", analytics_->currentAnalyticsFeatureName()},
                                       {"success", "false"},
                                       {"reason", "asr_transcription_failed"}});
}

// Sends at most one metric for each time the captured flag is cleared, and none without a start
// time and a feature name. Callers may therefore call it from several end points; the first one
// decides the outcome and reason.
void AppDelegate::captureVoiceSessionMetric(bool success, const std::string& reason) {
    if (!state_.activeVoiceSessionStartedAt || !state_.activeVoiceSessionFeatureName ||
        state_.activeVoiceSessionMetricsCaptured) {
        return;
    }
    // Set before anything is sent, so a call made again during the steps below returns at once.
    state_.activeVoiceSessionMetricsCaptured = true;
    // Counts characters as a reader sees them, not bytes: an "e" followed by a combining accent is
    // 1. No text at all gives 0.
    const std::string characters =
        std::to_string(state_.latestRecoverableASRText ? text::graphemeCount(*state_.latestRecoverableASRText) : 0);
    recordQualitySessionMilestone(success ? "asr_succeeded" : "asr_failed",
                                  {{"reason", reason}, {"asr_characters", characters}}, !success);
    // Cut down to whole milliseconds, not rounded: 1.2349 s is sent as 1234.
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform_.clock.now() - *state_.activeVoiceSessionStartedAt);
    analytics_->captureAnalyticsEvent("voice.session.completed",
                                      {{"feature", *state_.activeVoiceSessionFeatureName},
                                       {"success", success ? "true" : "false"},
                                       {"reason", reason},
                                       {"duration_ms", std::to_string(duration.count())},
                                       {"asr_text_chars", characters}});
}

// Quitting.

void AppDelegate::flushQueuedRecords() {
    // Each call waits for one queue to drain, so the caller is held up until all of them have. A
    // logger with a queue of its own needs a line here, or its last records may be lost on
    // quitting.
    platform_.shortcutLogger.waitUntilIdle();
    ScreenReplyDiagnosticsLogger::shared().waitUntilIdle();
    ContinuousRewriteDiagnosticsLogger::shared().waitUntilIdle();
    DeepSeekRewriteDiagnosticsLogger::shared().waitUntilIdle();
    SpeculativeRewriteDiagnosticsLogger::shared().waitUntilIdle();
    TencentCloudASRDiagnosticsLogger::shared().waitUntilIdle();
    VoiceOverlayDiagnosticsLogger::shared().waitUntilIdle();
    KestrovaAnalytics::waitForQueuedWork();
}

// The permission prompt.

void AppDelegate::stopActiveSessionForPermissionPrompt() {
    // No single flag covers a session's whole life: the recogniser is idle while a capture runs
    // before it or a rewrite after it. Every stage is tested, and only if none is active does the
    // method leave the panel and the records untouched. A new kind of session state has to be
    // added to this test.
    if (!state_.beginSessionTask && !state_.contextCaptureTask && !state_.rewriteTask &&
        recognizerState() == RealtimeTranscriptionState::idle && !state_.isRewritingCurrentSession &&
        !state_.contextCaptureInteractionModeForCurrentSession && !state_.isScreenReplyInstructionSession &&
        !state_.isQuickShortcutCommandSession && !state_.heldContextQuestionManualOCRRegion) {
        return;
    }
    // Recorded while the session's quality ID and times are still set, as the lines below clear
    // them.
    recordQualitySessionMilestone("cancelled", {}, true);
    // The draft's generation and the quality session go too: the prompt ends the session for good.
    state_.focusedDraftMutationGenerationForCurrentSession.reset();
    state_.qualitySessionIDForCurrentSession.reset();
    state_.qualitySessionStartedAtForCurrentSession.reset();
    state_.qualityASRLatencyMsForCurrentSession.reset();
    state_.qualityRewriteStartedAtForCurrentSession.reset();
    abandonCurrentSession();
    // Reset after the session has been abandoned, so that no status put up on the way remains.
    captionPanel().reset();
    refreshMenuState();
}

// Ends a running session whatever the permission turns out to be, then acts on the current status:
// confirm a permission already given, ask if the user has not decided, or open the system's
// privacy settings.
void AppDelegate::requestMicrophonePermission() {
    stopActiveSessionForPermissionPrompt();
    // Shows the answer either way, granted or denied. It uses `this`, so the deferred call below
    // must check the lifetime first.
    auto grantedAlert = [this](bool granted) {
        Alert alert;
        alert.messageText = sessionText(granted ? VoiceInterfaceStringKey::notificationMicrophoneGrantedTitle
                                                : VoiceInterfaceStringKey::notificationMicrophoneDeniedTitle);
        alert.informativeText = sessionText(granted ? VoiceInterfaceStringKey::notificationMicrophoneGrantedBody
                                                    : VoiceInterfaceStringKey::notificationMicrophoneDeniedBody);
        (void)platform_.alerts.runModal(alert);
    };
    switch (permissionService_->authorizationStatus()) {
    case MicrophoneAuthorizationStatus::authorized: grantedAlert(true); break;
    case MicrophoneAuthorizationStatus::notDetermined: {
        std::weak_ptr<int> alive = lifetime_;
        // Taken by reference here so that the answer's thread can post without going through
        // `this`, which may be gone by then. The queue itself has to outlive the request.
        MainQueue& mainQueue = platform_.mainQueue;
        // The system answers on a thread of its own. The answer changes what the menu, the shortcut and the
        // settings page show, so they are brought up to date after it.
        permissionService_->requestAccess([this, alive, grantedAlert, &mainQueue](bool granted) {
            mainQueue.post([this, alive, grantedAlert, granted] {
                if (alive.expired()) return;
                grantedAlert(granted);
                // Checked a second time because the alert is modal, and the delegate may have gone
                // while it was open.
                if (alive.expired()) return;
                schedulePermissionRefresh();
                // The window controller may be null, in which case there is no page to refresh.
                if (settingsWindowController) settingsWindowController->refreshState();
            });
        });
        break;
    }
    // Every other status leads to the settings page, with no request and no alert.
    default: (void)permissionService_->openMicrophonePrivacySettings(); break;
    }
}

} // namespace kestrova

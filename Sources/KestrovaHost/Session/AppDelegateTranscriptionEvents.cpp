// The recogniser event hub: every event of a recognition session reaches the delegate here, on the main thread. It
// keeps the overlay's live transcript in step, remembers the last recognised text, measures the latency, opens the
// session's metric and quality records, feeds speculative rewriting and hands each event to the flow that owns the
// session.
#include <chrono>
#include <cmath>

#include "KestrovaCore/Insertion/VoiceFinalTextPolicy.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaHost/Shared/DictationTimeline.h"

namespace kestrova {

// Steps run from general to specific: overlay sync, failures, bookkeeping, session start, then the
// owning flow. Any branch that returns skips the tail, so the overlay does not apply that event
// here and the menu is refreshed only where the branch does it itself.
void AppDelegate::handleTranscriptionEvent(const VoiceRealtimeEvent& event) {
    // Late events of a session that was cancelled (Escape, a permission prompt, quitting) change nothing.
    if (state_.isCurrentSessionCancelled) return;

    std::shared_ptr<RealtimeTranscriptionControlling> service = transcriptionService();
    std::optional<RealtimeTranscriptSnapshot> snapshot = service->currentTranscriptSnapshot();
    // An empty snapshot counts as none, so the panel gets no transcript instead of a blank one.
    if (snapshot && snapshot->isEmpty()) snapshot.reset();
    captionPanel().syncRealtimeTranscript(snapshot);

    // Both failure kinds return before the bookkeeping below, so the text recognised up to then
    // stays in latestRecoverableASRText.
    if (const auto* failure = event.as<VoiceRealtimeEvent::TransportFailed>()) {
        handleASRTransportFailure(failure->failure);
        return;
    }
    if (const auto* failed = event.as<VoiceRealtimeEvent::Failed>()) {
        // A session in which nobody spoke is recorded under its own reason, which keeps silence
        // apart from real recogniser faults in the metrics.
        captureVoiceSessionMetric(false, VoiceFinalTextPolicy::isNoRecognizedSpeechMessage(failed->message)
                                             ? "no_recognized_speech"
                                             : "transcription_failed");
        logSessionRoute("voice_session_failed", std::nullopt, sessionRouteInteractionMode(), failed->message);
        handleTranscriptionFailure(failed->message);
        return;
    }

    const auto* partial = event.as<VoiceRealtimeEvent::PartialTranscript>();
    const auto* final = event.as<VoiceRealtimeEvent::FinalTranscript>();
    if (final) DictationTimeline::shared().mark("final_received");
    // Each partial or final replaces the previous text. A blank one leaves an empty string, not
    // none, which is why the session's end tests for both.
    if (partial || final) state_.latestRecoverableASRText = text::trimmed(partial ? partial->text : final->text);
    // The first final fixes the latency and later finals leave it alone. Without a recorded start
    // there is nothing to measure from, and the value stays unset.
    if (final && !state_.qualityASRLatencyMsForCurrentSession && state_.activeVoiceSessionStartedAt) {
        const std::chrono::duration<double, std::milli> elapsed =
            platform_.clock.now() - *state_.activeVoiceSessionStartedAt;
        // Whole milliseconds, cut and not rounded: 1234.9 becomes 1234. If the clock was set back
        // since the start, the difference is negative and 0 is stored.
        state_.qualityASRLatencyMsForCurrentSession =
            elapsed.count() > 0 ? static_cast<int>(std::trunc(elapsed.count())) : 0;
    }

    // A reconnect passes through here too and moves the start time, so the latency then counts
    // from the latest start. There is no return: the event goes on to the routing below and, in
    // plain dictation, to the overlay.
    if (event.as<VoiceRealtimeEvent::SessionStarted>()) {
        // Read before the flag is cleared, because only a reconnect has to bring the overlay back.
        const bool wasReconnecting = state_.isRetryingASRConnection;
        state_.isRetryingASRConnection = false;
        if (wasReconnecting) {
            restoreCaptureOverlayAfterASRReconnect();
            logSessionRoute("asr_reconnected", std::nullopt, sessionRouteInteractionMode());
        }
        captionPanel().setDiagnosticSessionID(service->status().currentSessionID);
        captionPanel().setDiagnosticInteractionMode(currentOverlayDiagnosticInteractionMode(std::string("voice_input")));
        // The session's metric window opens here and is closed once, on failure or at the end.
        state_.activeVoiceSessionStartedAt = platform_.clock.now();
        state_.activeVoiceSessionFeatureName = analytics().currentAnalyticsFeatureName();
        state_.activeVoiceSessionMetricsCaptured = false;
        recordQualitySessionMilestone("asr_running", {}, false);
        logSessionRoute("voice_session_started", std::nullopt, sessionRouteInteractionMode());
        setupSpeculativeRewriteManagerIfEligible();
    }

    // Routing to the flow that owns the session.
    if (state_.contextCaptureInteractionModeForCurrentSession == ContextCaptureInteractionMode::heldContextQuestion) {
        // Tested before the kind of event, so partials, finals and the session's end all go to
        // this flow, and none of the insertion or end-of-session steps below run for it.
        handleHeldContextQuestionTranscriptionEvent(event);
        return;
    }
    if (final) {
        if (state_.isScreenReplyInstructionSession) {
            generateScreenReply(final->text);
            return;
        }
        // A final whose text was already inserted, or whose insertion waits for the session's end,
        // does not return here: it goes on to the tail.
        if (!state_.didInsertCurrentSession && !shouldDeferDirectInputInsertionUntilSessionEnded()) {
            insertFinalTextIfNeeded(event);
            return;
        }
    } else if (state_.isScreenReplyInstructionSession) {
        handleScreenReplyInstructionEvent(event);
        return;
    } else if (partial) {
        if (state_.speculativeRewriteManager && isEligibleForSpeculativeRewrite()) {
            // Fed from a task of its own: partial transcripts never wait for the manager.
            auto feed = [](std::shared_ptr<VoiceSpeculativeRewriteManager> manager, std::string text,
                           bool isStable) -> Task<void> {
                (void)manager->consumePartial(text, isStable);
                co_return;
            };
            // The manager and the text are passed by value, so the coroutine owns what it needs
            // after this event is gone. The lambda captures nothing, since captures would die with
            // it at the end of this block.
            spawnTask(platform_.context, feed(state_.speculativeRewriteManager, partial->text, partial->isStable));
        }
    } else if (event.as<VoiceRealtimeEvent::SessionEnded>()) {
        const std::optional<std::string>& latest = state_.latestRecoverableASRText;
        const bool hasRecognisedText = latest && !latest->empty();
        // The deferred insertion happens here, from the last text heard. A partial is enough: if
        // "hello" came only as a partial before the end, "hello" is wrapped as a final and
        // inserted.
        if (shouldDeferDirectInputInsertionUntilSessionEnded() && !state_.didInsertCurrentSession && hasRecognisedText) {
            captureVoiceSessionMetric(true, "session_ended");
            insertFinalTextIfNeeded(VoiceRealtimeEvent::finalTranscript(*latest));
            return;
        }
        // The session counts as a success only if some text was recognised.
        captureVoiceSessionMetric(hasRecognisedText, "session_ended");
        // While a rewrite is running the overlay is left as it is; applying the session's end
        // would disturb it.
        if (state_.isRewritingCurrentSession) {
            refreshMenuState();
            return;
        }
        // The inserted text is shown in place of the session's end, so the tail must not run after
        // it.
        if (state_.insertedTextPreview) {
            captionPanel().showInsertedText(*state_.insertedTextPreview);
            refreshMenuState();
            return;
        }
    }

    // The tail: the overlay shows the event, final text is handed on, and the menu follows the session's end.
    captionPanel().apply(event);
    insertFinalTextIfNeeded(event);
    // Partials leave the menu alone; they can come many times in a session.
    if (final || event.as<VoiceRealtimeEvent::SessionEnded>()) refreshMenuState();
}

// The first match wins: the capture mode, then the screen reply flag, then the shortcut flag, then
// the caller's fallback. With no mode set, a screen reply session is therefore still named in the
// overlay's diagnostics.
std::optional<std::string> AppDelegate::currentOverlayDiagnosticInteractionMode(
    const std::optional<std::string>& fallback) const {
    if (state_.contextCaptureInteractionModeForCurrentSession) {
        return std::string(rawValue(*state_.contextCaptureInteractionModeForCurrentSession));
    }
    if (state_.isScreenReplyInstructionSession) return std::string("focused_input_screen_reply");
    if (state_.isQuickShortcutCommandSession) return std::string("quick_shortcut_command");
    return fallback;
}

// Picks the overlay's form from the capture mode alone. Plain dictation has no mode and gets the
// overlay without an anchor.
void AppDelegate::restoreCaptureOverlayAfterASRReconnect() {
    const std::optional<ContextCaptureInteractionMode>& mode = state_.contextCaptureInteractionModeForCurrentSession;
    if (!mode) {
        captionPanel().showOverlay(std::nullopt);
        return;
    }
    // There is no default case: a new mode would leave the overlay unrestored until it gets a case
    // here.
    switch (*mode) {
    case ContextCaptureInteractionMode::focusedInputScreenReply:
        captionPanel().showMiniOverlay(std::nullopt);
        return;
    case ContextCaptureInteractionMode::mouseContextQuestion:
    case ContextCaptureInteractionMode::selectedTextQuestion:
    case ContextCaptureInteractionMode::quickShortcutCommand:
        captionPanel().showOverlay(state_.contextQuestionAnchorRectForCurrentSession);
        return;
    case ContextCaptureInteractionMode::heldContextQuestion:
        captionPanel().showMouseFollowingOverlay();
        return;
    }
}

// Looks at the capture mode only, unlike the overlay's diagnostic mode: a screen reply session
// without a mode is logged as "voice_input".
std::string AppDelegate::sessionRouteInteractionMode() const {
    const std::optional<ContextCaptureInteractionMode>& mode = state_.contextCaptureInteractionModeForCurrentSession;
    return mode ? std::string(rawValue(*mode)) : std::string("voice_input");
}

} // namespace kestrova

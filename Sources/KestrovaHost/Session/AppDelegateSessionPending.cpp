// TEMPORARY: empty bodies of the session's operations while they are being built, one block per area. Each area
// deletes its block when it lands; this file goes with the last one.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

// ==== routing (gestures, stop, failures, retry, contextual stand-ins, permission prompt)
void AppDelegate::startShortcutMonitor() { reportFeatureNotAvailable("voice shortcut"); }
void AppDelegate::handleShortcutTriggered() {}
void AppDelegate::handleShortcutDoubleTriggered() {}
void AppDelegate::handleShortcutTripleTriggered() {}
void AppDelegate::handleShortcutLongPressed() {}
void AppDelegate::handleShortcutLongPressEnded() {}
void AppDelegate::handleShortcutDoubleLongPressed() {}
void AppDelegate::handleShortcutDoubleLongPressEnded() {}
void AppDelegate::cancelCurrentSessionFromEscape() {}
void AppDelegate::handlePotentialDraftMutation() {}
void AppDelegate::stopTranscription() {}
void AppDelegate::handleASRTransportFailure(VoiceRealtimeTransportFailure) {}
void AppDelegate::retryASRConnection(VoiceRealtimeTransportFailure) {}
void AppDelegate::handleTranscriptionFailure(const std::string&) {}
std::optional<FailedTranscriptionRetry> AppDelegate::failedTranscriptionRetrySnapshot() { return std::nullopt; }
void AppDelegate::retryFailedTranscription() {}
void AppDelegate::captureCrashTranscriptionFailure(const std::string&) {}
void AppDelegate::captureVoiceSessionMetric(bool, const std::string&) {}
void AppDelegate::beginQuickShortcutCommand() {}
void AppDelegate::beginScreenReply() {}
void AppDelegate::beginHeldContextQuestion() {}
void AppDelegate::handleHeldContextQuestionTranscriptionEvent(const VoiceRealtimeEvent&) {}
void AppDelegate::resolveHeldContextQuestionAfterRelease(const std::string&) {}
void AppDelegate::finishHeldContextQuestionWithoutAction(const std::string&) {}
void AppDelegate::handleScreenReplyInstructionEvent(const VoiceRealtimeEvent&) {}
void AppDelegate::generateScreenReply(const std::string&) {}
void AppDelegate::finishScreenReplyInstructionSession() {}
void AppDelegate::generateMouseContextAnswer(const ScreenReplyCapturedContext&, const std::string&) {}
void AppDelegate::startQuickShortcutCommandRewrite(const std::string&, const std::string&,
                                                   const std::optional<RunningApplication>&,
                                                   const VoiceRewriteContext&, const std::optional<ScreenRect>&) {}
void AppDelegate::requestMicrophonePermission() {}
void AppDelegate::stopActiveSessionForPermissionPrompt() {}
// ==== end routing

// ==== start (dictation start, event hub, learning and quality least forms)
void AppDelegate::beginTranscription() {}
Task<void> AppDelegate::beginTranscriptionAfterSelectionCapture() { co_return; }
void AppDelegate::startTranscriptionInBackground(const std::optional<std::string>&, const VoicePersonalDictionary&,
                                                 const std::optional<VoiceRewriteContext>&) {}
void AppDelegate::handleTranscriptionEvent(const VoiceRealtimeEvent&) {}
std::optional<std::string> AppDelegate::currentOverlayDiagnosticInteractionMode(
    const std::optional<std::string>& fallback) const {
    return fallback;
}
void AppDelegate::restoreCaptureOverlayAfterASRReconnect() {}
Task<VoicePersonalDictionary> AppDelegate::effectiveDictionaryForVoiceSession(VoiceRewriteContext) {
    co_return VoicePersonalDictionary{};
}
void AppDelegate::recordQualitySessionMilestone(const std::string&, const std::map<std::string, std::string>&, bool) {}
void AppDelegate::scheduleWorkflowLearningIfNeeded(const VoiceRewriteContext&) {}
// ==== end start


// ==== insertion (draft tracking, final insertion)
bool AppDelegate::isFocusedDraftTrusted(const FocusedDraftSnapshot&, const std::optional<RunningApplication>&) {
    return false;
}
std::optional<std::string> AppDelegate::accumulatedSessionDraft(const std::optional<RunningApplication>&, WallTime) {
    return std::nullopt;
}
void AppDelegate::suppressDraftMutationInvalidation(double) {}
void AppDelegate::clearAccumulatedSessionDraft(const std::string&, const std::optional<RunningApplication>&) {}
void AppDelegate::insertRewrittenText(const std::string&, const std::string&,
                                      const std::optional<PostInsertionLanguageSwapSeed>&, const VoiceRewriteContext&,
                                      const std::optional<RunningApplication>&, VoiceContinuousRewriteInsertionMode,
                                      bool, bool, bool) {}
void AppDelegate::rememberTrustedFocusedDraft(const std::string&, const std::optional<RunningApplication>&) {}
bool AppDelegate::isPostInsertionFocusedTargetStable(const std::optional<RunningApplication>&) { return false; }
std::string AppDelegate::normalizedDraftForInsertionComparison(std::string_view text) { return std::string(text); }
void AppDelegate::schedulePostInsertionReadbackDiagnostic(std::string, std::string, std::optional<RunningApplication>,
                                                          VoiceContinuousRewriteInsertionMode,
                                                          std::optional<FocusedTextAccessMethod>,
                                                          std::optional<FocusedTextAccessMethod>) {}
// ==== end insertion

// ==== swap (language swap preparation and the Shift toggle)
void AppDelegate::rememberPostInsertionLanguageSwapCandidate(const std::string&, const PostInsertionLanguageSwapSeed&,
                                                             const VoiceRewriteContext&,
                                                             const std::optional<RunningApplication>&,
                                                             VoiceContinuousRewriteInsertionMode) {}
void AppDelegate::prewarmPostInsertionLanguageSwapIfNeeded(const std::string&, VoiceOutputLanguage) {}
void AppDelegate::consumePendingOutputLanguageToggleIfNeeded() {}
Task<PostInsertionLanguageSwapValidationResult> AppDelegate::validatedPostInsertionLanguageSwapTarget(
    PostInsertionLanguageSwapState, WallTime) {
    co_return PostInsertionLanguageSwapValidationResult{PostInsertionLanguageSwapValidationResult::Rejected{"pending"}};
}
Task<std::string> AppDelegate::resolvedPostInsertionLanguageSwapText(std::string, VoiceOutputLanguage) {
    co_return std::string();
}
bool AppDelegate::isEligibleForSessionOutputLanguageToggle() const { return false; }
void AppDelegate::handleOutputLanguageToggleDuringVoiceInput() {}
void AppDelegate::handlePostInsertionOutputLanguageToggleIfPossible(WallTime) {}
// ==== end swap

} // namespace kestrova

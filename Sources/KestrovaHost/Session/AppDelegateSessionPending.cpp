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

} // namespace kestrova

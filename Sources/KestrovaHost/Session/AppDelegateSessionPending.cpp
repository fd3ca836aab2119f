// TEMPORARY: empty bodies of the session's operations while they are being built, one block per area. Each area
// deletes its block when it lands; this file goes with the last one.
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova {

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



} // namespace kestrova

// The overlay diagnostics session: it begins with the first show, counts panel moves, waveform levels and
// transcript work, and ends with one "session_summary" at the next hide or reset.
#include <cmath>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

namespace kestrova {

void VoiceOverlayHostController::beginOverlayDiagnosticSession() {
    overlayDiagnosticSessionID_ = crypto::makeUUID();
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    didLogOverlayDiagnosticSummary_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    counters_ = {};
}

void VoiceOverlayHostController::setDiagnosticSessionID(const std::optional<std::string>& sessionID) {
    if (!sessionID || sessionID->empty()) return;
    // Attached while a session runs, the session keeps its counters. Attached after one ended, it starts the next
    // session, which must count from zero and still write its own summary.
    if (!overlayDiagnosticStartedAt_) {
        counters_ = {};
        didLogOverlayDiagnosticSummary_ = false;
    }
    overlayDiagnosticSessionID_ = *sessionID;
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    emitOverlayEvent("diagnosticSessionAttached", "sessionID=" + *sessionID);
}

void VoiceOverlayHostController::setDiagnosticInteractionMode(const std::optional<std::string>& mode) {
    const std::string trimmed = mode ? text::trimmed(*mode) : std::string();
    overlayDiagnosticInteractionMode_ = trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

std::optional<std::int64_t> VoiceOverlayHostController::diagnosticLatencyMs() const {
    if (!overlayDiagnosticStartedAt_) return std::nullopt;
    const double milliseconds = (now() - *overlayDiagnosticStartedAt_) * 1000;
    if (!std::isfinite(milliseconds)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(std::max(milliseconds, 0.0)));
}

void VoiceOverlayHostController::finishOverlayDiagnosticSessionIfNeeded(const std::string& reason) {
    if (!overlayDiagnosticStartedAt_ || didLogOverlayDiagnosticSummary_) return;
    didLogOverlayDiagnosticSummary_ = true;
    logOverlayDiagnostic("session_summary", diagnosticLatencyMs(), "reason=" + reason, true);
}

void VoiceOverlayHostController::emitOverlayEvent(const std::string& name, const std::string& details) {
    if (signposter_) signposter_(name, details);
    logOverlayDiagnostic(name, std::nullopt, details.empty() ? std::nullopt : std::optional(details));
}

void VoiceOverlayHostController::logOverlayDiagnostic(const std::string& event, std::optional<std::int64_t> latencyMs,
                                                      const std::optional<std::string>& details, bool withCounters) {
    VoiceOverlayDiagnosticEvent record;
    record.timestamp = VoiceOverlayDiagnosticEvent::timestampText(clock_.now());
    record.sessionID = overlayDiagnosticSessionID_;
    record.event = event;
    record.overlayImplementation = "hosted";
    record.interactionMode = overlayDiagnosticInteractionMode_;
    const auto& state = store_->state();
    record.scene = std::string(rawValue(state.scene));
    record.anchorStrategy = std::string(rawValue(currentAnchorStrategy_.kind));
    if (const auto screen = resolvedPresentationScreen()) {
        record.screenID = screen->id;
        record.screenName = screen->name;
    }
    record.visualWidth = currentVisualSize_.width;
    record.visualHeight = currentVisualSize_.height;
    if (state.transcript) record.transcriptRevision = state.transcript->revision;
    if (state.transcriptLayout) {
        record.transcriptLineCount = state.transcriptLayout->lineCount;
        record.transcriptOverflow = state.transcriptLayout->isOverflowing;
    }
    if (withCounters) {
        record.panelFrameApplyCount = counters_.panelFrameApplyCount;
        record.panelFrameNoopCount = counters_.panelFrameNoopCount;
        record.mouseFollowFrameApplyCount = counters_.mouseFollowFrameApplyCount;
        record.waveformLevelUpdateCount = counters_.waveformLevelUpdateCount;
        record.transcriptLayoutUpdateCount = counters_.transcriptLayoutUpdateCount;
        record.redundantPartialSkipCount = counters_.redundantPartialSkipCount;
    }
    record.latencyMs = latencyMs;
    if (details) record.details = VoiceOverlayDiagnosticEvent::detailsText(*details);
    // Handed to the logger from the main queue; the caller never waits for the write.
    VoiceOverlayDiagnosticsLogger* logger = &overlayDiagnosticsLogger_;
    mainQueue_.post([logger, record = std::move(record)]() mutable { logger->log(std::move(record)); });
}

void VoiceOverlayHostController::reportTranscriptRevisionVisible(std::int64_t revision) {
    if (revision < 0 || lastLoggedVisibleTranscriptRevision_ == revision) return;
    lastLoggedVisibleTranscriptRevision_ = revision;
    logOverlayDiagnostic("transcript_visible", std::nullopt, "revision=" + std::to_string(revision));
}

} // namespace kestrova

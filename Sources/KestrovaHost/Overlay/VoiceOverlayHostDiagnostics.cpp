// The overlay diagnostics session: it begins with the first show, counts panel moves, waveform levels and
// transcript work, and ends with one "session_summary" at the next hide or reset.
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Overlay/OverlayDiagnosticRecord.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

namespace kestrova {

// Keeps the identity, start time and counters of one diagnostic session and turns overlay events
// into records. Starting or attaching a session sets the id and start time that later records and
// latencies use, so one of the two must run before a summary can be written. Events and the
// summary end in logOverlayDiagnostic, which reads the overlay's state at the moment of the call;
// a caller that wants the old scene in its record must log before changing it.
void VoiceOverlayHostController::beginOverlayDiagnosticSession() {
    overlayDiagnosticSessionID_ = crypto::makeUUID();
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    didLogOverlayDiagnosticSummary_ = false;
    lastLoggedVisibleTranscriptRevision_.reset();
    counters_ = {};
}

void VoiceOverlayHostController::setDiagnosticSessionID(const std::optional<std::string>& sessionID) {
    // A missing or empty id is ignored, so a running session keeps its own id and start time.
    if (!sessionID || sessionID->empty()) return;
    // Attached while a session runs, the session keeps its counters. Attached after one ended, it starts the next
    // session, which must count from zero and still write its own summary.
    if (!overlayDiagnosticStartedAt_) {
        counters_ = {};
        didLogOverlayDiagnosticSummary_ = false;
    }
    overlayDiagnosticSessionID_ = *sessionID;
    // The clock restarts even in mid-session: latencies then count from the attachment, while kept
    // counters still include earlier work.
    overlayDiagnosticStartedAt_ = now();
    didLogFirstExpandedTranscript_ = false;
    // Forgetting the last revision lets one already reported be logged again under the new id.
    lastLoggedVisibleTranscriptRevision_.reset();
    emitOverlayEvent("diagnosticSessionAttached", "sessionID=" + *sessionID);
}

void VoiceOverlayHostController::setDiagnosticInteractionMode(const std::optional<std::string>& mode) {
    // A mode of only whitespace counts as none and clears the previous one.
    const std::string trimmed = mode ? text::trimmed(*mode) : std::string();
    overlayDiagnosticInteractionMode_ = trimmed.empty() ? std::nullopt : std::optional(trimmed);
}

std::optional<std::int64_t> VoiceOverlayHostController::diagnosticLatencyMs() const {
    return OverlayDiagnosticRecord::latencyMs(overlayDiagnosticStartedAt_, now());
}

void VoiceOverlayHostController::finishOverlayDiagnosticSessionIfNeeded(const std::string& reason) {
    // The start time stays set here, so the flag alone stops a second summary for the same
    // session.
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
    OverlayDiagnosticContext context;
    context.sessionID = overlayDiagnosticSessionID_;
    context.overlayImplementation = "hosted";
    context.interactionMode = overlayDiagnosticInteractionMode_;
    const auto& state = store_->state();
    context.scene = std::string(rawValue(state.scene));
    context.anchorStrategy = std::string(rawValue(currentAnchorStrategy_.kind));
    // With no resolvable screen the record is still written, just without screen id and name.
    if (const auto screen = resolvedPresentationScreen()) {
        context.screenID = screen->id;
        context.screenName = screen->name;
    }
    context.visualSize = currentVisualSize_;
    if (state.transcript) context.transcriptRevision = state.transcript->revision;
    if (state.transcriptLayout) {
        context.transcriptLineCount = state.transcriptLayout->lineCount;
        context.transcriptOverflow = state.transcriptLayout->isOverflowing;
    }
    OverlayDiagnosticRecord::handOver(
        mainQueue_, overlayDiagnosticsLogger_,
        OverlayDiagnosticRecord::make(context, clock_.now(), event, latencyMs, details,
                                      withCounters ? &counters_ : nullptr));
}

void VoiceOverlayHostController::reportTranscriptRevisionVisible(std::int64_t revision) {
    // Only the last revision is remembered: 3, 3, 4 gives two records, but 3, 4, 3 gives three.
    // Negative revisions are dropped.
    if (revision < 0 || lastLoggedVisibleTranscriptRevision_ == revision) return;
    lastLoggedVisibleTranscriptRevision_ = revision;
    logOverlayDiagnostic("transcript_visible", std::nullopt, "revision=" + std::to_string(revision));
}

} // namespace kestrova

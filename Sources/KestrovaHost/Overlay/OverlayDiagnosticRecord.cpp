/*
 * Builds one log record from a snapshot of the overlay, works out its latency and passes it to the
 * logger through the main queue. The functions keep no state between calls, so the caller supplies
 * the clock values and the context.
 */
#include "KestrovaHost/Overlay/OverlayDiagnosticRecord.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

VoiceOverlayDiagnosticEvent OverlayDiagnosticRecord::make(const OverlayDiagnosticContext& context, WallTime now,
                                                          const std::string& event,
                                                          std::optional<std::int64_t> latencyMs,
                                                          const std::optional<std::string>& details,
                                                          const OverlayDiagnosticCounters* counters) {
    VoiceOverlayDiagnosticEvent record;
    record.timestamp = VoiceOverlayDiagnosticEvent::timestampText(now);
    record.sessionID = context.sessionID;
    record.event = event;
    record.overlayImplementation = context.overlayImplementation;
    record.interactionMode = context.interactionMode;
    record.scene = context.scene;
    record.anchorStrategy = context.anchorStrategy;
    record.screenID = context.screenID;
    record.screenName = context.screenName;
    record.visualWidth = context.visualSize.width;
    record.visualHeight = context.visualSize.height;
    record.transcriptRevision = context.transcriptRevision;
    record.transcriptLineCount = context.transcriptLineCount;
    record.transcriptOverflow = context.transcriptOverflow;
    // A null pointer is allowed and leaves the six counter fields as a new record has them.
    if (counters) {
        record.panelFrameApplyCount = counters->panelFrameApplyCount;
        record.panelFrameNoopCount = counters->panelFrameNoopCount;
        record.mouseFollowFrameApplyCount = counters->mouseFollowFrameApplyCount;
        record.waveformLevelUpdateCount = counters->waveformLevelUpdateCount;
        record.transcriptLayoutUpdateCount = counters->transcriptLayoutUpdateCount;
        record.redundantPartialSkipCount = counters->redundantPartialSkipCount;
    }
    record.latencyMs = latencyMs;
    if (details) record.details = VoiceOverlayDiagnosticEvent::detailsText(*details);
    return record;
}

std::optional<std::int64_t> OverlayDiagnosticRecord::latencyMs(std::optional<double> startedAt, double now) {
    if (!startedAt) return std::nullopt;
    // A start of 10.0 and a now of 10.0375 give 37.5, stored as 37. A start later than now gives
    // 0, not a negative latency. NaN and infinity give no value, because converting them to an
    // integer is undefined.
    const double milliseconds = (now - *startedAt) * 1000;
    if (!std::isfinite(milliseconds)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(std::max(milliseconds, 0.0)));
}

void OverlayDiagnosticRecord::handOver(MainQueue& mainQueue, VoiceOverlayDiagnosticsLogger& logger,
                                       VoiceOverlayDiagnosticEvent record) {
    // The task holds a plain pointer, so the logger must still exist when the queue runs it. The
    // record is moved into the task, which is mutable so that it can move the record on to log().
    VoiceOverlayDiagnosticsLogger* target = &logger;
    mainQueue.post([target, record = std::move(record)]() mutable { target->log(std::move(record)); });
}

} // namespace kestrova

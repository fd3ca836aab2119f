// The overlay log's record as both overlay implementations build it: what the overlay shows at the moment of an
// event, the six session counters for the "session_summary" record only, and the hand-over to the logger from
// the main queue. One home, so the hosted overlay and the legacy panel write lines of one shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestrovaHost/Shared/VoiceOverlayDiagnosticsLogger.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

struct OverlayDiagnosticCounters {
    std::int64_t panelFrameApplyCount = 0;
    std::int64_t panelFrameNoopCount = 0;
    std::int64_t mouseFollowFrameApplyCount = 0;
    std::int64_t waveformLevelUpdateCount = 0;
    std::int64_t transcriptLayoutUpdateCount = 0;
    std::int64_t redundantPartialSkipCount = 0;
    bool operator==(const OverlayDiagnosticCounters&) const = default;
};

// What a record says about the overlay besides the event itself.
struct OverlayDiagnosticContext {
    std::string sessionID;
    std::string overlayImplementation; // "hosted" or "legacy"
    std::optional<std::string> interactionMode;
    std::string scene;
    std::string anchorStrategy;
    std::optional<std::string> screenID;
    std::optional<std::string> screenName;
    ScreenSize visualSize;
    std::optional<std::int64_t> transcriptRevision;
    std::optional<std::int64_t> transcriptLineCount;
    std::optional<bool> transcriptOverflow;
};

struct OverlayDiagnosticRecord {
    // Details are cut to their first 600 characters; counters are written only when given.
    static VoiceOverlayDiagnosticEvent make(const OverlayDiagnosticContext& context, WallTime now,
                                            const std::string& event, std::optional<std::int64_t> latencyMs,
                                            const std::optional<std::string>& details,
                                            const OverlayDiagnosticCounters* counters);
    // Whole milliseconds from `startedAt` to `now` (both seconds on one clock), truncated; none without a start.
    static std::optional<std::int64_t> latencyMs(std::optional<double> startedAt, double now);
    // The logger gets the record from the main queue; the caller never waits for the write.
    static void handOver(MainQueue& mainQueue, VoiceOverlayDiagnosticsLogger& logger,
                         VoiceOverlayDiagnosticEvent record);
};

} // namespace kestrova

// The record of the overlay log ("VoiceOverlay.jsonl"): one noteworthy overlay step, or the one "session_summary" of
// an overlay diagnostic session (the only record with the six counters). Builders stamp it with timestampText
// (milliseconds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct VoiceOverlayDiagnosticEvent {
    std::string timestamp;
    std::string sessionID;
    std::string event;
    std::optional<std::string> overlayImplementation; // "hosted" or "legacy"
    std::optional<std::string> interactionMode;
    std::optional<std::string> scene;
    std::optional<std::string> anchorStrategy;
    std::optional<std::string> screenID;
    std::optional<std::string> screenName;
    std::optional<double> visualWidth;
    std::optional<double> visualHeight;
    std::optional<std::int64_t> transcriptRevision;
    std::optional<std::int64_t> transcriptLineCount;
    std::optional<bool> transcriptOverflow;
    std::optional<std::int64_t> panelFrameApplyCount;
    std::optional<std::int64_t> panelFrameNoopCount;
    std::optional<std::int64_t> mouseFollowFrameApplyCount;
    std::optional<std::int64_t> waveformLevelUpdateCount;
    std::optional<std::int64_t> transcriptLayoutUpdateCount;
    std::optional<std::int64_t> redundantPartialSkipCount;
    std::optional<std::int64_t> latencyMs;
    // Free text; only its first 600 characters are kept, with no marker.
    std::optional<std::string> details;

    // The first 600 characters of a details text, unchanged otherwise.
    static std::string detailsText(std::string_view text);

    // The "timestamp" text of a record built at `date`: ISO 8601 in UTC with milliseconds.
    static std::string timestampText(WallTime date);

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova

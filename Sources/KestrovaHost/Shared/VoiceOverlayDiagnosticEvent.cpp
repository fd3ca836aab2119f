/*
 * Turns one overlay step into a JSON record. Unlike the recogniser's event, this one has no
 * consent step: the only text that is shortened is details, and that happens while jsonObject
 * runs. The stored field keeps its full length, so builders can assign it uncut.
 */
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticEvent.h"

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

std::string VoiceOverlayDiagnosticEvent::detailsText(std::string_view text) {
    // Counts graphemes rather than bytes, so a character made of several code points is not split.
    // A 1000-character text gives 600 characters, and a text already cut passes through unchanged.
    return text::graphemePrefix(text, 600);
}

std::string VoiceOverlayDiagnosticEvent::timestampText(WallTime date) {
    return dates::iso8601WithMilliseconds(date);
}

std::optional<json::JSON> VoiceOverlayDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("sessionID", sessionID);
    object.set("event", event);
    object.set("overlayImplementation", overlayImplementation);
    object.set("interactionMode", interactionMode);
    object.set("scene", scene);
    object.set("anchorStrategy", anchorStrategy);
    object.set("screenID", screenID);
    object.set("screenName", screenName);
    object.set("visualWidth", visualWidth);
    object.set("visualHeight", visualHeight);
    object.set("transcriptRevision", transcriptRevision);
    object.set("transcriptLineCount", transcriptLineCount);
    object.set("transcriptOverflow", transcriptOverflow);
    object.set("panelFrameApplyCount", panelFrameApplyCount);
    object.set("panelFrameNoopCount", panelFrameNoopCount);
    object.set("mouseFollowFrameApplyCount", mouseFollowFrameApplyCount);
    object.set("waveformLevelUpdateCount", waveformLevelUpdateCount);
    object.set("transcriptLayoutUpdateCount", transcriptLayoutUpdateCount);
    object.set("redundantPartialSkipCount", redundantPartialSkipCount);
    object.set("latencyMs", latencyMs);
    // The check comes first because detailsText needs an actual value to read.
    if (details) object.set("details", detailsText(*details));
    return object.result();
}

} // namespace kestrova

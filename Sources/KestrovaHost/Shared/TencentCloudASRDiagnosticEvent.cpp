/*
 * Turns one recognition-session step into a JSON record, with the user's words either shortened or
 * withheld. The two halves are separate: applyPlaintextRule rewrites the fields in place, and
 * jsonObject later hands over whatever the fields hold at that moment without checking consent
 * itself. The rule therefore has to run before the record is serialised, or the full texts go into
 * the JSON.
 */
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticEvent.h"

#include "KestrovaHost/Shared/DiagnosticText.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

// Works on the event itself, so the full texts are gone afterwards. Anything derived from them,
// such as the character counts, must be taken first. With consent a 200-character preview ends up
// as 183 characters: 180 of text and the three dots.
void TencentCloudASRDiagnosticEvent::applyPlaintextRule(bool plaintextAllowed) {
    constexpr std::size_t textLimit = 180;
    constexpr std::size_t hotwordLimit = 80;
    // A new field that can carry the user's words belongs in this list, since nothing later
    // filters it.
    for (auto* field : {&transcriptPreview, &bestAvailablePreview, &partialPreview, &finalPreview, &errorMessage}) {
        *field = diagnostics::gatedCut(plaintextAllowed, *field, textLimit, "...");
    }
    // The gate is fixed to true because these are the server's words; only the length limit
    // applies.
    serverMessage = diagnostics::gatedCut(true, serverMessage, textLimit, "...");
    if (!plaintextAllowed) {
        // Removes the words themselves but leaves hotwordCount and hasHotwords, so the log still
        // tells that hotwords were in use.
        selectedHotwords.reset();
    } else if (selectedHotwords) {
        for (auto& hotword : *selectedHotwords) hotword = diagnostics::cut(hotword, hotwordLimit, "...");
    }
}

std::string TencentCloudASRDiagnosticEvent::timestampText(WallTime date) {
    return dates::iso8601WithMilliseconds(date);
}

// Each key is spelled out by hand next to its field, so a field added to the struct stays out of
// the log until it gets a line here.
std::optional<json::JSON> TencentCloudASRDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("sessionID", sessionID);
    object.set("event", event);
    object.set("transcriptRevision", transcriptRevision);
    object.set("engineModelType", engineModelType);
    object.set("frameDurationMilliseconds", frameDurationMilliseconds);
    object.set("needVAD", needVAD);
    object.set("vadSilenceTime", vadSilenceTime);
    object.set("maxSpeakTime", maxSpeakTime);
    object.set("hasHotwords", hasHotwords);
    object.set("hotwordCount", hotwordCount);
    object.set("selectedHotwords", selectedHotwords);
    object.set("excludedScopedHotwordCount", excludedScopedHotwordCount);
    object.set("rejectedUnsafeHotwordCount", rejectedUnsafeHotwordCount);
    object.set("audioPipelineProfile", audioPipelineProfile);
    object.set("clientVADEnabled", clientVADEnabled);
    object.set("audioObservedFrameCount", audioObservedFrameCount);
    object.set("audioSpeechFrameCount", audioSpeechFrameCount);
    object.set("audioForwardedFrameCount", audioForwardedFrameCount);
    object.set("audioMeanRMS", audioMeanRMS);
    object.set("audioPeak", audioPeak);
    object.set("audioClippingRatio", audioClippingRatio);
    object.set("secondPassRiskScore", secondPassRiskScore);
    object.set("secondPassRiskReasons", secondPassRiskReasons);
    object.set("secondPassAvailable", secondPassAvailable);
    object.set("secondPassLatencyMs", secondPassLatencyMs);
    object.set("secondaryCharacters", secondaryCharacters);
    object.set("reconciliationSource", reconciliationSource);
    object.set("reconciliationReason", reconciliationReason);
    object.set("latencyMs", latencyMs);
    object.set("finishToFinalMs", finishToFinalMs);
    object.set("sliceType", sliceType);
    object.set("resultIndex", resultIndex);
    object.set("resultStartTimeMs", resultStartTimeMs);
    object.set("resultEndTimeMs", resultEndTimeMs);
    object.set("transcriptCharacters", transcriptCharacters);
    object.set("transcriptPreview", transcriptPreview);
    object.set("bestAvailableCharacters", bestAvailableCharacters);
    object.set("bestAvailablePreview", bestAvailablePreview);
    object.set("isStreamFinal", isStreamFinal);
    object.set("partialCharacters", partialCharacters);
    object.set("finalCharacters", finalCharacters);
    object.set("partialPreview", partialPreview);
    object.set("finalPreview", finalPreview);
    object.set("errorMessage", errorMessage);
    object.set("serverCode", serverCode);
    object.set("serverMessage", serverMessage);
    return object.result();
}

} // namespace kestrova

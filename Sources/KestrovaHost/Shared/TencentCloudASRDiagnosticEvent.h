// The record of the cloud-recogniser log ("TencentCloudASR.jsonl"): one step of a recognition session. Builders stamp
// it with timestampText (milliseconds), fill the texts uncut and then call applyPlaintextRule; counts are written
// either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct TencentCloudASRDiagnosticEvent {
    std::string timestamp;
    std::string sessionID;
    std::string event;
    std::optional<std::int64_t> transcriptRevision;
    std::optional<std::string> engineModelType;
    std::optional<std::int64_t> frameDurationMilliseconds;
    std::optional<bool> needVAD;
    std::optional<std::int64_t> vadSilenceTime;
    std::optional<std::int64_t> maxSpeakTime;
    std::optional<bool> hasHotwords;
    std::optional<std::int64_t> hotwordCount;
    std::optional<std::vector<std::string>> selectedHotwords;
    std::optional<std::int64_t> excludedScopedHotwordCount;
    std::optional<std::int64_t> rejectedUnsafeHotwordCount;
    std::optional<std::string> audioPipelineProfile;
    std::optional<bool> clientVADEnabled;
    std::optional<std::int64_t> audioObservedFrameCount;
    std::optional<std::int64_t> audioSpeechFrameCount;
    std::optional<std::int64_t> audioForwardedFrameCount;
    std::optional<double> audioMeanRMS;
    std::optional<double> audioPeak;
    std::optional<double> audioClippingRatio;
    std::optional<double> secondPassRiskScore;
    std::optional<std::vector<std::string>> secondPassRiskReasons;
    std::optional<bool> secondPassAvailable;
    std::optional<std::int64_t> secondPassLatencyMs;
    std::optional<std::int64_t> secondaryCharacters;
    std::optional<std::string> reconciliationSource;
    std::optional<std::string> reconciliationReason;
    std::optional<std::int64_t> latencyMs;
    std::optional<std::int64_t> finishToFinalMs;
    std::optional<std::int64_t> sliceType;
    std::optional<std::int64_t> resultIndex;
    std::optional<std::int64_t> resultStartTimeMs;
    std::optional<std::int64_t> resultEndTimeMs;
    std::optional<std::int64_t> transcriptCharacters;
    std::optional<std::string> transcriptPreview;
    std::optional<std::int64_t> bestAvailableCharacters;
    std::optional<std::string> bestAvailablePreview;
    std::optional<bool> isStreamFinal;
    std::optional<std::int64_t> partialCharacters;
    std::optional<std::int64_t> finalCharacters;
    std::optional<std::string> partialPreview;
    std::optional<std::string> finalPreview;
    std::optional<std::string> errorMessage;
    // What the recogniser itself said when it ended the session: a reply's error code or a close code, and its
    // message or close reason. The server's words, not the user's: kept without plain-text consent, cut as the
    // texts are, so a failure can always be told apart in the log.
    std::optional<std::int64_t> serverCode;
    std::optional<std::string> serverMessage;

    // Without plain-text consent selectedHotwords, the four previews and errorMessage are removed. With it each text
    // has its line breaks normalised (nothing trimmed) and is cut, when longer, to 180 characters (each hotword to
    // 80) followed by "..."; an empty hotword list stays an empty list. Call once, after filling the full texts.
    void applyPlaintextRule(bool plaintextAllowed);

    // The "timestamp" text of a record built at `date`: ISO 8601 in UTC with milliseconds.
    static std::string timestampText(WallTime date);

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova

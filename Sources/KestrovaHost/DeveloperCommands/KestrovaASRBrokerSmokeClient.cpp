/*
 * Runs one recording through the recorded-audio recogniser client under tighter smoke-test rules
 * and turns the noted moments into phase durations. options() lays the limits over the caller's
 * base, the client fills in the moments as it works, and transcribe() subtracts them.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeClient.h"

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenASRServerError.h"

namespace kestrova {

KestrovaFrozenTencentASRClient::Options KestrovaASRBrokerSmokeClient::options(KestrovaFrozenTencentASRClient::Options base) {
    // The first frame has its own, longer limit; ordinary frames and the end message share the
    // other one.
    base.firstFrameSendTimeoutSeconds = firstFrameSendTimeoutSeconds;
    base.frameSendTimeoutSeconds = sendTimeoutSeconds;
    base.endSendTimeoutSeconds = sendTimeoutSeconds;
    base.sendTimeoutMessage = "腾讯云 ASR 连接或发送超时";
    base.finalTimeoutSeconds = finalTimeoutSeconds;
    base.requireFinalText = true;
    return base;
}

std::int64_t KestrovaASRBrokerSmokeClient::milliseconds(WallTime from, WallTime to) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    // A difference of 1.9 ms counts as 1, and a negative one becomes 0.
    return elapsed > 0 ? elapsed : 0;
}

KestrovaASRBrokerSmokeAttempt KestrovaASRBrokerSmokeClient::transcribe(const std::string& pcm,
                                                                       const TencentCloudRealtimeASRConfiguration& configuration,
                                                                       const KestrovaFrozenTencentASRClient::Options& base) {
    KestrovaFrozenTencentASRClient::Moments moments;
    KestrovaFrozenASRResult result;
    try {
        // Only the recogniser's refusal is translated, keeping its code and message; other
        // exceptions pass through unchanged.
        result = KestrovaFrozenTencentASRClient::transcribe(pcm, configuration, options(base), moments);
    } catch (const KestrovaFrozenASRServerError& refused) {
        // The smoke report records the error's type only: every failure of this client is the command's own error.
        throw KestrovaEvalCommandError::recognizerErrorCode(refused.code(), refused.serverMessage());
    }
    if (!moments.connected) throw KestrovaEvalCommandError::invalidManifest("腾讯云 ASR 未确认连接就绪");
    // The client only returns after a final with text, so both moments are set.
    const auto finalAt = moments.finalAt.value_or(moments.start);
    // With the start at 0, connection at 120, first partial at 900, finish request at 4000 and
    // final at 4600 ms, the figures are 120, 900, 600 and 4600. The finish-to-final time alone is
    // not measured from the start; a missing first partial gives 0.
    return {.transcriptCharacters = static_cast<std::int64_t>(text::graphemeCount(result.transcript)),
            .revisionCount = moments.trimmedRevisionCount,
            .connectionMilliseconds = milliseconds(moments.start, *moments.connected),
            .firstPartialMilliseconds = milliseconds(moments.start, moments.firstPartial.value_or(moments.start)),
            .finishToFinalMilliseconds = milliseconds(moments.finishRequested.value_or(moments.start), finalAt),
            .durationMilliseconds = milliseconds(moments.start, finalAt)};
}

} // namespace kestrova

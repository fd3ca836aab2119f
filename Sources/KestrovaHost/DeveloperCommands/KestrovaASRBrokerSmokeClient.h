// The credential smoke test's recogniser client: one recording over one new signed connection at real-time pace,
// then the end message and the final result, timed phase by phase. It is the recorded-audio client with the smoke
// test's limits (5.5 s for the first frame, which waits for the handshake, 5 s for every later send) and its
// stricter final (blank text fails). Blocking; one call owns its connection from opening to close (code 1001).
#pragma once

#include <string>

#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaHost/DeveloperCommands/KestrovaASRBrokerSmokeCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"

namespace kestrova {

struct KestrovaASRBrokerSmokeClient {
    static constexpr double firstFrameSendTimeoutSeconds = 5.5;
    static constexpr double sendTimeoutSeconds = 5;
    static constexpr double finalTimeoutSeconds = 20;

    // The smoke test's limits over `base` (which keeps its endpoint and connection options).
    static KestrovaFrozenTencentASRClient::Options options(KestrovaFrozenTencentASRClient::Options base = {});

    // Throws the signer's error, KestrovaEvalCommandError::invalidManifest ("腾讯云 ASR 连接或发送超时",
    // "腾讯云 ASR 等待 final 超时", "腾讯云 ASR 返回错误码 <code>" with the recogniser's message kept in the error,
    // "腾讯云 ASR final 不包含转写文本", "腾讯云 ASR 未确认连接就绪"), KestrovaFrozenASRTransportError, or the message
    // decoder's error.
    static KestrovaASRBrokerSmokeAttempt transcribe(const std::string& pcm,
                                                    const TencentCloudRealtimeASRConfiguration& configuration,
                                                    const KestrovaFrozenTencentASRClient::Options& base = {});

    // Whole milliseconds from `from` to `to`, truncated toward zero, 0 when negative.
    static std::int64_t milliseconds(WallTime from, WallTime to);
};

} // namespace kestrova

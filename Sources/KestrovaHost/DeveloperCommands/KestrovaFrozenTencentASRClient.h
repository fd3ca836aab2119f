// Streams one stored recording to the cloud recogniser: 200 ms frames (6,400 bytes) at real-time pace, then the
// end message, and collects the final transcript, its revision count and the finished sentences with their word
// timings. Blocking: it runs on the evaluation's background thread. When the recogniser answers with an error
// while audio is still being sent, sending stops and that error is the one reported.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRConfiguration.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"

namespace kestrova {

// The connection failed or closed before the final message (the message is the transport's, never the URL).
class KestrovaFrozenASRTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct KestrovaFrozenTencentASRClient {
    static constexpr std::size_t frameBytes = 6400;
    static constexpr int closeCode = 1001;

    struct Options {
        // Where the recogniser is reached; none: the recogniser's own host over wss. The URL stays signed for the
        // recogniser's host.
        struct Endpoint {
            std::string scheme = "wss";
            std::string host;
            int port = 443;
        };
        std::optional<Endpoint> endpoint;
        WebSocketClient::Options client;
        double frameSendTimeoutSeconds = 20;
        // The first frame's send also waits for the opening handshake; none: `frameSendTimeoutSeconds`.
        std::optional<double> firstFrameSendTimeoutSeconds;
        // None: the end message is awaited without a limit of its own.
        std::optional<double> endSendTimeoutSeconds;
        std::string sendTimeoutMessage = "腾讯云 ASR 发送音频帧超时";
        double finalTimeoutSeconds = 20;
        // A final message whose text is blank fails the attempt instead of ending it with an empty transcript.
        bool requireFinalText = false;
    };

    // When the phases of one call happened (wall clock), for callers that measure the recogniser.
    struct Moments {
        WallTime start;
        std::optional<WallTime> connected;       // the first audio frame was sent
        std::optional<WallTime> finishRequested; // just before the end message
        std::optional<WallTime> firstPartial;    // the first non-blank text
        std::optional<WallTime> finalAt;         // the final message was processed
        // Changes of the visible text, trimmed of white space, over the whole stream.
        std::int64_t trimmedRevisionCount = 0;
    };

    // Throws the signer's error, KestrovaEvalCommandError::invalidManifest (send or final time-out),
    // KestrovaFrozenASRServerError (an error code from the recogniser, with its message),
    // KestrovaFrozenASRTransportError, or the message decoder's error.
    static KestrovaFrozenASRResult transcribe(const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration,
                                              const Options& options);
    static KestrovaFrozenASRResult transcribe(const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration);
    // As above, filling `moments` as the call goes (also when it throws).
    static KestrovaFrozenASRResult transcribe(const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration,
                                              const Options& options, Moments& moments);
};

} // namespace kestrova

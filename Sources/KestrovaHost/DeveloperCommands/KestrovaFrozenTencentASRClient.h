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
        double finalTimeoutSeconds = 20;
    };

    // Throws the signer's error, KestrovaEvalCommandError::invalidManifest (send or final time-out, an error code
    // from the recogniser), KestrovaFrozenASRTransportError, or the message decoder's error.
    static KestrovaFrozenASRResult transcribe(const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration,
                                              const Options& options);
    static KestrovaFrozenASRResult transcribe(const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration);
};

} // namespace kestrova

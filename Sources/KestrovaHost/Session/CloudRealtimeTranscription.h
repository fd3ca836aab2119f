// The cloud realtime recogniser as the application builds it (default audio capture, the local second pass,
// credentials from the coordinator) and seen through what the shell asks of it.
#pragma once

#include <memory>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialCoordinator.h"
#include "KestrovaHost/Recognition/TencentCloudRealtimeTranscriptionService.h"
#include "KestrovaHost/Session/RealtimeTranscriptionControlling.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

class CloudRealtimeTranscription final : public RealtimeTranscriptionControlling {
public:
    static constexpr double connectionTimeoutSeconds = 5.0;
    static constexpr const char* captureQueueLabel = "com.kestrova.audio-capture.frames";
    // A recogniser on this machine for end-to-end runs ("ws://127.0.0.1:PORT"); see loopbackEndpointOverride.
    static constexpr const char* recognizerEndpointEnvironmentKey = "KESTROVA_RECOGNIZER_ENDPOINT";

    // The endpoint the environment names, honoured only when its host is 127.0.0.1 or ::1 (and the scheme ws or
    // wss), so signed requests can never be sent to another machine; none otherwise.
    static std::optional<TencentCloudRealtimeTranscriptionService::Endpoint> loopbackEndpointOverride(
        const Environment& environment);

    // The recogniser over the coordinator's synchronous credentials.
    static std::shared_ptr<CloudRealtimeTranscription> make(
        std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator, const Environment& environment);

    explicit CloudRealtimeTranscription(std::shared_ptr<TencentCloudRealtimeTranscriptionService> service)
        : service_(std::move(service)) {}

    RealtimeTranscriptionState state() const override;
    Status status() const override;
    std::optional<RealtimeTranscriptSnapshot> currentTranscriptSnapshot() const override {
        return service_->currentTranscriptSnapshot();
    }
    void start(const std::optional<std::string>& sessionID, const VoicePersonalDictionary& personalDictionary,
               const std::optional<VoiceRewriteContext>& rewriteContext, EventHandler onEvent) override {
        service_->start(sessionID, personalDictionary, rewriteContext, std::move(onEvent));
    }
    void finish() override { service_->finish(); }
    void retryLastTransportFailure() override { service_->retryLastTransportFailure(); }
    void cancel() override { service_->cancel(); }

    const std::shared_ptr<TencentCloudRealtimeTranscriptionService>& service() const { return service_; }

private:
    std::shared_ptr<TencentCloudRealtimeTranscriptionService> service_;
};

} // namespace kestrova

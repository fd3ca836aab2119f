#include "KestrovaHost/Session/CloudRealtimeTranscription.h"

#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Recognition/LocalVoiceRiskSecondPass.h"
#include "KestrovaHost/Recognition/VoiceHostResolutionProbe.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

std::shared_ptr<CloudRealtimeTranscription> CloudRealtimeTranscription::make(
    std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator, const Environment& environment) {
    auto capture = std::make_shared<AudioCaptureService>(makeProcessAudioEngine(),
                                                         std::make_shared<SerialQueue>(captureQueueLabel));
    auto secondPass = std::make_shared<LocalVoiceRiskSecondPass>(
        std::make_shared<const VoiceRiskSecondPassASRService>(VoiceRiskSecondPassASRService::applicationDefault(environment)));
    auto loader = [coordinator] { return coordinator->credentialsForTranscription(); };
    auto service = std::make_shared<TencentCloudRealtimeTranscriptionService>(
        std::move(capture), nullptr, connectionTimeoutSeconds, std::move(secondPass), &VoiceHostResolutionProbe::resolve,
        std::move(loader));
    return std::make_shared<CloudRealtimeTranscription>(std::move(service));
}

namespace {

RealtimeTranscriptionState shellState(TencentCloudRealtimeTranscriptionService::State state) {
    switch (state) {
    case TencentCloudRealtimeTranscriptionService::State::idle: return RealtimeTranscriptionState::idle;
    case TencentCloudRealtimeTranscriptionService::State::running: return RealtimeTranscriptionState::running;
    case TencentCloudRealtimeTranscriptionService::State::finishing: return RealtimeTranscriptionState::finishing;
    }
    return RealtimeTranscriptionState::idle;
}

} // namespace

RealtimeTranscriptionState CloudRealtimeTranscription::state() const { return shellState(service_->state()); }

RealtimeTranscriptionControlling::Status CloudRealtimeTranscription::status() const {
    const TencentCloudRealtimeTranscriptionService::Status status = service_->status();
    return {shellState(status.state), status.hasPendingTransportRetryRequest, status.currentSessionID};
}

} // namespace kestrova

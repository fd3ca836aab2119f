/*
 * Builds the cloud recogniser with its audio capture, second pass and credential loader, and
 * translates its states into those the shell knows. The environment may redirect it to a
 * recogniser on this machine; that override is checked once, while the service is built. After
 * that the wrapper adds no state: each query goes to the service and is converted on the way back.
 */
#include "KestrovaHost/Session/CloudRealtimeTranscription.h"

#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaHost/Recognition/LocalVoiceRiskSecondPass.h"
#include "KestrovaHost/Recognition/VoiceHostResolutionProbe.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Network/URL.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova {

std::shared_ptr<CloudRealtimeTranscription> CloudRealtimeTranscription::make(
    std::shared_ptr<KestrovaASRSessionCredentialCoordinator> coordinator, const Environment& environment) {
    auto capture = std::make_shared<AudioCaptureService>(makeProcessAudioEngine(),
                                                         std::make_shared<SerialQueue>(captureQueueLabel));
    auto secondPass = std::make_shared<LocalVoiceRiskSecondPass>(
        std::make_shared<const VoiceRiskSecondPassASRService>(VoiceRiskSecondPassASRService::applicationDefault(environment)));
    // The loader holds the coordinator by shared pointer, so credentials can be fetched for as
    // long as the service keeps the loader.
    auto loader = [coordinator] { return coordinator->credentialsForTranscription(); };
    TencentCloudRealtimeTranscriptionService::Options options;
    options.endpoint = loopbackEndpointOverride(environment);
    // A variable that is set but rejected is reported on the console, since the recogniser would
    // otherwise silently use its usual endpoint. Building goes on without the override.
    if (!options.endpoint && environmentValue(environment, recognizerEndpointEnvironmentKey)) {
        console()->writeErrorLine(std::string("Kestrova: ") + recognizerEndpointEnvironmentKey +
                                  " is ignored: only ws or wss to 127.0.0.1 or ::1 is honoured.");
    }
    auto service = std::make_shared<TencentCloudRealtimeTranscriptionService>(
        std::move(capture), nullptr, connectionTimeoutSeconds, std::move(secondPass), &VoiceHostResolutionProbe::resolve,
        std::move(loader), std::move(options));
    return std::make_shared<CloudRealtimeTranscription>(std::move(service));
}

std::optional<TencentCloudRealtimeTranscriptionService::Endpoint> CloudRealtimeTranscription::loopbackEndpointOverride(
    const Environment& environment) {
    const auto value = environmentValue(environment, recognizerEndpointEnvironmentKey);
    if (!value) return std::nullopt;
    // Blanks around the value are dropped first, so a stray space does not spoil the override.
    const auto url = URL::parse(text::trimmed(*value));
    if (!url || (url->scheme() != "ws" && url->scheme() != "wss")) return std::nullopt;
    // The address itself, not a name: "localhost" could be resolved elsewhere.
    if (url->host() != "127.0.0.1" && url->host() != "[::1]") return std::nullopt;
    TencentCloudRealtimeTranscriptionService::Endpoint endpoint;
    endpoint.scheme = url->scheme();
    endpoint.host = url->host(); // brackets kept: it goes into a URL
    // Without a port the scheme's standard one applies: 443 for wss, 80 for ws.
    endpoint.port = url->port().value_or(url->scheme() == "wss" ? 443 : 80);
    return endpoint;
}

namespace {

// Maps by name and not by number, so the two enums may be ordered differently.
RealtimeTranscriptionState shellState(TencentCloudRealtimeTranscriptionService::State state) {
    switch (state) {
    case TencentCloudRealtimeTranscriptionService::State::idle: return RealtimeTranscriptionState::idle;
    case TencentCloudRealtimeTranscriptionService::State::running: return RealtimeTranscriptionState::running;
    case TencentCloudRealtimeTranscriptionService::State::finishing: return RealtimeTranscriptionState::finishing;
    }
    // Reached only by a value outside the three cases, which the shell then sees as idle.
    return RealtimeTranscriptionState::idle;
}

} // namespace

RealtimeTranscriptionState CloudRealtimeTranscription::state() const { return shellState(service_->state()); }

// The state is converted from the one status copy, so all three fields come from the same reading.
RealtimeTranscriptionControlling::Status CloudRealtimeTranscription::status() const {
    const TencentCloudRealtimeTranscriptionService::Status status = service_->status();
    return {shellState(status.state), status.hasPendingTransportRetryRequest, status.currentSessionID};
}

} // namespace kestrova

/*
 * Each method forwards to the shared service; only the availability check adds something, joining
 * the service's own configuration with the file manager kept here by reference. The service
 * pointer must not be null, since the methods use it without a check.
 */
#include "KestrovaHost/Recognition/LocalVoiceRiskSecondPass.h"

namespace kestrova {

LocalVoiceRiskSecondPass::LocalVoiceRiskSecondPass(std::shared_ptr<const VoiceRiskSecondPassASRService> service,
                                                   const FileManager& fileManager)
    : service_(std::move(service)), fileManager_(fileManager) {}

const LocalSenseVoiceTranscriptionConfiguration& LocalVoiceRiskSecondPass::configuration() const {
    return service_->configuration();
}

bool LocalVoiceRiskSecondPass::isAvailable() const {
    return VoiceRiskSecondPassASRService::isAvailable(service_->configuration(), fileManager_);
}

std::string LocalVoiceRiskSecondPass::transcribe(const std::vector<std::uint8_t>& pcm16LittleEndian,
                                                 std::int64_t sampleRate, std::int64_t channelCount) {
    return service_->transcribeAndWait(pcm16LittleEndian, sampleRate, channelCount);
}

} // namespace kestrova

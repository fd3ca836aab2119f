// The realtime recogniser's second pass on this machine: the local SenseVoice service behind the interface the
// recogniser's completion calls. What the application hands the recogniser.
#pragma once

#include <memory>

#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassRecognizing.h"
#include "KestrovaPlatform/Base/FileManager.h"

namespace kestrova {

class LocalVoiceRiskSecondPass final : public VoiceRiskSecondPassRecognizing {
public:
    // `fileManager` answers isAvailable and must outlive the object.
    explicit LocalVoiceRiskSecondPass(std::shared_ptr<const VoiceRiskSecondPassASRService> service,
                                      const FileManager& fileManager = FileManager::defaultManager());

    const LocalSenseVoiceTranscriptionConfiguration& configuration() const override;
    bool isAvailable() const override;
    // Runs the service on the calling thread until its text, its error or its time limit.
    std::string transcribe(const std::vector<std::uint8_t>& pcm16LittleEndian, std::int64_t sampleRate,
                           std::int64_t channelCount) override;

private:
    std::shared_ptr<const VoiceRiskSecondPassASRService> service_;
    const FileManager& fileManager_;
};

} // namespace kestrova

#include "KestrovaHost/DeveloperCommands/KestrovaEvalCommand.h"

#include "KestrovaHost/DeveloperCommands/KestrovaASREvalCommand.h"
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenTencentASRClient.h"
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"

namespace kestrova {

// The ASR evaluation is complete here. The rewrite evaluation and the two smoke tests join this table when the
// rewrite service and the smoke-test recogniser client exist; until then the entry says the task is missing.
KestrovaEvalTasks KestrovaEvalTasks::standard() {
    KestrovaEvalTasks tasks;
    tasks.asrEvaluation = [](const std::vector<std::string>& arguments, const std::filesystem::path& folder) {
        const auto secondPass = std::make_shared<VoiceRiskSecondPassASRService>(VoiceRiskSecondPassASRService::applicationDefault());
        KestrovaASREvalDependencies dependencies{
            .transcribe = [](const std::string& pcm, const TencentCloudRealtimeASRConfiguration& configuration) {
                return KestrovaFrozenTencentASRClient::transcribe(pcm, configuration);
            },
            .secondPassAvailable = [secondPass] {
                return VoiceRiskSecondPassASRService::isAvailable(secondPass->configuration());
            },
            .secondPass = [secondPass](const KestrovaFrozenPCM& pcm) {
                return secondPass->transcribeAndWait(std::vector<std::uint8_t>(pcm.data.begin(), pcm.data.end()),
                                                     pcm.sampleRate, pcm.channelCount);
            }};
        return KestrovaASREvalCommand::run(arguments, folder, dependencies);
    };
    return tasks;
}

} // namespace kestrova

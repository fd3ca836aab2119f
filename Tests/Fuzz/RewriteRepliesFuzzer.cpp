// Feeds arbitrary bytes to the rewrite client's readers of outside text: a chat-completion reply body, a provider
// file "DeepSeek.json" (read as the active endpoint, a named provider and the menu), and a workflow-classification
// answer. Each either reads the input or refuses it with its own error; a provider set that reads survives being
// written and read again, and no endpoint read from a file points plain http at another machine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Rewriting/AppWorkflowClassification.h"
#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"

namespace {

using namespace kestrova;
using fuzz::check;

void chatReply(std::string_view bytes) {
    try {
        const auto response = DeepSeekChatCompletionResponse::decode(bytes);
        // What the reply carried survives a request that quotes it back.
        for (const auto& choice : response.choices) {
            DeepSeekChatCompletionRequest request;
            request.messages = {{"user", choice.message.content}};
            check(!request.encoded().empty());
        }
    } catch (const DeepSeekChatCompletionDecodingError&) {
    }
}

void providerFile(std::string_view bytes) {
    if (const auto decoded = MultiProviderFileConfiguration::decode(bytes)) {
        const auto again = MultiProviderFileConfiguration::decode(decoded->encoded());
        check(again.has_value());
        check(again->activeProvider == decoded->activeProvider);
        check(again->providers.has_value() == decoded->providers.has_value());
        if (decoded->providers) check(again->providers->size() == decoded->providers->size());
    }
    const auto file = fuzz::writePrivateFile("DeepSeek.json", bytes);
    try {
        const auto configuration = DeepSeekCredentialStore::loadConfiguration(Environment{}, file, std::nullopt);
        check(configuration.baseURL.isSecureOrLoopback());
        check(configuration.maxOutputTokens >= 32);
    } catch (const DeepSeekProviderFileError&) {
    }
    try {
        const auto menu = DeepSeekCredentialStore::availableProviderOptions(file, std::nullopt);
        check(!menu.options.empty());
        DeepSeekCredentialStore::loadConfiguration(menu.selectedProviderID, file, std::nullopt);
    } catch (const DeepSeekProviderFileError&) {
    } catch (const DeepSeekCredentialStoreError&) {
    }
}

void classificationReply(std::string_view bytes) {
    try {
        const auto result = AppWorkflowClassificationPrompt::classification(bytes);
        check(result.confidence >= 0 && result.confidence <= 1);
    } catch (const AppWorkflowClassificationDecodingError&) {
    } catch (const DeepSeekFinalRewriteError& error) {
        check(error.errorCase() == DeepSeekFinalRewriteError::Case::invalidResponse);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    chatReply(bytes);
    providerFile(bytes);
    classificationReply(bytes);
    return 0;
}

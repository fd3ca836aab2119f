/*
 * Derives a gateway configuration from the token provider's current state, with two early exits
 * that yield none. The control plane is checked first, so no token is requested when there is
 * none.
 */
#include "KestrovaHost/Rewriting/KestrovaAIGatewayClient.h"

#include <algorithm>

namespace kestrova {

KestrovaAIGatewayClient::KestrovaAIGatewayClient(std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider)
    : tokenProvider_(std::move(tokenProvider)) {}

boost::asio::awaitable<std::optional<DeepSeekFinalRewriteConfiguration>> KestrovaAIGatewayClient::configuration(
    std::optional<DeepSeekFinalRewriteConfiguration> fallback) const {
    const auto controlPlane = tokenProvider_->configuration();
    if (!controlPlane) co_return std::nullopt;
    const std::optional<std::string> token = co_await tokenProvider_->accessToken(false);
    if (!token) co_return std::nullopt;

    // The base supplies only model, limits, thinking mode and temperature; its address and
    // credentials are replaced below.
    const DeepSeekFinalRewriteConfiguration base =
        fallback ? *fallback
                 : DeepSeekFinalRewriteConfiguration(providerID, DeepSeekCredentials(), controlPlane->baseURL,
                                                     DeepSeekProviderPresets::deepSeekFlashModel, 12, 2048,
                                                     DeepSeekThinkingMode::disabled, std::nullopt);
    // A base of 8 s and 4096 tokens becomes 12 s and 2048; one of 30 s and 10 tokens becomes 30 s
    // and 32.
    co_return DeepSeekFinalRewriteConfiguration(
        providerID, DeepSeekCredentials(*token), controlPlane->baseURL.appendingPathComponent("v1/ai"), base.model,
        std::max(base.timeoutSeconds, 12.0), std::clamp<std::int64_t>(base.maxOutputTokens, 32, 2048),
        base.thinkingMode, base.fixedTemperature);
}

} // namespace kestrova

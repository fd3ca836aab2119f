// The maker's own AI gateway: when a control plane is configured and its access token is at hand, a model request
// goes to "<control plane>/v1/ai" with that token instead of the directly configured provider. No state; every
// call reads the token provider afresh.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"

namespace kestrova {

class KestrovaAIGatewayClient {
public:
    static constexpr const char* providerID = "kestrova_gateway";

    explicit KestrovaAIGatewayClient(std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider);

    const KestrovaControlPlaneTokenProvider& tokenProvider() const { return *tokenProvider_; }

    // The gateway endpoint built from `fallback` (or a built-in base): model, thinking mode and fixed temperature
    // kept, at least 12 s, output tokens clamped into 32...2048. None without a control plane or a token; the
    // token provider's errors pass through.
    boost::asio::awaitable<std::optional<DeepSeekFinalRewriteConfiguration>> configuration(
        std::optional<DeepSeekFinalRewriteConfiguration> fallback) const;

private:
    std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider_;
};

} // namespace kestrova

// One control-plane exchange that returns temporary recogniser credentials, authenticated with the control-plane
// access token; an answer of 401 gets one retry with a freshly issued token. Holds no mutable state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionRequesting.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

class KestrovaASRSessionClient final : public KestrovaASRSessionRequesting {
public:
    static constexpr double defaultTimeoutSeconds = 12.0;
    // Credentials with this much life or less are refused.
    static constexpr double minimumRemainingLifetime = 60.0;

    KestrovaASRSessionClient(std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider,
                             std::shared_ptr<HTTPClient> session = sharedHTTPClient(),
                             const Clock& clock = systemClock(), double timeoutSeconds = defaultTimeoutSeconds);

    std::optional<KestrovaControlPlaneConfiguration> controlPlaneConfiguration() const override;

    // Temporary credentials valid for more than 60 s. Throws KestrovaASRSessionError (brokerUnavailable also when
    // no control plane or no access token is there, with "control_plane_unavailable" or "access_token_unavailable"),
    // URLError for transport failures and KestrovaControlPlaneDecodingError for an undecodable success body.
    boost::asio::awaitable<TencentCloudASRCredentials> requestTemporaryCredentials() override;

private:
    boost::asio::awaitable<TencentCloudASRCredentials> request(std::string accessToken);

    std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider_;
    std::shared_ptr<HTTPClient> session_;
    const Clock& clock_;
    double timeoutSeconds_;
};

} // namespace kestrova

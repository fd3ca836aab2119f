// How the credential coordinator sees the control-plane client (a test double stands in for it in tests).
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneConfiguration.h"

namespace kestrova {

class KestrovaASRSessionRequesting {
public:
    virtual ~KestrovaASRSessionRequesting() = default;
    // None means that no control plane is configured.
    virtual std::optional<KestrovaControlPlaneConfiguration> controlPlaneConfiguration() const = 0;
    virtual boost::asio::awaitable<TencentCloudASRCredentials> requestTemporaryCredentials() = 0;
};

} // namespace kestrova

// The one supplier of control-plane access for the first-party clients: the configuration loaded at start-up and
// the control-plane access token, which lives only in a secret item of its own (never in the environment, a plain
// file or a log line). Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "KestrovaHost/ControlPlane/KestrovaControlPlaneConfiguration.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

class KestrovaControlPlaneTokenProvider {
public:
    static constexpr const char* keychainService = "com.kestrova.mac.control-plane";
    static constexpr const char* keychainAccount = "access-token";

    explicit KestrovaControlPlaneTokenProvider(
        std::optional<KestrovaControlPlaneConfiguration> configuration = KestrovaControlPlaneConfiguration::load(),
        std::shared_ptr<SecretStore> secrets = standardSecretStore());

    // None when no control plane is configured.
    const std::optional<KestrovaControlPlaneConfiguration>& configuration() const { return configuration_; }

    // The current token (read once, then kept) when forceRefresh is false; read again from the secret item when
    // true. None when the item is missing, unreadable or blank.
    boost::asio::awaitable<std::optional<std::string>> accessToken(bool forceRefresh) const;

private:
    std::optional<std::string> readToken() const;

    std::optional<KestrovaControlPlaneConfiguration> configuration_;
    std::shared_ptr<SecretStore> secrets_;
    mutable std::mutex mutex_;
    mutable bool hasRead_ = false;
    mutable std::optional<std::string> token_;
};

} // namespace kestrova

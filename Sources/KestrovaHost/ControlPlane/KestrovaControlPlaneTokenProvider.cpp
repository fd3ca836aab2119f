/*
 * Supplies the control-plane access token from the secret store and keeps the last result in
 * memory. accessToken() takes the mutex, calls readToken() on the first request or a forced
 * refresh, and returns a copy of the cached value.
 */
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

KestrovaControlPlaneTokenProvider::KestrovaControlPlaneTokenProvider(
    std::optional<KestrovaControlPlaneConfiguration> configuration, std::shared_ptr<SecretStore> secrets)
    : configuration_(std::move(configuration)), secrets_(std::move(secrets)) {}

std::optional<std::string> KestrovaControlPlaneTokenProvider::readToken() const {
    if (!secrets_) return std::nullopt;
    SecretReadResult item = secrets_->read(keychainService, keychainAccount);
    if (item.status != secretStatus::success || !item.data) return std::nullopt;
    std::string token = text::trimmed(*item.data);
    if (token.empty()) return std::nullopt;
    return token;
}

boost::asio::awaitable<std::optional<std::string>> KestrovaControlPlaneTokenProvider::accessToken(
    bool forceRefresh) const {
    std::lock_guard lock(mutex_);
    // A result of none is cached too, so a token stored later is seen only after a forced refresh.
    if (forceRefresh || !hasRead_) {
        token_ = readToken();
        hasRead_ = true;
    }
    co_return token_;
}

} // namespace kestrova

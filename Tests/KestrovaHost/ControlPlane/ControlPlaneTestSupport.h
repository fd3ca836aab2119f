// Shared pieces of the control-plane tests: a token provider over an in-memory secret store and reply bodies.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova::testing {

inline void storeAccessToken(SecretStore& secrets, const std::string& token) {
    secrets.write(KestrovaControlPlaneTokenProvider::keychainService, KestrovaControlPlaneTokenProvider::keychainAccount,
                  token);
}

inline std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProviderFor(const std::string& baseURL,
                                                                           std::shared_ptr<SecretStore> secrets) {
    return std::make_shared<KestrovaControlPlaneTokenProvider>(
        KestrovaControlPlaneConfiguration{*URL::parse(baseURL)}, std::move(secrets));
}

// A session reply whose credentials expire `lifetime` seconds after the clock's now.
inline std::string sessionBody(const Clock& clock, double lifetime, const std::string& token = "session-token",
                               const std::string& appID = "1300000000") {
    const auto expiry = clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(lifetime));
    return R"({"appID":")" + appID + R"(","secretID":"AKIDtemp","secretKey":"temp-key","token":")" + token +
           R"(","expiresAt":")" + dates::iso8601(expiry) + R"("})";
}

} // namespace kestrova::testing

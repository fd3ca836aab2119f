/*
 * Keeps temporary credentials as compact JSON in a single secret item and reads them back. Reading
 * turns every handled failure into "nothing stored", which leads the coordinator to request new
 * credentials, whereas a failed write is reported to the caller.
 */
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"

namespace kestrova {

KestrovaASRSessionCredentialStore::KestrovaASRSessionCredentialStore(std::shared_ptr<SecretStore> secrets)
    : secrets_(std::move(secrets)) {}

std::optional<TencentCloudASRCredentials> KestrovaASRSessionCredentialStore::load() {
    std::lock_guard guard(lock_);
    SecretReadResult item = secrets_->read(keychainService, keychainAccount);
    if (item.status != secretStatus::success || !item.data) return std::nullopt;
    auto object = json::parse(*item.data);
    if (!object) return std::nullopt;
    try {
        // Dates go through the same parser as the control plane's replies; a value that yields no
        // text yields no date.
        return TencentCloudASRCredentials::fromJSON(*object, [](const nlohmann::json& value) {
            auto text = json::string(value);
            return text ? KestrovaControlPlaneJSON::parseDate(*text) : std::nullopt;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void KestrovaASRSessionCredentialStore::save(const TencentCloudASRCredentials& credentials) {
    // Encoding happens before the lock and the store are touched.
    const std::string data = json::compact(credentials.toJSON());
    std::lock_guard guard(lock_);
    const std::int32_t status = secrets_->write(keychainService, keychainAccount, data);
    if (status != secretStatus::success) throw KestrovaASRSessionError::keychainFailure(status);
}

void KestrovaASRSessionCredentialStore::remove() {
    std::lock_guard guard(lock_);
    secrets_->remove(keychainService, keychainAccount);
}

} // namespace kestrova

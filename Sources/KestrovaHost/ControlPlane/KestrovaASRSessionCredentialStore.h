// The latest temporary recogniser credentials, kept in one secret item. One lock guards every read, replace and
// delete, so a dictation start sees either the old item or the new one.
#pragma once

#include <memory>
#include <mutex>

#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStoring.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

class KestrovaASRSessionCredentialStore final : public KestrovaASRSessionCredentialStoring {
public:
    static constexpr const char* keychainService = "com.kestrova.mac.asr-session";
    static constexpr const char* keychainAccount = "temporary-credentials-v1";

    explicit KestrovaASRSessionCredentialStore(std::shared_ptr<SecretStore> secrets = standardSecretStore());

    // None when there is no item or it cannot be read or decoded.
    std::optional<TencentCloudASRCredentials> load() override;
    // Replaces the item in one step (never deleting first, so a failed save keeps the credentials stored before).
    // Throws KestrovaASRSessionError::keychainFailure with the store's status.
    void save(const TencentCloudASRCredentials& credentials) override;
    void remove() override;

private:
    std::shared_ptr<SecretStore> secrets_;
    std::mutex lock_;
};

} // namespace kestrova

// How the credential coordinator sees the store of the latest temporary recogniser credentials.
#pragma once

#include <optional>

#include "KestrovaCore/Recognition/TencentCloudASRCredentials.h"

namespace kestrova {

class KestrovaASRSessionCredentialStoring {
public:
    virtual ~KestrovaASRSessionCredentialStoring() = default;
    virtual std::optional<TencentCloudASRCredentials> load() = 0;
    // Throws KestrovaASRSessionError::keychainFailure.
    virtual void save(const TencentCloudASRCredentials& credentials) = 0;
    // Never fails; a missing item is no failure.
    virtual void remove() = 0;
};

} // namespace kestrova

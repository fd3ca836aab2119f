// Secret items in the desktop's Secret Service (gnome-keyring, KWallet…) through libsecret, as binary values under
// the attributes "service" and "account". Whether the service answers is asked on first use; when it does not, the
// private file store keeps the items instead and one console line says so. Items an earlier version kept in the file
// store are still read when the service has none, and leave the file once written to the service.
// Thread-safe; calls block on the session bus (a locked keyring may ask the user to unlock it).
#pragma once

#include <memory>
#include <mutex>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

class LibsecretSecretStore final : public SecretStore {
public:
    // `console` none: the process console.
    explicit LibsecretSecretStore(std::shared_ptr<FileSecretStore> fileStore,
                                  std::shared_ptr<ConsoleSink> console = nullptr);

    SecretReadResult read(const std::string& service, const std::string& account) const override;
    std::int32_t write(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;

    // Whether items go to the Secret Service (asks it on the first call).
    bool usesSecretService() const;

private:
    std::shared_ptr<FileSecretStore> fileStore_;
    std::shared_ptr<ConsoleSink> console_;
    mutable std::once_flag probed_;
    mutable bool available_ = false;
};

} // namespace kestrova

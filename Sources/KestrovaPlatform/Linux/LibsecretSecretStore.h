// Secret items in the desktop's Secret Service (gnome-keyring, KWallet…) through libsecret, as binary values under
// the attributes "service" and "account". Whether the service answers is asked on first use; when it does not, the
// private file store keeps the items instead and one console line says so. Items an earlier version kept in the file
// store are still read when the service has none, and leave the file once written to the service.
//
// A call may need a prompt (creating the default keyring, unlocking a locked one): the service asks the desktop's
// prompter to show it. Every service call runs on this store's own thread and the caller waits for it at most
// `callDeadline`; a call still unanswered then is cancelled (which dismisses its prompt), fails with ioError and
// writes one console line. Callers still block for up to the deadline: never call from the main thread.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

class LibsecretSecretStore final : public SecretStore {
public:
    // Long enough for the user to answer a prompt the service shows.
    static constexpr std::chrono::milliseconds defaultCallDeadline{30000};

    // `console` none: the process console.
    explicit LibsecretSecretStore(std::shared_ptr<FileSecretStore> fileStore,
                                  std::shared_ptr<ConsoleSink> console = nullptr,
                                  std::chrono::milliseconds callDeadline = defaultCallDeadline);
    ~LibsecretSecretStore() override;
    LibsecretSecretStore(const LibsecretSecretStore&) = delete;
    LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

    SecretReadResult read(const std::string& service, const std::string& account) const override;
    std::int32_t write(const std::string& service, const std::string& account, std::string_view data) override;
    std::int32_t remove(const std::string& service, const std::string& account) override;

    // Whether items go to the Secret Service (asks it on the first call).
    bool usesSecretService() const;

    // Quitting: the calls waiting now and every later one fail at once with ioError, without a line.
    void abandonPendingCalls();

    struct Worker;

private:
    std::shared_ptr<FileSecretStore> fileStore_;
    std::shared_ptr<ConsoleSink> console_;
    std::chrono::milliseconds callDeadline_;
    std::shared_ptr<Worker> worker_;
    mutable std::once_flag probed_;
    mutable bool available_ = false;
};

} // namespace kestrova

// Feeds arbitrary bytes to the control plane's readers: as the body of the credentials reply (a success and an
// error status) through the session client with an in-process HTTP client, as the stored temporary credentials,
// and as a date text to the control plane's date rule. Replies are accepted only as temporary credentials with
// more than the minimum life left, errors keep their contract, and stored credentials survive a save and reload.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionCredentialStore.h"
#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"
#include "Support/AwaitableRunner.h"

namespace {

using namespace kestrova;
using fuzz::check;

// Answers every request at once with one fixed response; nothing leaves the process.
class FixedResponseClient final : public HTTPClient {
public:
    FixedResponseClient(int statusCode, std::string body) : statusCode_(statusCode), body_(std::move(body)) {}

    void start(HTTPRequest, HTTPCompletion completion, std::shared_ptr<HTTPCancellation>) override {
        HTTPResponse response;
        response.statusCode = statusCode_;
        response.body = body_;
        completion(std::move(response));
    }

private:
    int statusCode_;
    std::string body_;
};

std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider() {
    static const auto provider = [] {
        auto secrets = std::make_shared<InMemorySecretStore>();
        secrets->write(KestrovaControlPlaneTokenProvider::keychainService,
                       KestrovaControlPlaneTokenProvider::keychainAccount, "fuzz-access-token");
        return std::make_shared<KestrovaControlPlaneTokenProvider>(
            KestrovaControlPlaneConfiguration{*URL::parse("https://control.invalid/")}, secrets);
    }();
    return provider;
}

void fuzzSuccessReply(std::string_view body) {
    const ManualClock clock;
    KestrovaASRSessionClient client(tokenProvider(), std::make_shared<FixedResponseClient>(200, std::string(body)),
                                    clock);
    try {
        const auto credentials = testing::runAwaitable(client.requestTemporaryCredentials());
        check(credentials.isTemporary());
        check(credentials.isValid(clock.now(), KestrovaASRSessionClient::minimumRemainingLifetime));
        for (const auto* field : {&credentials.appID, &credentials.secretID, &credentials.secretKey, &credentials.token}) {
            check(*field == text::trimmed(*field));
        }
    } catch (const KestrovaControlPlaneDecodingError&) {
    } catch (const KestrovaASRSessionError& error) {
        check(error.errorCase() == KestrovaASRSessionError::Case::invalidServerResponse);
    }
}

void fuzzErrorReply(std::string_view body) {
    const ManualClock clock;
    KestrovaASRSessionClient client(tokenProvider(), std::make_shared<FixedResponseClient>(503, std::string(body)),
                                    clock);
    try {
        testing::runAwaitable(client.requestTemporaryCredentials());
        check(false);
    } catch (const KestrovaASRSessionError& error) {
        check(error.errorCase() == KestrovaASRSessionError::Case::brokerUnavailable);
        std::string expected = "http_503";
        try {
            expected = KestrovaControlPlaneJSON::requiredString(KestrovaControlPlaneJSON::parse(body), "error");
        } catch (const KestrovaControlPlaneDecodingError&) {
        }
        check(error.failureText() == expected);
    }
}

void fuzzStoredCredentials(std::string_view item) {
    auto secrets = std::make_shared<InMemorySecretStore>();
    secrets->write(KestrovaASRSessionCredentialStore::keychainService, KestrovaASRSessionCredentialStore::keychainAccount,
                   item);
    KestrovaASRSessionCredentialStore store(secrets);
    const auto loaded = store.load();
    if (!loaded) return;
    store.save(*loaded);
    const auto reloaded = store.load();
    check(reloaded.has_value());
    check(reloaded->appID == loaded->appID && reloaded->secretID == loaded->secretID &&
          reloaded->secretKey == loaded->secretKey && reloaded->token == loaded->token);
    check(reloaded->expiresAt.has_value() == loaded->expiresAt.has_value());
    if (loaded->expiresAt) {
        // Saving keeps whole seconds: the expiry may only move earlier, and by less than a second.
        const auto moved = *loaded->expiresAt - *reloaded->expiresAt;
        check(moved >= decltype(moved)::zero() && moved < std::chrono::seconds(1));
    }
}

void fuzzDateText(std::string_view input) {
    const auto date = KestrovaControlPlaneJSON::parseDate(input);
    if (!date) return;
    const auto reparsed = KestrovaControlPlaneJSON::parseDate(dates::iso8601WithMilliseconds(*date));
    check(reparsed.has_value());
    const auto moved = *date - *reparsed;
    check(moved >= decltype(moved)::zero() && moved < std::chrono::milliseconds(1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzzSuccessReply(input);
    fuzzErrorReply(input);
    fuzzStoredCredentials(input);
    fuzzDateText(input);
    return 0;
}

/*
 * Fetches temporary recogniser credentials from the control plane with a bearer token. A token
 * comes from the provider, one POST is sent with it, and the reply is either turned into
 * credentials or into an error whose text carries the reason. That text also steers the flow:
 * "http_401" is what makes the client ask for a new token and send the request once more.
 */
#include "KestrovaHost/ControlPlane/KestrovaASRSessionClient.h"

#include "KestrovaHost/ControlPlane/KestrovaASRSessionError.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"
#include "KestrovaPlatform/Network/HTTPClientAwait.h"

namespace kestrova {
namespace {

const char* const sessionsPath = "v1/asr/sessions";

KestrovaASRSessionError controlPlaneUnavailable() {
    return KestrovaASRSessionError::brokerUnavailable("control_plane_unavailable");
}

KestrovaASRSessionError accessTokenUnavailable() {
    return KestrovaASRSessionError::brokerUnavailable("access_token_unavailable");
}

// Depends on failureText() giving exactly "http_401" for that status; a change to the text in one
// place must be made in the other, or the retry stops working.
bool isUnauthorized(const KestrovaASRSessionError& error) {
    return error.errorCase() == KestrovaASRSessionError::Case::brokerUnavailable && error.failureText() == "http_401";
}

// The failure text of a non-2xx reply: its {"error": text}, else "http_<status>".
std::string failureText(const HTTPResponse& response) {
    const std::string fallback = "http_" + std::to_string(response.statusCode);
    // The body of a 401 is ignored on purpose: with {"error": "expired"} the text would become
    // "expired", isUnauthorized() would not match it and no retry would follow. A 503 with the
    // same body does give "expired", and without a usable "error" gives "http_503".
    if (response.statusCode == 401) return fallback;
    try {
        return KestrovaControlPlaneJSON::requiredString(KestrovaControlPlaneJSON::parse(response.body), "error");
    } catch (const KestrovaControlPlaneDecodingError&) {
        return fallback;
    }
}

} // namespace

// The clock is held by reference and must outlive the client.
KestrovaASRSessionClient::KestrovaASRSessionClient(std::shared_ptr<KestrovaControlPlaneTokenProvider> tokenProvider,
                                                   std::shared_ptr<HTTPClient> session, const Clock& clock,
                                                   double timeoutSeconds)
    : tokenProvider_(std::move(tokenProvider)),
      session_(std::move(session)),
      clock_(clock),
      timeoutSeconds_(timeoutSeconds) {}

std::optional<KestrovaControlPlaneConfiguration> KestrovaASRSessionClient::controlPlaneConfiguration() const {
    return tokenProvider_->configuration();
}

boost::asio::awaitable<TencentCloudASRCredentials> KestrovaASRSessionClient::requestTemporaryCredentials() {
    if (!tokenProvider_->configuration()) throw controlPlaneUnavailable();
    std::optional<std::string> token = co_await tokenProvider_->accessToken(false);
    if (!token) throw accessTokenUnavailable();

    try {
        TencentCloudASRCredentials credentials = co_await request(*token);
        co_return credentials;
    } catch (const KestrovaASRSessionError& error) {
        // A co_await is not allowed inside a catch handler, so this one only filters: a 401 falls
        // through to the retry below, and other errors leave here.
        if (!isUnauthorized(error)) throw;
    }

    // One retry with a freshly issued token; its outcome is final.
    std::optional<std::string> freshToken = co_await tokenProvider_->accessToken(true);
    if (!freshToken) throw accessTokenUnavailable();
    TencentCloudASRCredentials credentials = co_await request(*freshToken);
    co_return credentials;
}

boost::asio::awaitable<TencentCloudASRCredentials> KestrovaASRSessionClient::request(std::string accessToken) {
    // Looked up again because the token wait lies between the caller's check and this point, and
    // the configuration is dereferenced below.
    const auto configuration = tokenProvider_->configuration();
    if (!configuration) throw controlPlaneUnavailable();

    HTTPRequest request(configuration->baseURL.appendingPathComponent(sessionsPath));
    request.method = "POST";
    request.timeoutSeconds = timeoutSeconds_;
    request.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};

    HTTPResponse response = co_await asyncSend(*session_, std::move(request));

    if (!response.isSuccess()) throw KestrovaASRSessionError::brokerUnavailable(failureText(response));

    const nlohmann::json body = KestrovaControlPlaneJSON::parse(response.body);
    TencentCloudASRCredentials credentials(
        KestrovaControlPlaneJSON::requiredString(body, "appID"), KestrovaControlPlaneJSON::requiredString(body, "secretID"),
        KestrovaControlPlaneJSON::requiredString(body, "secretKey"), KestrovaControlPlaneJSON::requiredString(body, "token"),
        KestrovaControlPlaneJSON::requiredDate(body, "expiresAt"));
    // A well-formed reply can still be refused: keys that are not temporary, or that expire too
    // soon, would be of no use to a dictation. An expiry 45 s away fails the 60 s minimum, one 90
    // s away passes.
    if (!credentials.isTemporary() || !credentials.isValid(clock_.now(), minimumRemainingLifetime)) {
        throw KestrovaASRSessionError::invalidServerResponse();
    }
    co_return credentials;
}

} // namespace kestrova

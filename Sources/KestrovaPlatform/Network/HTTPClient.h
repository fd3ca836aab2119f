// HTTP exchanges for every service that talks to a server (the platform's URL session). A client runs its
// exchanges on its own thread; results come back through a completion, posted to a main queue, waited for, or
// awaited in a coroutine (HTTPClientAwait.h). Only http and https are spoken; certificates and host names are
// verified, against the system's authorities or, when SSL_CERT_FILE names a file, the authorities in that file (as
// OpenSSL's own clients honour it). Only GET and HEAD requests follow redirects (at most five), and never when they carry an Authorization
// header; any other request receives the 3xx response itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "KestrovaPlatform/Base/Cancellation.h"
#include "KestrovaPlatform/Network/URL.h"
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {

class MainQueue;

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of the header `name` (compared without regard to ASCII case), or none.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPRequest {
    std::string method = "GET";
    URL url;
    // Sent as given; a name or value holding CR or LF is refused with URLError::Code::badURL.
    HTTPHeaders headers;
    std::string body;
    // Limit for the whole exchange, connection included.
    double timeoutSeconds = 60.0;
    // Bytes of response body accepted; a longer body (announced or streamed) ends the exchange with
    // URLError::Code::dataLengthExceedsMaximum instead of being buffered. Far above any answer our services expect.
    std::size_t responseBodyLimitBytes = 16 * 1024 * 1024;
    // Told the bytes of response body received so far, on the client's own thread, as they arrive (a download's
    // progress); it must not block. Empty for none.
    std::function<void(std::size_t receivedBytes)> onBodyProgress;

    explicit HTTPRequest(URL target) : url(std::move(target)) {}
};

struct HTTPResponse {
    int statusCode = 0;
    // The headers of the final response (after any redirect that was followed).
    HTTPHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return headerValue(headers, name); }
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

// Exactly one of the two.
using HTTPOutcome = std::variant<HTTPResponse, URLError>;
using HTTPCompletion = std::function<void(HTTPOutcome)>;

// Shared between a caller and the client running its exchange: cancel() ends the exchange soon, and its completion
// receives URLError::Code::cancelled unless it had already finished.
using HTTPCancellation = Cancellation;

class HTTPClient {
public:
    virtual ~HTTPClient() = default;

    // Starts the exchange and returns at once. `completion` runs exactly once, on the client's own thread (or on
    // the calling thread when the request is refused before anything is sent); it must not block for long.
    virtual void start(HTTPRequest request, HTTPCompletion completion,
                       std::shared_ptr<HTTPCancellation> cancellation) = 0;
    void start(HTTPRequest request, HTTPCompletion completion) {
        start(std::move(request), std::move(completion), nullptr);
    }

    // As start, with the completion posted to `queue`, which must outlive the exchange (a coroutine awaiting
    // asyncSend has no such duty).
    void send(HTTPRequest request, MainQueue& queue, HTTPCompletion completion);
    // Blocks the calling thread until the exchange ends; throws URLError. Never call it from the main queue.
    HTTPResponse sendAndWait(HTTPRequest request);
};

// The process-wide client (a ModuleHTTPClient: CurlHTTPClient from the HTTP module, opened at the first exchange or
// when prepared); the platform's shared URL session.
std::shared_ptr<HTTPClient> sharedHTTPClient();

} // namespace kestrova

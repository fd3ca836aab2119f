// The libcurl implementation of HTTPClient: one worker thread multiplexes every exchange of the client. The program
// uses it from the module kestrova_http.so (ModuleHTTPClient); tests and benchmarks link it (kestrova_platform_CurlHTTP).
#pragma once

#include <memory>

#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

// Destroying the client cancels the exchanges still running (their completions receive URLError::Code::cancelled)
// and joins the worker; the last owner may also let go inside a completion. Loopback addresses never go through a
// proxy.
class CurlHTTPClient final : public HTTPClient {
public:
    CurlHTTPClient();
    ~CurlHTTPClient() override;
    CurlHTTPClient(const CurlHTTPClient&) = delete;
    CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

    using HTTPClient::start;
    void start(HTTPRequest request, HTTPCompletion completion,
               std::shared_ptr<HTTPCancellation> cancellation) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova

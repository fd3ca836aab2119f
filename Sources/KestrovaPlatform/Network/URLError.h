// The failure of a URL exchange that produced no usable HTTP response. Codes keep the values of the URL-loading
// error codes that diagnostics and crash reports use elsewhere (timed out is -1001), so they stay comparable.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

class URLError : public std::runtime_error {
public:
    enum class Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        httpTooManyRedirects = -1007,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103, // the response body passed the request's limit
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };

    explicit URLError(Code code, const std::string& detail = {});

    Code code() const { return code_; }
    int rawCode() const { return static_cast<int>(code_); }

private:
    Code code_;
};

// A short name of the code ("timed_out"), for messages and tests.
const char* urlErrorCodeName(URLError::Code code);

} // namespace kestrova

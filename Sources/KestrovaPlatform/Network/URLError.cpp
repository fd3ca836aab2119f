/*
 * Builds the text a URLError carries as its what(): the constructor passes code and detail through
 * message, which takes the code's short name from urlErrorCodeName.
 */
#include "KestrovaPlatform/Network/URLError.h"

namespace kestrova {

// The switch has no default label, so compilers that check enum switches can point out a code
// added without a name.
const char* urlErrorCodeName(URLError::Code code) {
    switch (code) {
    case URLError::Code::unknown: return "unknown";
    case URLError::Code::cancelled: return "cancelled";
    case URLError::Code::badURL: return "bad_url";
    case URLError::Code::timedOut: return "timed_out";
    case URLError::Code::unsupportedURL: return "unsupported_url";
    case URLError::Code::cannotFindHost: return "cannot_find_host";
    case URLError::Code::cannotConnectToHost: return "cannot_connect_to_host";
    case URLError::Code::networkConnectionLost: return "network_connection_lost";
    case URLError::Code::httpTooManyRedirects: return "http_too_many_redirects";
    case URLError::Code::badServerResponse: return "bad_server_response";
    case URLError::Code::dataLengthExceedsMaximum: return "data_length_exceeds_maximum";
    case URLError::Code::secureConnectionFailed: return "secure_connection_failed";
    case URLError::Code::serverCertificateUntrusted: return "server_certificate_untrusted";
    }
    // Reached by a value cast from an integer that matches no enumerator.
    return "unknown";
}

namespace {
// timedOut with detail "no answer" gives "URL error -1001 (timed_out): no answer"; without detail
// the text ends at the bracket.
std::string message(URLError::Code code, const std::string& detail) {
    std::string text = std::string("URL error ") + std::to_string(static_cast<int>(code)) + " (" +
                       urlErrorCodeName(code) + ")";
    if (!detail.empty()) text += ": " + detail;
    return text;
}
} // namespace

URLError::URLError(Code code, const std::string& detail) : std::runtime_error(message(code, detail)), code_(code) {}

} // namespace kestrova

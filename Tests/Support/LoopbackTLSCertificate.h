// The throwaway identity of the loopback TLS test servers: a fresh P-256 key and a self-signed certificate for
// 127.0.0.1 (subject and IP alternative name), valid for an hour, that no client trusts unless told to.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace kestrova::testing {

// Installs a new key and certificate in `context`; answers the certificate as PEM, for clients that trust it.
std::string useSelfSignedLoopbackCertificate(boost::asio::ssl::context& context);

} // namespace kestrova::testing

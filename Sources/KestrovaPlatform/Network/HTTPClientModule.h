// The HTTP module's entry point, shared by the module (CurlHTTPClient, built as kestrova_http.so) and
// ModuleHTTPClient, which opens it on its own queue at the first exchange: libcurl and the many libraries it brings
// (HTTP/2, IDN, Kerberos, LDAP, SSH, GnuTLS for RTMP, ...) are mapped only once the program talks to a server, not
// while it starts. The client crosses the boundary as the HTTPClient interface; failures come back as outcomes,
// never as exceptions.
#pragma once

#include <string>

#include "KestrovaPlatform/Network/HTTPClient.h"

namespace kestrova {

// A new client, which the caller owns; null with `error` set when none can be made.
using HTTPClientFactory = HTTPClient* (*)(std::string& error);

inline constexpr const char* httpClientModuleFactoryName = "kestrova_make_http_client";
inline constexpr const char* httpClientModuleFileName = "kestrova_http.so";

} // namespace kestrova

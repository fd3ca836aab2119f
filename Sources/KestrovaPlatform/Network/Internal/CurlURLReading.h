// How libcurl reads the text of a URL: the HTTP client hands libcurl our URL's normal form and checks first that
// libcurl reads the same scheme, host and port in it; the URL tests and fuzz target compare the two readers.
// Includes libcurl: only what links it may include this.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "KestrovaPlatform/Network/URL.h"

namespace kestrova::curlurl {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `text` as libcurl reads it (schemes it does not speak included); null when it refuses the text.
inline Handle read(const std::string& text) {
    Handle handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return Handle(nullptr, &curl_url_cleanup);
    }
    return handle;
}

// One part of what libcurl read; none when it has none.
inline std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// Whether libcurl reads the URL's normal form with the URL's own scheme, host and port.
inline bool readsAlike(const URL& url) {
    const Handle handle = read(url.absoluteString());
    if (!handle) return false;
    const std::optional<std::string> port =
        url.port() ? std::optional<std::string>(std::to_string(*url.port())) : std::nullopt;
    return part(handle.get(), CURLUPART_SCHEME) == url.scheme() && part(handle.get(), CURLUPART_HOST) == url.host() &&
           part(handle.get(), CURLUPART_PORT) == port;
}

} // namespace kestrova::curlurl

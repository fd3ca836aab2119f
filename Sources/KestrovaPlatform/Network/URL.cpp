#include "KestrovaPlatform/Network/URL.h"

#include "KestrovaPlatform/Base/ASCII.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kestrova {
namespace {

struct HandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Handle = std::unique_ptr<CURLU, HandleDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    // A NUL inside would silently cut the text that libcurl sees.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    Handle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string input(text);
    // Without CURLU_NON_SUPPORT_SCHEME, libcurl refuses schemes it was built without; we want to see them to
    // refuse them ourselves. No scheme guessing: a bare host name is not an absolute URL.
    if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    URL url;
    auto full = part(handle.get(), CURLUPART_URL);
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!full || !scheme || scheme->empty()) return std::nullopt;
    url.text_ = *full;
    url.scheme_ = ascii::lowercased(*scheme);
    url.host_ = part(handle.get(), CURLUPART_HOST).value_or("");
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = part(handle.get(), CURLUPART_PATH).value_or("/");
    if (url.path_.empty()) url.path_.assign(1, '/');
    url.query_ = part(handle.get(), CURLUPART_QUERY);
    return url;
}

URL URL::appendingPathComponent(std::string_view component) const {
    std::string trimmedComponent(component);
    while (!trimmedComponent.empty() && trimmedComponent.front() == '/') trimmedComponent.erase(0, 1);
    std::string newPath = path_;
    if (newPath.empty() || newPath.back() != '/') newPath += '/';
    newPath += trimmedComponent;

    Handle handle(curl_url());
    curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_set(handle.get(), CURLUPART_PATH, newPath.c_str(), 0);
    URL result = *this;
    result.path_ = newPath;
    if (auto full = part(handle.get(), CURLUPART_URL)) result.text_ = *full;
    return result;
}

bool URL::isSecureOrLoopback() const {
    if (scheme_ == "https") return true;
    return scheme_ == "http" && (host_ == "127.0.0.1" || host_ == "localhost" || host_ == "[::1]");
}

} // namespace kestrova

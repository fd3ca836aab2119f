// Feeds arbitrary bytes to the URL reader (update feeds, provider files and settings hand it outside text). A URL
// taken holds no control character, space or backslash, its normal form reads back as the same URL, and libcurl,
// which the HTTP client hands that form to, reads the same scheme, host and port.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaPlatform/Network/Internal/CurlURLReading.h"
#include "KestrovaPlatform/Network/URL.h"

using kestrova::URL;
using kestrova::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<URL> url = URL::parse(text);
    if (!url) return 0;
    for (const char c : url->absoluteString()) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte > 0x20 && byte != 0x7F && c != '\\');
    }
    check(URL::parse(url->absoluteString()) == url);
    check(URL::parse(url->appendingPathComponent("v1/items").absoluteString()).has_value());
    if (url->scheme() != "http" && url->scheme() != "https") return 0;
    check(kestrova::curlurl::readsAlike(*url));
    return 0;
}

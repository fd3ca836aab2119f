/*
 * Converts between bytes and padded Base64 with OpenSSL's block functions. decode() checks
 * alphabet and padding itself first, because EVP_DecodeBlock tolerates surrounding blanks and does
 * not say how many bytes were padding.
 */
#include "KestrovaPlatform/Base/Base64.h"

#include <openssl/evp.h>

namespace kestrova::base64 {

std::string encode(std::string_view data) {
    // Four characters for every three bytes begun: four bytes need eight. The zero byte that
    // EVP_EncodeBlock appends lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Empty text passes this and the later checks and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                  c == '=';
        if (!ok) return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // '=' may only appear as trailing padding.
    if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
    std::vector<std::uint8_t> out(3 * text.size() / 4);
    int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // Padding is decoded as zero bytes: "QQ==" yields three, and taking off two leaves the single
    // byte "A".
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

} // namespace kestrova::base64

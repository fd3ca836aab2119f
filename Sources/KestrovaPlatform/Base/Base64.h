// Standard Base64 (with padding) over OpenSSL; the one implementation every layer uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base64 {

std::string encode(std::string_view data);
// None when the text is not well-formed padded Base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace kestrova::base64

// The user-defaults file's form: one JSON object of stored values, binary data as {"$data": base64}. Outside input
// (users edit the file by hand), so decoding refuses documents nested deeper than any preference needs, before the
// recursive conversions below could exhaust the stack.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::user_defaults_file {

inline constexpr std::size_t maximumNestingDepth = 128;

using Values = std::map<std::string, nlohmann::json>;

// The stored values; none when the bytes are not a JSON object or nest deeper than maximumNestingDepth.
std::optional<Values> decode(std::string_view bytes);
// Whether a value stored under a key nests within maximumNestingDepth once written (binary data as its object), so
// that decode reads the file back.
bool fitsInFile(const nlohmann::json& value);
// Pretty-printed, sorted keys, a final newline; invalid UTF-8 replaced.
std::string encode(const Values& values);

} // namespace kestrova::user_defaults_file

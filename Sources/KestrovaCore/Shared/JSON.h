// One home for JSON conventions: nlohmann::json objects are key-sorted; compact output for JSON Lines, pretty for
// files; text from outside is dumped without throwing; integers are decoded strictly; single-precision values are
// written in their shortest form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::json {

using JSON = nlohmann::json;

// Compact, sorted keys, invalid UTF-8 replaced with U+FFFD (never throws for bad text).
std::string compact(const JSON& value);
// Two-space indentation, sorted keys, invalid UTF-8 replaced.
std::string pretty(const JSON& value);
// Parses; none on any syntax error.
std::optional<JSON> parse(std::string_view text);

// Strict readers: a value of another type gives none. Integers reject Bools, fractions and out-of-range values.
std::optional<std::int64_t> integer(const JSON& value);
std::optional<double> number(const JSON& value); // integers and floating values, never Bools
std::optional<std::string> string(const JSON& value);
std::optional<bool> boolean(const JSON& value);
// Member readers: none when the member is absent, null, or of the wrong type.
std::optional<std::int64_t> integerMember(const JSON& object, std::string_view key);
std::optional<double> numberMember(const JSON& object, std::string_view key);
std::optional<std::string> stringMember(const JSON& object, std::string_view key);
std::optional<bool> booleanMember(const JSON& object, std::string_view key);

// NaN and infinities cannot be encoded as JSON numbers.
bool isEncodable(double value);
// A float as the double whose shortest text equals the float's shortest text (0.9f → 0.9, not 0.8999999761...).
double singlePrecision(float value);

// Sets object[key] only when the optional holds a value (absent optionals are left out).
template <typename T>
void setIfPresent(JSON& object, const std::string& key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

} // namespace kestrova::json

/*
 * Wraps nlohmann::json so that writing, parsing and reading values follow one set of rules, with
 * failures reported as empty optionals. The member readers find a value through one shared lookup
 * and then pass it to the strict reader for its type.
 */
#include "KestrovaCore/Shared/JSON.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrova::json {

std::string compact(const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); }

std::string pretty(const JSON& value) { return value.dump(2, ' ', false, JSON::error_handler_t::replace); }

std::optional<JSON> parse(std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
    // next.
    JSON parsed = JSON::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<std::int64_t> integer(const JSON& value) {
    if (value.is_number_integer()) {
        // Unsigned values also count as integers in this library, so those above the signed
        // maximum must be refused before the conversion: 9223372036854775808 gives none.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        // A float that is exactly an integer (1.0) is an integer; 1.5 is not.
        double number = value.get<double>();
        // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

std::optional<double> number(const JSON& value) {
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

std::optional<std::string> string(const JSON& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

std::optional<bool> boolean(const JSON& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
}

namespace {
// Treats a null member like an absent one. The pointer refers into the object and is valid only
// while that member exists.
const JSON* member(const JSON& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}
} // namespace

std::optional<std::int64_t> integerMember(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value ? integer(*value) : std::nullopt;
}

std::optional<double> numberMember(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value ? number(*value) : std::nullopt;
}

std::optional<std::string> stringMember(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value ? string(*value) : std::nullopt;
}

std::optional<bool> booleanMember(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value ? boolean(*value) : std::nullopt;
}

bool isEncodable(double value) { return std::isfinite(value); }

double singlePrecision(float value) {
    // NaN and infinities pass through unchanged, so isEncodable still refuses them afterwards.
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same float. It
    // adds no terminator, so one is written before strtod reads the buffer.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

} // namespace kestrova::json

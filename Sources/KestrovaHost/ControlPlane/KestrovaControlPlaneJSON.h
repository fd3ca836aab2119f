// Reading control-plane replies (and the recogniser credentials kept from them): JSON keys as each record declares
// them, and one date rule: ISO 8601 internet date-time with fractional seconds, else without.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova {

class KestrovaControlPlaneDecodingError : public std::runtime_error {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch };

    KestrovaControlPlaneDecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    const std::string& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
};

struct KestrovaControlPlaneJSON {
    using Date = std::chrono::system_clock::time_point;

    // The date rule on a text: with fractional seconds first, then without; a zone (Z or ±HH:MM) is required.
    static std::optional<Date> parseDate(std::string_view text);
    // The date rule on a JSON value. Throws typeMismatch for a non-string and dataCorrupted with
    // "Invalid ISO 8601 date." for a text that matches neither form.
    static Date decodeDate(const nlohmann::json& value, const std::string& codingPath);

    // A reply body as JSON; dataCorrupted when it is not JSON.
    static nlohmann::json parse(std::string_view body);
    // Required members of an object: keyNotFound when absent (or when `object` is no object), typeMismatch when
    // of another type.
    static std::string requiredString(const nlohmann::json& object, const std::string& key);
    static Date requiredDate(const nlohmann::json& object, const std::string& key);
};

} // namespace kestrova

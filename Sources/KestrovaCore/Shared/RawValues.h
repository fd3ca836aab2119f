// One table per enumeration with raw values: case <-> raw string, the list of all cases in declaration order, and
// the JSON form (the raw value). Specialise RawValues<Enum> with `static constexpr std::array<RawValueCase<Enum>, N>
// cases`; rawValue, fromRawValue, allCases, to_json and from_json then work for that enumeration.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova {

template <typename Enum>
struct RawValueCase {
    Enum value;
    std::string_view rawValue;
};

template <typename Enum>
struct RawValues; // specialised beside each enumeration

template <typename Enum>
concept RawRepresentable = requires { RawValues<Enum>::cases.size(); };

// The raw value of a case; empty only for a value outside the table (a cast integer).
template <RawRepresentable Enum>
constexpr std::string_view rawValue(Enum value) {
    for (const auto& entry : RawValues<Enum>::cases) {
        if (entry.value == value) return entry.rawValue;
    }
    return {};
}

// The case whose raw value is exactly `raw` (case-sensitive), or none.
template <RawRepresentable Enum>
constexpr std::optional<Enum> fromRawValue(std::string_view raw) {
    for (const auto& entry : RawValues<Enum>::cases) {
        if (entry.rawValue == raw) return entry.value;
    }
    return std::nullopt;
}

template <RawRepresentable Enum>
constexpr auto allCases() {
    constexpr auto& cases = RawValues<Enum>::cases;
    std::array<Enum, cases.size()> result{};
    for (std::size_t index = 0; index < cases.size(); ++index) result[index] = cases[index].value;
    return result;
}

// True when the table lists the cases 0, 1, 2, ... in order, so declaration order and table order agree.
template <RawRepresentable Enum>
constexpr bool rawValuesFollowDeclarationOrder() {
    const auto& cases = RawValues<Enum>::cases;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        if (static_cast<std::size_t>(cases[index].value) != index) return false;
    }
    return true;
}

template <RawRepresentable Enum>
void to_json(nlohmann::json& json, Enum value) {
    json = std::string(rawValue(value));
}

// A non-string or an unknown raw value throws nlohmann::json::exception, like any other decoding error.
template <RawRepresentable Enum>
void from_json(const nlohmann::json& json, Enum& value) {
    const auto& raw = json.get_ref<const std::string&>();
    const auto parsed = fromRawValue<Enum>(raw);
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown raw value \"" + raw + "\"", &json);
    value = *parsed;
}

} // namespace kestrova

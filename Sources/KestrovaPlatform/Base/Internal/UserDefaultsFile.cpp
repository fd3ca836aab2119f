/*
 * Converts a map of preference values to JSON text and back, keeping binary data, which JSON
 * cannot hold, in marker objects. decode scans the raw text for depth, then parses it, then turns
 * the markers back into binary value by value. encode runs the opposite conversion and prints the
 * result. fitsInFile applies the same depth limit to a value in memory, so a caller can turn it
 * down before encode writes text that decode would refuse.
 */
#include "KestrovaPlatform/Base/Internal/UserDefaultsFile.h"

#include "KestrovaPlatform/Base/Base64.h"

namespace kestrova::user_defaults_file {
namespace {

constexpr const char* dataMarker = "$data";

// Brackets outside strings, counted without building anything.
bool nestsWithin(std::string_view bytes, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : bytes) {
        if (inString) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and the third bracket of "[[[" ends the scan.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closing bracket is left to the parser; subtracting at zero would wrap the
            // unsigned depth.
            --depth;
        }
    }
    return true;
}

// Containers counted as written; stops descending at the limit, so a value of any depth is checked safely.
bool valueNestsWithin(const nlohmann::json& value, std::size_t levels) {
    // Binary data costs a level because encodeForFile writes it as an object of its own.
    if (value.is_binary()) return levels >= 1;
    if (!value.is_object() && !value.is_array()) return true;
    if (levels == 0) return false;
    for (const auto& member : value) {
        if (!valueNestsWithin(member, levels - 1)) return false;
    }
    return true;
}

nlohmann::json encodeForFile(const nlohmann::json& value) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return nlohmann::json{{dataMarker, base64::encode(std::string_view(
                                               reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
    }
    if (value.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) result[key] = encodeForFile(member);
        return result;
    }
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& member : value) result.push_back(encodeForFile(member));
        return result;
    }
    return value;
}

nlohmann::json decodeFromFile(const nlohmann::json& value) {
    if (value.is_object()) {
        // An object with a second member, or whose text does not decode as base64, stays an
        // ordinary object.
        if (value.size() == 1 && value.contains(dataMarker) && value[dataMarker].is_string()) {
            if (auto bytes = base64::decode(value[dataMarker].get<std::string>())) {
                return nlohmann::json::binary(std::move(*bytes));
            }
        }
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) result[key] = decodeFromFile(member);
        return result;
    }
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& member : value) result.push_back(decodeFromFile(member));
        return result;
    }
    return value;
}

} // namespace

std::optional<Values> decode(std::string_view bytes) {
    if (!nestsWithin(bytes, maximumNestingDepth)) return std::nullopt;
    // The last argument turns exceptions off: bad text yields a discarded value instead.
    auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    Values values;
    for (const auto& [key, value] : parsed.items()) values[key] = decodeFromFile(value);
    return values;
}

// The file's own object is the first level.
bool fitsInFile(const nlohmann::json& value) { return valueNestsWithin(value, maximumNestingDepth - 1); }

std::string encode(const Values& values) {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : values) document[key] = encodeForFile(value);
    // The default error handler would throw on a string that is not valid UTF-8.
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace kestrova::user_defaults_file

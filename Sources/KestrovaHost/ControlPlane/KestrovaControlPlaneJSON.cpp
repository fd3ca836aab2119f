/*
 * Turns control-plane reply text into JSON and then into required strings and dates, reporting
 * failures it detects as one error type with a kind, a key path and a description. A caller parses
 * the body first, then passes the resulting object to the required-member readers. Dates go from
 * requiredDate through decodeDate to parseDate, which returns none for bad text; decodeDate turns
 * that into an exception. Nothing here keeps state between calls.
 */
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"

#include "KestrovaCore/Shared/Dates.h"

namespace kestrova {
namespace {

std::string describe(KestrovaControlPlaneDecodingError::Kind kind, const std::string& path,
                     const std::string& description) {
    const char* name = kind == KestrovaControlPlaneDecodingError::Kind::dataCorrupted ? "data corrupted"
                       : kind == KestrovaControlPlaneDecodingError::Kind::keyNotFound ? "key not found"
                                                                                        : "type mismatch";
    // An empty path drops the location part. A missing "token" key reads: key not found at
    // "token": No value for key.
    return std::string(name) + (path.empty() ? "" : " at \"" + path + "\"") + ": " + description;
}

// The internet date-time zone designator: "Z", or an offset written with a colon.
bool hasInternetZone(std::string_view text) {
    if (text.empty()) return false;
    const char last = text.back();
    if (last == 'Z' || last == 'z') return true;
    // For an ending of "+08:00" the colon is third from the end and the sign sixth, so it is
    // accepted; "+0800" has no colon there and is refused. The length test comes first to keep
    // both indexes inside the text.
    return text.size() >= 6 && text[text.size() - 3] == ':' &&
           (text[text.size() - 6] == '+' || text[text.size() - 6] == '-');
}

} // namespace

// The base class is initialised before the members, so describe() reads both strings before they
// are moved from.
KestrovaControlPlaneDecodingError::KestrovaControlPlaneDecodingError(Kind kind, std::string codingPath,
                                                                     std::string debugDescription)
    : std::runtime_error(describe(kind, codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

std::optional<KestrovaControlPlaneJSON::Date> KestrovaControlPlaneJSON::parseDate(std::string_view text) {
    // The zone is checked before parsing, so a text without one is refused whatever parseISO8601
    // would make of it.
    if (!hasInternetZone(text)) return std::nullopt;
    // parseISO8601 reads both forms (fraction optional), which is exactly "with fractions, else without".
    return dates::parseISO8601(text);
}

KestrovaControlPlaneJSON::Date KestrovaControlPlaneJSON::decodeDate(const nlohmann::json& value,
                                                                    const std::string& codingPath) {
    using Kind = KestrovaControlPlaneDecodingError::Kind;
    if (!value.is_string()) throw KestrovaControlPlaneDecodingError(Kind::typeMismatch, codingPath, "Expected a string.");
    auto date = parseDate(value.get_ref<const std::string&>());
    if (!date) throw KestrovaControlPlaneDecodingError(Kind::dataCorrupted, codingPath, "Invalid ISO 8601 date.");
    return *date;
}

nlohmann::json KestrovaControlPlaneJSON::parse(std::string_view body) {
    // With exceptions switched off, the library marks bad input as a discarded value, which must
    // be tested before the result is used.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        throw KestrovaControlPlaneDecodingError(KestrovaControlPlaneDecodingError::Kind::dataCorrupted, "",
                                                "The given data was not valid JSON.");
    }
    return parsed;
}

std::string KestrovaControlPlaneJSON::requiredString(const nlohmann::json& object, const std::string& key) {
    using Kind = KestrovaControlPlaneDecodingError::Kind;
    // A non-object is a typeMismatch with an empty path, since no key has been looked up yet;
    // later errors carry the key.
    if (!object.is_object()) throw KestrovaControlPlaneDecodingError(Kind::typeMismatch, "", "Expected an object.");
    auto found = object.find(key);
    if (found == object.end()) throw KestrovaControlPlaneDecodingError(Kind::keyNotFound, key, "No value for key.");
    if (!found->is_string()) throw KestrovaControlPlaneDecodingError(Kind::typeMismatch, key, "Expected a string.");
    return found->get<std::string>();
}

KestrovaControlPlaneJSON::Date KestrovaControlPlaneJSON::requiredDate(const nlohmann::json& object,
                                                                      const std::string& key) {
    using Kind = KestrovaControlPlaneDecodingError::Kind;
    if (!object.is_object()) throw KestrovaControlPlaneDecodingError(Kind::typeMismatch, "", "Expected an object.");
    auto found = object.find(key);
    if (found == object.end()) throw KestrovaControlPlaneDecodingError(Kind::keyNotFound, key, "No value for key.");
    // The key becomes the coding path, so a wrong type or a bad date names the member it came
    // from.
    return decodeDate(*found, key);
}

} // namespace kestrova

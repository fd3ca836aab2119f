// The queue-file and upload forms of analytics events.
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits; returned in upper case.
std::optional<std::string> canonicalUUID(const std::string& text) {
    // The length is settled first, so the loop can test each position by index. 36 is 32 digits
    // plus 4 dashes.
    if (text.size() != 36) return std::nullopt;
    std::string result = text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dash offsets follow from the group lengths: 8, then 8+1+4 = 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return std::nullopt;
        // Upper case sits 32 below lower case in ASCII ('a' 97, 'A' 65), so two spellings of one
        // identifier come out as equal strings.
        if (result[i] >= 'a' && result[i] <= 'f') result[i] = static_cast<char>(result[i] - 32);
    }
    return result;
}

} // namespace

nlohmann::json KestrovaAnalytics::Event::toJSON() const {
    // Starting from an explicit object makes an event without properties write {}. A default JSON
    // value would be null, which fromJSON rejects.
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [key, value] : properties) values[key] = value;
    return {{"schema_version", schemaVersion}, {"event_id", eventID},     {"name", name},
            {"occurred_at", dates::iso8601(occurredAt)}, {"os_version", osVersion}, {"properties", values}};
}

// Reading is all or nothing: a missing or wrongly typed member, a malformed identifier or an
// unreadable date gives no event rather than one with defaults filled in.
std::optional<KestrovaAnalytics::Event> KestrovaAnalytics::Event::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto schemaVersion = json::integerMember(object, "schema_version");
    const auto eventID = json::stringMember(object, "event_id");
    const auto name = json::stringMember(object, "name");
    const auto occurredAt = json::stringMember(object, "occurred_at");
    const auto osVersion = json::stringMember(object, "os_version");
    const auto properties = object.find("properties");
    if (!schemaVersion || !eventID || !name || !occurredAt || !osVersion || properties == object.end() ||
        !properties->is_object()) {
        return std::nullopt;
    }
    // The range is checked while the number is still wide, so 2147483648 is refused instead of
    // changing value in the cast to int below.
    if (*schemaVersion < INT32_MIN || *schemaVersion > INT32_MAX) return std::nullopt;
    auto uuid = canonicalUUID(*eventID);
    // The queue is written with whole seconds; any other date form is a line we did not write.
    auto date = occurredAt->find('.') == std::string::npos ? dates::parseISO8601(*occurredAt) : std::nullopt;
    if (!uuid || !date) return std::nullopt;

    Event event;
    event.schemaVersion = static_cast<int>(*schemaVersion);
    event.eventID = *uuid;
    event.name = *name;
    event.occurredAt = *date;
    event.osVersion = *osVersion;
    for (const auto& [key, value] : properties->items()) {
        // One non-string value discards the whole event, including the properties already copied.
        if (!value.is_string()) return std::nullopt;
        event.properties[key] = value.get<std::string>();
    }
    return event;
}

nlohmann::json KestrovaAnalytics::UploadEnvelope::toJSON() const {
    // An explicit array keeps "events" a list, [] rather than null, when the envelope is empty.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : events) list.push_back(event.toJSON());
    return {{"events", list}};
}

} // namespace kestrova

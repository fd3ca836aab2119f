/*
 * Converts a report to and from its JSON object. Writing emits the required members and adds an
 * optional one only when it is set. Reading checks the required members first and returns none on
 * a mismatch, so a caller never receives a half-filled report. Optional members are read more
 * leniently, except the error, which must be complete when present.
 */
#include "KestrovaPlatform/CrashReporting/CrashReport.h"

namespace kestrova {
namespace {

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// One value that is not a string rejects the whole map; an empty object gives an empty map, not
// none.
std::optional<std::map<std::string, std::string>> textMap(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, std::string> result;
    for (const auto& [key, item] : value.items()) {
        if (!item.is_string()) return std::nullopt;
        result[key] = item.get<std::string>();
    }
    return result;
}

} // namespace

nlohmann::json CrashReport::toJSON() const {
    // The tags are written even when empty, because fromJSON() requires the member.
    nlohmann::json object = {{"event_id", eventID},
                             {"timestamp", timestamp},
                             {"level", level},
                             {"exception", {{"type", exceptionType}, {"value", exceptionValue}}},
                             {"tags", tags}};
    if (error) {
        object["error"] = {{"domain", error->domain()}, {"code", error->code()}, {"user_info", error->userInfo()}};
    }
    if (user) object["user"] = *user;
    if (request) object["request"] = *request;
    if (breadcrumbs) object["breadcrumbs"] = *breadcrumbs;
    if (extra) object["extra"] = *extra;
    if (message) object["message"] = *message;
    return object;
}

std::optional<CrashReport> CrashReport::fromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    CrashReport report;
    auto eventID = text(object, "event_id");
    auto level = text(object, "level");
    auto timestamp = object.find("timestamp");
    auto exception = object.find("exception");
    auto tags = object.find("tags");
    // The end() tests must come before the dereferences in the same condition.
    if (!eventID || !level || timestamp == object.end() || !timestamp->is_number() || exception == object.end() ||
        !exception->is_object() || tags == object.end()) {
        return std::nullopt;
    }
    auto type = text(*exception, "type");
    auto value = text(*exception, "value");
    auto tagMap = textMap(*tags);
    if (!type || !value || !tagMap) return std::nullopt;
    report.eventID = *eventID;
    report.level = *level;
    report.timestamp = timestamp->get<double>();
    report.exceptionType = *type;
    report.exceptionValue = *value;
    report.tags = *tagMap;
    // Lookups in a non-object find nothing, so an error member that is null or text fails on its
    // missing domain and rejects the report, as does a missing user_info.
    if (auto error = object.find("error"); error != object.end()) {
        auto domain = text(*error, "domain");
        auto code = error->find("code");
        auto userInfo = error->contains("user_info") ? textMap(error->at("user_info")) : std::nullopt;
        if (!domain || code == error->end() || !code->is_number_integer() || !userInfo) return std::nullopt;
        report.error = PlatformError(*domain, code->get<long long>(), *userInfo);
    }
    // These are copied whatever their JSON type, an explicit null included.
    for (auto [key, field] : {std::pair{"user", &report.user}, std::pair{"request", &report.request},
                              std::pair{"breadcrumbs", &report.breadcrumbs}, std::pair{"extra", &report.extra}}) {
        if (auto found = object.find(key); found != object.end()) *field = *found;
    }
    // A message of the wrong type reads as absent and does not reject the report.
    report.message = text(object, "message");
    return report;
}

} // namespace kestrova

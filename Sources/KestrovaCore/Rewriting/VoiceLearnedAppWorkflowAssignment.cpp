/*
 * Converts a learned assignment to and from its stored JSON object. Both directions report bad
 * data by throwing std::invalid_argument, and reading funnels its members through one helper so
 * that the message names the offending key.
 */
#include "KestrovaCore/Rewriting/VoiceLearnedAppWorkflowAssignment.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

namespace {

// Turns the "none" of a JSON reader into an exception, so a missing key and a wrongly typed value
// end in the same error.
template <typename T>
T required(const std::optional<T>& value, const char* key) {
    if (!value) throw std::invalid_argument(std::string("learned workflow assignment: missing or invalid \"") + key + "\"");
    return *value;
}

// Absent or null is none; any other type is an error.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    // The key is known to be present and not null here, so an empty result can only mean a value
    // of the wrong type.
    return required(json::string(*found), key);
}

} // namespace

nlohmann::json VoiceLearnedAppWorkflowAssignment::toJSON() const {
    // Checked before the object is built, so no partial JSON leaves the function.
    if (!json::isEncodable(confidence)) {
        throw std::invalid_argument("learned workflow assignment: confidence is not a finite number");
    }
    nlohmann::json object = {
        {"bundleIdentifier", bundleIdentifier},
        {"workflowIdentifier", workflowIdentifier},
        {"confidence", confidence},
        {"updatedAt", dates::secondsSinceReferenceDate(updatedAt)},
    };
    json::setIfPresent(object, "appName", appName);
    json::setIfPresent(object, "reason", reason);
    return object;
}

// Fills a local value and returns it only at the end; the first bad key throws, and the caller
// never sees a half-read assignment.
VoiceLearnedAppWorkflowAssignment VoiceLearnedAppWorkflowAssignment::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("learned workflow assignment: not an object");
    VoiceLearnedAppWorkflowAssignment assignment;
    assignment.bundleIdentifier = required(json::stringMember(json, "bundleIdentifier"), "bundleIdentifier");
    assignment.appName = optionalText(json, "appName");
    assignment.workflowIdentifier = required(json::stringMember(json, "workflowIdentifier"), "workflowIdentifier");
    assignment.confidence = required(json::numberMember(json, "confidence"), "confidence");
    assignment.reason = optionalText(json, "reason");
    assignment.updatedAt =
        dates::fromSecondsSinceReferenceDate(required(json::numberMember(json, "updatedAt"), "updatedAt"));
    return assignment;
}

} // namespace kestrova

/*
 * Turns a quality sample and its learning candidates into a JSON object and back. Writing leaves
 * out optional members that have no value; reading takes a missing key and an explicit null alike
 * as no value. Required members are read with at(), so a missing one throws, and the caller gets
 * either a whole record or an exception. Dates travel as ISO 8601 text and enums as their raw
 * text, so both directions must agree on key names and formats.
 */
#include "KestrovaCore/Learning/VoiceQualitySampleRecord.h"

#include <limits>
#include <stdexcept>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

namespace {

using JSONValue = nlohmann::json;

// A value that is not a string throws the JSON library's type_error, but a string that is no date
// throws std::invalid_argument. A caller that wants to skip bad samples has to catch both
// families.
WallTime isoDateFrom(const JSONValue& value) {
    const auto parsed = dates::parseISO8601(value.get<std::string>());
    if (!parsed) throw std::invalid_argument("not an ISO 8601 date");
    return *parsed;
}

int intFrom(const JSONValue& value) {
    const auto parsed = kestrova::json::integer(value);
    // Checks the range before narrowing: 2147483648 is refused here, where a bare cast to a 32-bit
    // int would turn it into a negative latency.
    if (!parsed || *parsed < std::numeric_limits<int>::min() || *parsed > std::numeric_limits<int>::max()) {
        // Uses the library's own id for a type mismatch, so a bad number looks to callers like any
        // other wrongly typed member.
        throw JSONValue::type_error::create(302, "expected an integer", &value);
    }
    return static_cast<int>(*parsed);
}

// Leniency covers absence only. For "browserDomain", {} and null both give no value, while 5
// reaches the read function and throws. T appears only in the return type, so callers must name
// it.
template <typename T, typename Read>
std::optional<T> optionalMember(const JSONValue& object, const char* key, Read read) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    return read(*member);
}

JSONValue candidateJSON(const VoiceQualitySampleLearningCandidate& candidate) {
    JSONValue object{{"predictedLearn", candidate.predictedLearn},
                {"autoActivated", candidate.autoActivated},
                {"observedText", candidate.observedText},
                {"targetText", candidate.targetText},
                {"state", candidate.state}};
    // Tests whether a label exists, not what it says: a label of false is written as false, and
    // only an unlabelled candidate lacks the key.
    if (candidate.labelShouldLearn) object["labelShouldLearn"] = *candidate.labelShouldLearn;
    if (candidate.decisionSource) object["decisionSource"] = *candidate.decisionSource;
    if (candidate.remoteReviewState) object["remoteReviewState"] = std::string(rawValue(*candidate.remoteReviewState));
    if (candidate.remoteReviewConfidence) object["remoteReviewConfidence"] = *candidate.remoteReviewConfidence;
    return object;
}

VoiceQualitySampleLearningCandidate candidateFrom(const JSONValue& object) {
    VoiceQualitySampleLearningCandidate candidate;
    candidate.predictedLearn = object.at("predictedLearn").get<bool>();
    candidate.labelShouldLearn = optionalMember<bool>(object, "labelShouldLearn", [](const JSONValue& v) { return v.get<bool>(); });
    candidate.autoActivated = object.at("autoActivated").get<bool>();
    candidate.observedText = object.at("observedText").get<std::string>();
    candidate.targetText = object.at("targetText").get<std::string>();
    candidate.state = object.at("state").get<std::string>();
    candidate.decisionSource =
        optionalMember<std::string>(object, "decisionSource", [](const JSONValue& v) { return v.get<std::string>(); });
    candidate.remoteReviewState = optionalMember<VoiceLearningReviewState>(
        object, "remoteReviewState", [](const JSONValue& v) { return v.get<VoiceLearningReviewState>(); });
    candidate.remoteReviewConfidence = optionalMember<double>(object, "remoteReviewConfidence", [](const JSONValue& v) {
        // A whole number such as 1 passes and is read as 1.0; a string or a boolean is refused.
        if (!v.is_number()) throw JSONValue::type_error::create(302, "expected a number", &v);
        return v.get<double>();
    });
    return candidate;
}

} // namespace

nlohmann::json VoiceQualitySampleRecord::toJSON() const {
    // The candidates start as an empty array, not null, so a sample without any still writes [].
    // fromJSON requires the key and an array under it.
    JSONValue object{{"id", id},
                {"createdAt", dates::iso8601(createdAt)},
                {"updatedAt", dates::iso8601(updatedAt)},
                {"asrText", asrText},
                {"rewrittenText", rewrittenText},
                {"editObservationStatus", std::string(rawValue(editObservationStatus))},
                {"learningCandidates", JSONValue::array()}};
    kestrova::json::setIfPresent(object, "applicationBundle", applicationBundle);
    kestrova::json::setIfPresent(object, "browserDomain", browserDomain);
    kestrova::json::setIfPresent(object, "workflowID", workflowID);
    kestrova::json::setIfPresent(object, "outputLanguage", outputLanguage);
    kestrova::json::setIfPresent(object, "userFinalText", userFinalText);
    kestrova::json::setIfPresent(object, "asrLatencyMs", asrLatencyMs);
    kestrova::json::setIfPresent(object, "rewriteLatencyMs", rewriteLatencyMs);
    kestrova::json::setIfPresent(object, "totalLatencyMs", totalLatencyMs);
    for (const auto& candidate : learningCandidates) object["learningCandidates"].push_back(candidateJSON(candidate));
    return object;
}

// Fills a local record and returns it at the end, so an exception halfway leaves nothing half-read
// with the caller.
VoiceQualitySampleRecord VoiceQualitySampleRecord::fromJSON(const nlohmann::json& object) {
    VoiceQualitySampleRecord record;
    const auto text = [](const JSONValue& v) { return v.get<std::string>(); };
    record.id = object.at("id").get<std::string>();
    record.createdAt = isoDateFrom(object.at("createdAt"));
    record.updatedAt = isoDateFrom(object.at("updatedAt"));
    record.applicationBundle = optionalMember<std::string>(object, "applicationBundle", text);
    record.browserDomain = optionalMember<std::string>(object, "browserDomain", text);
    record.workflowID = optionalMember<std::string>(object, "workflowID", text);
    record.outputLanguage = optionalMember<std::string>(object, "outputLanguage", text);
    record.asrText = object.at("asrText").get<std::string>();
    record.rewrittenText = object.at("rewrittenText").get<std::string>();
    record.userFinalText = optionalMember<std::string>(object, "userFinalText", text);
    record.asrLatencyMs = optionalMember<int>(object, "asrLatencyMs", intFrom);
    record.rewriteLatencyMs = optionalMember<int>(object, "rewriteLatencyMs", intFrom);
    record.totalLatencyMs = optionalMember<int>(object, "totalLatencyMs", intFrom);
    record.editObservationStatus = object.at("editObservationStatus").get<VoiceQualitySampleEditStatus>();
    // Asking for the array type makes any other value throw. Looping over the JSON value directly
    // would accept null as an empty list and walk the member values of an object. The order of the
    // candidates is kept.
    for (const auto& candidate : object.at("learningCandidates").get_ref<const JSONValue::array_t&>()) {
        record.learningCandidates.push_back(candidateFrom(candidate));
    }
    return record;
}

} // namespace kestrova

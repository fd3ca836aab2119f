/*
 * Converts the knowledge store's records to and from JSON, and normalises review confidences and
 * scopes on construction. Writing turns dates into seconds since 1970, enumerations into their raw
 * text and scopes into an array of objects. Reading fills a fresh record field by field, and a
 * missing required key throws, so the caller gets a complete record or an exception. Decoding a
 * scope bypasses its normalising constructor, so the value comes back as it was written.
 */
#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"

#include <cmath>
#include <functional>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

using JSONValue = nlohmann::json;

JSONValue dateJSON(WallTime date) { return dates::secondsSince1970(date); }
WallTime dateFrom(const JSONValue& value) { return dates::fromSecondsSince1970(value.get<double>()); }

std::vector<VoiceQualityScope> scopesFrom(const JSONValue& value) {
    std::vector<VoiceQualityScope> scopes;
    // get_ref throws when the value is not an array; iterating it directly would take null as an
    // empty list and walk the values of an object.
    for (const auto& element : value.get_ref<const JSONValue::array_t&>()) {
        scopes.push_back(VoiceQualityScope::fromJSON(element));
    }
    return scopes;
}

JSONValue scopesJSON(const std::vector<VoiceQualityScope>& scopes) {
    // Starts as an explicit array, so that no scopes gives [] and not null, which scopesFrom would
    // reject.
    JSONValue array = JSONValue::array();
    for (const auto& scope : scopes) array.push_back(scope.toJSON());
    return array;
}

// Integers are read strictly: a Bool or a fraction is a decoding error, as in the platform's coder.
std::int64_t integerFrom(const JSONValue& value) {
    // Without this test get would cut 2.5 to 2. A number written as 2.0 is parsed as floating
    // point and refused too.
    if (!value.is_number_integer()) throw JSONValue::type_error::create(302, "expected an integer", &value);
    return value.get<std::int64_t>();
}

} // namespace

VoiceLearningReview::VoiceLearningReview(VoiceLearningReviewState state, double confidence) : state(state) {
    // NaN needs its own test, as ordering comparisons with it are false and it would fall through
    // to the last branch. 1.4 becomes 1 and -0.2 becomes 0.
    if (std::isnan(confidence) || confidence < 0) {
        this->confidence = 0;
    } else if (confidence > 1) {
        this->confidence = 1;
    } else {
        this->confidence = confidence;
    }
}

// For example, webDomain with " Example.COM " and weight 0 becomes "example.com" with weight 1.
// Spellings that differ only in case or outer spaces therefore give equal values.
VoiceQualityScope::VoiceQualityScope(VoiceQualityScopeKind kind, std::string_view value, std::int64_t evidenceWeight)
    : kind(kind), value(text::lowercased(text::trimmed(value))), evidenceWeight(evidenceWeight < 1 ? 1 : evidenceWeight) {}

VoiceQualityScope VoiceQualityScope::fromJSON(const JSONValue& object) {
    // The private default constructor skips the trimming, the lower-casing and the minimum weight;
    // a member function may call it, outside code cannot.
    VoiceQualityScope scope;
    scope.kind = object.at("kind").get<VoiceQualityScopeKind>();
    scope.value = object.at("value").get<std::string>();
    scope.evidenceWeight = integerFrom(object.at("evidenceWeight"));
    return scope;
}

JSONValue VoiceQualityScope::toJSON() const {
    return JSONValue{{"kind", std::string(rawValue(kind))}, {"value", value}, {"evidenceWeight", evidenceWeight}};
}

// Covers the same three fields as operator==, so equal scopes hash alike; a field that equality
// ignores must not be added here. The shifts mix in the earlier seed, which makes the order of the
// fields count.
std::size_t VoiceQualityScopeHash::operator()(const VoiceQualityScope& scope) const {
    std::size_t seed = std::hash<int>()(static_cast<int>(scope.kind));
    seed ^= std::hash<std::string>()(scope.value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::int64_t>()(scope.evidenceWeight) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

JSONValue VoiceLexiconTermRecord::toJSON() const {
    JSONValue object{{"id", id},
                {"canonicalText", canonicalText},
                {"source", std::string(rawValue(source))},
                {"state", std::string(rawValue(state))},
                {"priority", std::string(rawValue(priority))},
                {"scopes", scopesJSON(scopes)},
                {"evidenceCount", evidenceCount},
                {"independentSessionCount", independentSessionCount},
                {"createdAt", dateJSON(createdAt)},
                {"updatedAt", dateJSON(updatedAt)}};
    // An absent optional gets no key at all rather than null; fromJSON accepts both forms.
    if (legacyWeight) object["legacyWeight"] = *legacyWeight;
    if (legacyNote) object["legacyNote"] = *legacyNote;
    return object;
}

VoiceLexiconTermRecord VoiceLexiconTermRecord::fromJSON(const JSONValue& object) {
    VoiceLexiconTermRecord record;
    record.id = object.at("id").get<std::string>();
    record.canonicalText = object.at("canonicalText").get<std::string>();
    record.source = object.at("source").get<VoiceQualityKnowledgeSource>();
    record.state = object.at("state").get<VoiceQualityKnowledgeState>();
    record.priority = object.at("priority").get<VoiceLexiconPriority>();
    record.scopes = scopesFrom(object.at("scopes"));
    record.evidenceCount = integerFrom(object.at("evidenceCount"));
    record.independentSessionCount = integerFrom(object.at("independentSessionCount"));
    record.createdAt = dateFrom(object.at("createdAt"));
    record.updatedAt = dateFrom(object.at("updatedAt"));
    // Uses find instead of at, since this key may be missing; a weight that is present still has
    // to be an integer.
    if (auto weight = object.find("legacyWeight"); weight != object.end() && !weight->is_null()) {
        record.legacyWeight = integerFrom(*weight);
    }
    if (auto note = object.find("legacyNote"); note != object.end() && !note->is_null()) {
        record.legacyNote = note->get<std::string>();
    }
    return record;
}

JSONValue VoiceCorrectionRuleRecord::toJSON() const {
    JSONValue object{{"id", id},
                {"observedText", observedText},
                {"targetTermID", targetTermID},
                {"source", std::string(rawValue(source))},
                {"state", std::string(rawValue(state))},
                {"scopes", scopesJSON(scopes)},
                {"confidence", confidence},
                {"evidenceCount", evidenceCount},
                {"independentSessionCount", independentSessionCount},
                {"conflictCount", conflictCount},
                {"reviewState", std::string(rawValue(reviewState))},
                {"createdAt", dateJSON(createdAt)},
                {"updatedAt", dateJSON(updatedAt)}};
    if (legacyNote) object["legacyNote"] = *legacyNote;
    return object;
}

VoiceCorrectionRuleRecord VoiceCorrectionRuleRecord::fromJSON(const JSONValue& object) {
    VoiceCorrectionRuleRecord record;
    record.id = object.at("id").get<std::string>();
    record.observedText = object.at("observedText").get<std::string>();
    record.targetTermID = object.at("targetTermID").get<std::string>();
    record.source = object.at("source").get<VoiceQualityKnowledgeSource>();
    record.state = object.at("state").get<VoiceQualityKnowledgeState>();
    record.scopes = scopesFrom(object.at("scopes"));
    const JSONValue& confidence = object.at("confidence");
    // Whole numbers pass, so 1 reads as 1.0; text, booleans and null throw. The value is not
    // clamped here, unlike in VoiceLearningReview.
    if (!confidence.is_number()) throw JSONValue::type_error::create(302, "expected a number", &confidence);
    record.confidence = confidence.get<double>();
    record.evidenceCount = integerFrom(object.at("evidenceCount"));
    record.independentSessionCount = integerFrom(object.at("independentSessionCount"));
    record.conflictCount = integerFrom(object.at("conflictCount"));
    record.reviewState = object.at("reviewState").get<VoiceLearningReviewState>();
    record.createdAt = dateFrom(object.at("createdAt"));
    record.updatedAt = dateFrom(object.at("updatedAt"));
    if (auto note = object.find("legacyNote"); note != object.end() && !note->is_null()) {
        record.legacyNote = note->get<std::string>();
    }
    return record;
}

} // namespace kestrova

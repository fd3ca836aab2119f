/*
 * Builds, checks and converts one correction. The constructor brings its input into a normal form
 * but refuses nothing; whether the result is usable is a separate question that isValid answers.
 * toJSON and fromJSON carry the fields across unchanged, without normalising or validating them.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryCorrection.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Dictionary/Internal/DictionaryJSON.h"
#include "KestrovaCore/Dictionary/Internal/DictionaryText.h"
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

// std::clamp hands a NaN back unchanged, because every comparison with it is false, hence the
// separate test. A NaN kept here would also make the correction unequal to itself under the
// defaulted operator==. A confidence of 1.7 becomes 1.0.
VoicePersonalDictionaryCorrection::VoicePersonalDictionaryCorrection(std::string observedText, std::string targetTerm,
                                                                     std::optional<std::string> note,
                                                                     double confidence,
                                                                     VoiceDictionaryContextWeights contextWeights)
    : observedText_(text::trimmed(observedText)),
      targetTerm_(text::trimmed(targetTerm)),
      note_(note ? std::optional<std::string>(text::trimmed(*note)) : std::nullopt),
      confidence_(std::isnan(confidence) ? 0.0 : std::clamp(confidence, 0.0, 1.0)),
      contextWeights_(VoicePersonalDictionaryTerm::normalizedContextWeights(contextWeights)) {}

bool VoicePersonalDictionaryCorrection::isValid() const {
    if (observedText_.empty() || targetTerm_.empty()) return false;
    // A pair that differs only in case, such as "alpha" and "Alpha", is therefore not a valid
    // correction.
    if (text::equalsIgnoringCase(observedText_, targetTerm_)) return false;
    if (!dictionary_text::hasAtMostCharacters(observedText_, maximumObservedCharacters)) return false;
    if (observedText_.find_first_of("|\n\r") != std::string::npos) return false;
    return VoiceDictionaryLearningPolicy::isValidDictionaryTerm(targetTerm_);
}

nlohmann::json VoicePersonalDictionaryCorrection::toJSON() const {
    nlohmann::json object{{"observedText", observedText_},
                          {"targetTerm", targetTerm_},
                          {"confidence", confidence_},
                          {"contextWeights", contextWeights_}};
    if (note_) object["note"] = *note_;
    return object;
}

VoicePersonalDictionaryCorrection VoicePersonalDictionaryCorrection::fromJSON(const nlohmann::json& object) {
    using dictionary_json::requiredMember;
    // The private default constructor leaves the fields to be filled directly, so a confidence of
    // 1.5 or an untrimmed text stays as read.
    VoicePersonalDictionaryCorrection correction;
    correction.observedText_ = requiredMember(object, "observedText", json::string);
    correction.targetTerm_ = requiredMember(object, "targetTerm", json::string);
    // A null note counts as no note; a note of another wrong type still goes to requiredMember and
    // is refused there.
    if (auto note = object.find("note"); note != object.end() && !note->is_null()) {
        correction.note_ = requiredMember(object, "note", json::string);
    }
    correction.confidence_ = requiredMember(object, "confidence", json::number);
    correction.contextWeights_ = requiredMember(object, "contextWeights", dictionary_json::contextWeights);
    return correction;
}

} // namespace kestrova

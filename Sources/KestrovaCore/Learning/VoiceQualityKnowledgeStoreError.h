// The knowledge store's own refusals. Every other failure of a store operation is the database's error
// (SQLite::Exception) or a file-system error, thrown unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

class VoiceQualityKnowledgeStoreError : public std::runtime_error {
public:
    enum class Kind { invalidLegacyDictionary, backupVerificationFailed, invalidLearningEvidence };

    explicit VoiceQualityKnowledgeStoreError(Kind kind);
    Kind kind() const { return kind_; }
    // The fixed text shown or logged for the case.
    static std::string description(Kind kind);
    bool operator==(const VoiceQualityKnowledgeStoreError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

} // namespace kestrova

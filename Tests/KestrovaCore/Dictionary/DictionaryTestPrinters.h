// Readable failure messages for the dictionary's records.
#pragma once

#include <ostream>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Dictionary/VoiceLearningCommitSignal.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"

namespace kestrova {

// GoogleTest finds these overloads through the argument's namespace, so they must stay in the same
// namespace as the types they print.
inline void PrintTo(VoiceDictionaryEditKind kind, std::ostream* out) { *out << rawValue(kind); }
inline void PrintTo(VoiceDictionaryCandidateSourceStage stage, std::ostream* out) { *out << rawValue(stage); }
inline void PrintTo(VoiceLearningCommitSignal signal, std::ostream* out) { *out << rawValue(signal); }

inline void PrintTo(const VoiceDictionaryCorrectionCandidate& c, std::ostream* out) {
    *out << "{incorrect=\"" << c.incorrectText << "\" corrected=\"" << c.correctedText << "\" baseline=\""
         << c.baselineText << "\" edited=\"" << c.editedText << "\" asr=\"" << c.originalASRText << "\" rewritten=\""
         << c.rewrittenText << "\" summary=\"" << c.contextSummary << "\" key=\"" << c.contextKey
         << "\" session=" << c.sessionID.value_or("<none>") << " kind=" << rawValue(c.editKind)
         << " stage=" << rawValue(c.sourceStage) << " prefix=" << c.unchangedPrefixCharacters
         << " suffix=" << c.unchangedSuffixCharacters << "}";
}

// Printing goes through the JSON form, so two records that differ only in something toJSON leaves
// out would look the same in a failure message.
inline void PrintTo(const VoicePersonalDictionaryTerm& term, std::ostream* out) { *out << term.toJSON().dump(); }
inline void PrintTo(const VoicePersonalDictionaryCorrection& correction, std::ostream* out) {
    *out << correction.toJSON().dump();
}
inline void PrintTo(const VoicePersonalDictionary& dictionary, std::ostream* out) {
    *out << dictionary.toJSON().dump();
}

} // namespace kestrova

// A correction the user made by hand after an insertion: the replaced stretch, what replaced it, and where it came
// from. Built by the learning policy, judged and learned by the learning subsystem.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

// Raw values equal the case names; the JSON form is the raw value.
enum class VoiceDictionaryEditKind { casing, spacing, spelling, termReplacement };

template <>
struct RawValues<VoiceDictionaryEditKind> {
    static constexpr std::array<RawValueCase<VoiceDictionaryEditKind>, 4> cases{{
        {VoiceDictionaryEditKind::casing, "casing"},
        {VoiceDictionaryEditKind::spacing, "spacing"},
        {VoiceDictionaryEditKind::spelling, "spelling"},
        {VoiceDictionaryEditKind::termReplacement, "termReplacement"},
    }};
};

// Where the wrong text came from. Raw values equal the case names; the JSON form is the raw value.
enum class VoiceDictionaryCandidateSourceStage { asr, rewrite, unknown };

template <>
struct RawValues<VoiceDictionaryCandidateSourceStage> {
    static constexpr std::array<RawValueCase<VoiceDictionaryCandidateSourceStage>, 3> cases{{
        {VoiceDictionaryCandidateSourceStage::asr, "asr"},
        {VoiceDictionaryCandidateSourceStage::rewrite, "rewrite"},
        {VoiceDictionaryCandidateSourceStage::unknown, "unknown"},
    }};
};

struct VoiceDictionaryCorrectionCandidate {
    std::string incorrectText;  // the replaced stretch of the inserted text, trimmed
    std::string correctedText;  // what the user put in its place, trimmed
    std::string baselineText;   // the inserted text, line breaks normalised and trimmed
    std::string editedText;     // the edited text, normalised the same way
    std::string originalASRText;
    std::string rewrittenText;
    std::string contextSummary; // the context's diagnostics summary
    std::string contextKey;     // the context's hotword context key
    std::optional<std::string> sessionID;
    VoiceDictionaryEditKind editKind = VoiceDictionaryEditKind::spelling;
    VoiceDictionaryCandidateSourceStage sourceStage = VoiceDictionaryCandidateSourceStage::unknown;
    std::size_t unchangedPrefixCharacters = 0;
    std::size_t unchangedSuffixCharacters = 0;

    bool operator==(const VoiceDictionaryCorrectionCandidate&) const = default;
};

} // namespace kestrova

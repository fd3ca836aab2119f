/*
 * Scores a transcript by adding a fixed weight and a reason code for each rule that fires, then
 * caps the sum. Several weights are too small to reach secondPassThreshold alone: a very short
 * transcript gives 0.55, but with clipping it gives 0.9.
 */
#include "KestrovaCore/Recognition/VoiceASRRiskPolicy.h"

#include <algorithm>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// At least 6 characters with some character repeated 4 or more times in a row.
bool hasSuspiciousRepetition(const std::vector<std::string>& characters) {
    if (characters.size() < 6) return false;
    std::size_t run = 1;
    for (std::size_t i = 1; i < characters.size(); ++i) {
        // The run restarts at 1 on a change, so "abbbbc" reaches 4 at its fifth character.
        run = characters[i] == characters[i - 1] ? run + 1 : 1;
        if (run >= 4) return true;
    }
    return false;
}

} // namespace

VoiceASRRiskAssessment VoiceASRRiskPolicy::assess(std::string_view transcript, double audioDurationSeconds,
                                                  std::optional<double> audioMeanRMS,
                                                  std::optional<double> audioClippingRatio,
                                                  std::int64_t transcriptRevisionCount) {
    // Canonically equivalent spellings of one character must count as the same character in a run.
    const std::vector<std::string> characters = text::graphemes(text::nfc(text::trimmed(transcript)));
    const auto count = static_cast<std::int64_t>(characters.size());
    VoiceASRRiskAssessment assessment;
    const auto add = [&](const char* reason, double weight) {
        assessment.score += weight;
        assessment.reasons.emplace_back(reason);
    };

    // The branches exclude each other, so an empty transcript of a 3-second recording adds 1.0,
    // not 1.55.
    if (count == 0 && audioDurationSeconds >= 0.8) {
        add("no_transcript_with_audio", 1.0);
    } else if (audioDurationSeconds >= 2.5 && count < 3) {
        add("very_short_transcript", 0.55);
    }
    // An absent mean or one of exactly 0 adds nothing.
    if (audioMeanRMS && *audioMeanRMS > 0 && *audioMeanRMS < 0.0015) add("very_low_audio_level", 0.3);
    if (audioClippingRatio && *audioClippingRatio >= 0.01) add("audio_clipping", 0.35);
    // The limit grows with the text: 3 characters need 8 revisions, 10 need 20.
    if (count > 0 && transcriptRevisionCount >= std::max<std::int64_t>(8, 2 * count)) {
        add("unstable_partial_revisions", 0.25);
    }
    if (hasSuspiciousRepetition(characters)) add("suspicious_repetition", 0.3);

    // Weights can pass 1, for example 1.0 plus 0.35 for an empty transcript with clipping.
    assessment.score = std::min(assessment.score, 1.0);
    return assessment;
}

} // namespace kestrova

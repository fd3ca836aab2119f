// How likely a finished cloud transcript is to be wrong, from its text and a few statistics of the audio. The
// reason codes are written to diagnostics and evaluation output, so they are part of the external vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct VoiceASRRiskAssessment {
    static constexpr double secondPassThreshold = 0.6;

    double score = 0;                  // 0...1, higher is riskier
    std::vector<std::string> reasons;  // in the order the rules fired

    bool shouldRunSecondPass() const { return score >= secondPassThreshold; }
    friend bool operator==(const VoiceASRRiskAssessment&, const VoiceASRRiskAssessment&) = default;
};

struct VoiceASRRiskPolicy {
    // audioMeanRMS: mean RMS with full scale 1; audioClippingRatio: clipped samples over all samples;
    // transcriptRevisionCount: how often the live transcript changed during the session.
    static VoiceASRRiskAssessment assess(std::string_view transcript, double audioDurationSeconds,
                                         std::optional<double> audioMeanRMS,
                                         std::optional<double> audioClippingRatio,
                                         std::int64_t transcriptRevisionCount);
};

} // namespace kestrova

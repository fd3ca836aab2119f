// One dictation's local quality sample and the learning candidates found in it, with their JSON form: compact,
// keys sorted, absent optionals left out, dates as ISO 8601 whole seconds in UTC. The sample store seals this JSON
// line by line; the plaintext export writes it as it stands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

enum class VoiceQualitySampleEditStatus {
    pending,      // stored at insertion; no edit observation has completed yet
    stableNoEdit, // the inserted text was found unchanged
    edited,       // the inserted segment was changed
    unavailable,  // no trace of the inserted segment was found
};

template <>
struct RawValues<VoiceQualitySampleEditStatus> {
    static constexpr std::array<RawValueCase<VoiceQualitySampleEditStatus>, 4> cases{{
        {VoiceQualitySampleEditStatus::pending, "pending"},
        {VoiceQualitySampleEditStatus::stableNoEdit, "stableNoEdit"},
        {VoiceQualitySampleEditStatus::edited, "edited"},
        {VoiceQualitySampleEditStatus::unavailable, "unavailable"},
    }};
};

// A term the edit observation proposed from this dictation.
struct VoiceQualitySampleLearningCandidate {
    bool predictedLearn = false;
    std::optional<bool> labelShouldLearn;
    bool autoActivated = false;
    std::string observedText;
    std::string targetText;
    std::string state;
    std::optional<std::string> decisionSource;
    std::optional<VoiceLearningReviewState> remoteReviewState;
    std::optional<double> remoteReviewConfidence;
    bool operator==(const VoiceQualitySampleLearningCandidate&) const = default;
};

struct VoiceQualitySampleRecord {
    std::string id; // the dictation's quality session id; the sample's key
    WallTime createdAt{};
    WallTime updatedAt{};
    std::optional<std::string> applicationBundle;
    std::optional<std::string> browserDomain;
    std::optional<std::string> workflowID;
    std::optional<std::string> outputLanguage; // "simplifiedChinese" or "english"
    std::string asrText;
    std::string rewrittenText;
    std::optional<std::string> userFinalText;
    std::optional<int> asrLatencyMs;
    std::optional<int> rewriteLatencyMs;
    std::optional<int> totalLatencyMs;
    VoiceQualitySampleEditStatus editObservationStatus = VoiceQualitySampleEditStatus::pending;
    std::vector<VoiceQualitySampleLearningCandidate> learningCandidates;
    bool operator==(const VoiceQualitySampleRecord&) const = default;

    nlohmann::json toJSON() const;
    // Throws nlohmann::json exceptions (or std::invalid_argument for a date) on a missing key or a wrong type.
    static VoiceQualitySampleRecord fromJSON(const nlohmann::json& json);
};

} // namespace kestrova

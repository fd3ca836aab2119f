// One dictation's local quality sample, as the insertion flow builds it. Until the quality store is built the
// record only travels to the stand-in store, which keeps it in memory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

enum class VoiceQualitySampleEditStatus {
    pending,      // stored at insertion; no edit observation has completed yet
    stableNoEdit, // the inserted text was found unchanged
    edited,       // the inserted segment was changed
    unavailable,  // no trace of the inserted segment was found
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
    std::optional<std::string> remoteReviewState;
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
};

} // namespace kestrova

// The values the quality knowledge store takes and returns: the enumerations it keeps in its columns (raw value =
// case name), the judge's verdict, the outcome of one piece of learning evidence, scopes, stored terms and rules,
// the legacy import's report and one quality session. Plain values; equality compares every field in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Dictionary/VoiceLearningCommitSignal.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

enum class VoiceQualityKnowledgeState { pending, active, quarantined, disabled, blocked, archived };
enum class VoiceQualityKnowledgeSource { manual, migratedManual, automatic, migratedAutomatic };
enum class VoiceQualityScopeKind { global, workflow, application, webDomain, legacyUnknown };
enum class VoiceLexiconPriority { normal, high, critical };
enum class VoiceLearningReviewState { pending, approved, rejected };

template <>
struct RawValues<VoiceQualityKnowledgeState> {
    static constexpr std::array<RawValueCase<VoiceQualityKnowledgeState>, 6> cases{{
        {VoiceQualityKnowledgeState::pending, "pending"},
        {VoiceQualityKnowledgeState::active, "active"},
        {VoiceQualityKnowledgeState::quarantined, "quarantined"},
        {VoiceQualityKnowledgeState::disabled, "disabled"},
        {VoiceQualityKnowledgeState::blocked, "blocked"},
        {VoiceQualityKnowledgeState::archived, "archived"},
    }};
};

template <>
struct RawValues<VoiceQualityKnowledgeSource> {
    static constexpr std::array<RawValueCase<VoiceQualityKnowledgeSource>, 4> cases{{
        {VoiceQualityKnowledgeSource::manual, "manual"},
        {VoiceQualityKnowledgeSource::migratedManual, "migratedManual"},
        {VoiceQualityKnowledgeSource::automatic, "automatic"},
        {VoiceQualityKnowledgeSource::migratedAutomatic, "migratedAutomatic"},
    }};
};

template <>
struct RawValues<VoiceQualityScopeKind> {
    static constexpr std::array<RawValueCase<VoiceQualityScopeKind>, 5> cases{{
        {VoiceQualityScopeKind::global, "global"},
        {VoiceQualityScopeKind::workflow, "workflow"},
        {VoiceQualityScopeKind::application, "application"},
        {VoiceQualityScopeKind::webDomain, "webDomain"},
        {VoiceQualityScopeKind::legacyUnknown, "legacyUnknown"},
    }};
};

template <>
struct RawValues<VoiceLexiconPriority> {
    static constexpr std::array<RawValueCase<VoiceLexiconPriority>, 3> cases{{
        {VoiceLexiconPriority::normal, "normal"},
        {VoiceLexiconPriority::high, "high"},
        {VoiceLexiconPriority::critical, "critical"},
    }};
};

template <>
struct RawValues<VoiceLearningReviewState> {
    static constexpr std::array<RawValueCase<VoiceLearningReviewState>, 3> cases{{
        {VoiceLearningReviewState::pending, "pending"},
        {VoiceLearningReviewState::approved, "approved"},
        {VoiceLearningReviewState::rejected, "rejected"},
    }};
};

// The judge's verdict on one correction. The constructor clamps the confidence to 0...1 (NaN becomes 0).
struct VoiceLearningReview {
    VoiceLearningReviewState state = VoiceLearningReviewState::pending;
    double confidence = 0;

    VoiceLearningReview() = default;
    VoiceLearningReview(VoiceLearningReviewState state, double confidence);
    bool operator==(const VoiceLearningReview&) const = default;
};

// What recording one piece of learning evidence did.
struct VoiceLearningEvidenceOutcome {
    std::string termID;       // canonical upper-case UUID
    std::string correctionID; // canonical upper-case UUID
    VoiceQualityKnowledgeState state = VoiceQualityKnowledgeState::pending;
    std::int64_t evidenceCount = 0;
    std::int64_t independentSessionCount = 0;
    std::int64_t conflictCount = 0;
    bool didAddEvidence = false;
    bool didActivateTerm = false;
    bool operator==(const VoiceLearningEvidenceOutcome&) const = default;
};

// Where a term or rule applies. The constructor normalises: the value trimmed and lower-cased, the weight at least
// 1. JSON decoding takes the values exactly as written.
struct VoiceQualityScope {
    VoiceQualityScopeKind kind = VoiceQualityScopeKind::global;
    std::string value;
    std::int64_t evidenceWeight = 1;

    VoiceQualityScope(VoiceQualityScopeKind kind, std::string_view value, std::int64_t evidenceWeight = 1);
    bool operator==(const VoiceQualityScope&) const = default;

    static VoiceQualityScope fromJSON(const nlohmann::json& json); // throws nlohmann::json exceptions
    nlohmann::json toJSON() const;

private:
    VoiceQualityScope() = default;
};

struct VoiceQualityScopeHash {
    std::size_t operator()(const VoiceQualityScope& scope) const;
};

// One stored term with its scopes. Identifiers are canonical upper-case UUID texts.
struct VoiceLexiconTermRecord {
    std::string id;
    std::string canonicalText;
    VoiceQualityKnowledgeSource source = VoiceQualityKnowledgeSource::manual;
    VoiceQualityKnowledgeState state = VoiceQualityKnowledgeState::pending;
    VoiceLexiconPriority priority = VoiceLexiconPriority::normal;
    std::vector<VoiceQualityScope> scopes;
    std::int64_t evidenceCount = 0;
    std::int64_t independentSessionCount = 0;
    WallTime createdAt{};
    WallTime updatedAt{};
    std::optional<std::int64_t> legacyWeight;
    std::optional<std::string> legacyNote;
    bool operator==(const VoiceLexiconTermRecord&) const = default;

    // Field names as keys; absent optionals left out; dates as seconds since 1970. Decoding requires every
    // non-optional key and throws nlohmann::json exceptions.
    nlohmann::json toJSON() const;
    static VoiceLexiconTermRecord fromJSON(const nlohmann::json& json);
};

// One stored correction rule with its scopes.
struct VoiceCorrectionRuleRecord {
    std::string id;
    std::string observedText;
    std::string targetTermID;
    VoiceQualityKnowledgeSource source = VoiceQualityKnowledgeSource::automatic;
    VoiceQualityKnowledgeState state = VoiceQualityKnowledgeState::pending;
    std::vector<VoiceQualityScope> scopes;
    double confidence = 0;
    std::int64_t evidenceCount = 0;
    std::int64_t independentSessionCount = 0;
    std::int64_t conflictCount = 0;
    VoiceLearningReviewState reviewState = VoiceLearningReviewState::pending;
    WallTime createdAt{};
    WallTime updatedAt{};
    std::optional<std::string> legacyNote;
    bool operator==(const VoiceCorrectionRuleRecord&) const = default;

    nlohmann::json toJSON() const;
    static VoiceCorrectionRuleRecord fromJSON(const nlohmann::json& json);
};

// The result of the one-time import of the JSON personal dictionary, or its read-back (didMigrate false).
struct VoiceQualityLegacyMigrationReport {
    bool didMigrate = false;
    std::int64_t activeManualTermCount = 0;
    std::int64_t quarantinedAutomaticTermCount = 0;
    std::int64_t quarantinedCorrectionCount = 0;
    std::optional<std::string> backupURL; // file path
    std::optional<std::string> backupSHA256;
    std::vector<std::string> warnings;
    bool operator==(const VoiceQualityLegacyMigrationReport&) const = default;
};

// One row of quality_sessions.
struct VoiceQualitySessionRecord {
    std::string sessionID;
    std::optional<std::string> applicationBundle;
    std::optional<std::string> browserDomain;
    std::optional<std::string> workflowID;
    std::int64_t knowledgeRevision = 0;
    std::string status;
    std::map<std::string, std::string> metadata;
    WallTime startedAt{};
    std::optional<WallTime> completedAt;
    bool operator==(const VoiceQualitySessionRecord&) const = default;
};

} // namespace kestrova

// The SQLite knowledge store of dictionary terms as the settings window uses it: the records it lists and the four
// operations behind the dictionary tab. The learning work builds the store itself; until then the delegate holds
// none, and the settings window treats the store as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

enum class VoiceLexiconPriority { normal, high, critical };
enum class VoiceQualityKnowledgeSource { manual, migratedManual, automatic, migratedAutomatic };
// Raw values are the case names.
enum class VoiceQualityKnowledgeState { pending, active, quarantined, disabled, blocked, archived };
enum class VoiceQualityScopeKind { global, workflow, application, webDomain, legacyUnknown };

struct VoiceQualityScope {
    VoiceQualityScopeKind kind = VoiceQualityScopeKind::global;
    std::string value;
    std::int64_t evidenceWeight = 1;
    bool operator==(const VoiceQualityScope&) const = default;
};

struct VoiceLexiconTermRecord {
    std::string id;
    std::string canonicalText;
    VoiceQualityKnowledgeSource source = VoiceQualityKnowledgeSource::manual;
    VoiceQualityKnowledgeState state = VoiceQualityKnowledgeState::active;
    VoiceLexiconPriority priority = VoiceLexiconPriority::normal;
    std::vector<VoiceQualityScope> scopes;
    std::int64_t evidenceCount = 0;
    std::int64_t independentSessionCount = 0;
    WallTime createdAt{};
    WallTime updatedAt{};
    double legacyWeight = 0;
    std::optional<std::string> legacyNote;
    bool operator==(const VoiceLexiconTermRecord&) const = default;
};

// One operation at a time; every operation throws on database or file errors.
class VoiceQualityKnowledgeStore {
public:
    virtual ~VoiceQualityKnowledgeStore() = default;
    // One-time import of the JSON personal dictionary, with a backup copy in the backup folder.
    virtual Task<void> migrateLegacyDictionaryIfNeeded(std::filesystem::path from,
                                                       std::filesystem::path backupDirectoryURL) = 0;
    // All stored terms, by creation time, then canonical key.
    virtual Task<std::vector<VoiceLexiconTermRecord>> fetchTerms() = 0;
    // Inserts or updates a manual, active term; answers its identifier.
    virtual Task<std::string> upsertManualTerm(std::string phrase, std::vector<VoiceQualityScope> scopes,
                                               VoiceLexiconPriority priority, WallTime now) = 0;
    // The term with that text, and its correction rules, become archived.
    virtual Task<void> archiveTerm(std::string phrase, WallTime now) = 0;
    virtual std::filesystem::path defaultBackupDirectoryURL() const = 0;
};

} // namespace kestrova

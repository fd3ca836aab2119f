// The local SQLite knowledge store of learning and quality: terms, correction rules and their scopes, learning
// evidence, quality sessions, an audit trail and a small metadata table, in "Quality/KestrovaQuality.sqlite" under
// the application-support folder. Opening creates the folder (0700) and the file (0600; SQLite gives its -wal and
// -shm files the same mode), sets a busy timeout, switches the journal to WAL and brings the schema up to date with
// two named migrations.
//
// One object per process: the application and the settings window share it, so their writes never race each other
// inside the process; another process on the same file waits up to the busy timeout instead of failing at once.
// Every operation is thread-safe and runs one at a time with the object's other operations on its one connection;
// `queue()` is where a main-thread task may await one (performOn). Writes run in one IMMEDIATE transaction
// each, rolled back when a statement fails; database errors (SQLite::Exception) and file-system errors are thrown
// unchanged, the store's own refusals as VoiceQualityKnowledgeStoreError.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace SQLite {
class Database;
}

namespace kestrova {

namespace knowledge_db {
class StatementCache;
}

class VoiceQualityKnowledgeStore {
public:
    // SQLite waits this long for another connection's lock before a statement fails with SQLITE_BUSY.
    static constexpr int busyTimeoutMilliseconds = 5000;
    static constexpr const char* migrationV1 = "quality_v1";
    static constexpr const char* migrationV2 = "quality_v2_learning_state_machine";
    // The table that records applied migrations.
    static constexpr const char* migrationsTable = "kestrova_migrations";

    // <application support>/Quality/KestrovaQuality.sqlite and <application support>/Backups.
    static std::filesystem::path defaultDatabaseURL(const Environment& environment = processEnvironment());
    static std::filesystem::path defaultBackupDirectoryURL(const Environment& environment = processEnvironment());

    // Opens or creates the database and migrates it. `environment` locates the default dictionary terms that the
    // effective dictionary merges in. Throws the file-system or database error; no store exists then.
    explicit VoiceQualityKnowledgeStore(std::filesystem::path databaseURL,
                                        Environment environment = processEnvironment());
    ~VoiceQualityKnowledgeStore();
    VoiceQualityKnowledgeStore(const VoiceQualityKnowledgeStore&) = delete;
    VoiceQualityKnowledgeStore& operator=(const VoiceQualityKnowledgeStore&) = delete;

    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    // ---- Legacy import: once, after a verified backup (reused when one with the same SHA-256 exists).
    VoiceQualityLegacyMigrationReport migrateLegacyDictionaryIfNeeded(const std::filesystem::path& legacyFileURL,
                                                                      const std::filesystem::path& backupDirectoryURL,
                                                                      const Clock& clock = systemClock());

    // ---- Reading, and the effective dictionary of one dictation.
    std::vector<VoiceLexiconTermRecord> fetchTerms();
    std::vector<VoiceCorrectionRuleRecord> fetchCorrections();
    VoicePersonalDictionary resolveEffectiveDictionary(const std::optional<VoiceRewriteContext>& context,
                                                       bool includeDefaultTerms);

    // ---- Learning evidence and activation.
    VoiceLearningEvidenceOutcome recordLearningEvidence(const VoiceDictionaryCorrectionCandidate& candidate,
                                                        std::string_view sessionID, VoiceLearningCommitSignal commitSignal,
                                                        const VoiceLearningReview& review, bool allowAutoActivation,
                                                        WallTime now);
    // The canonical texts of the activated terms, in activation order.
    std::vector<std::string> activateEligiblePendingLearningTerms(WallTime now);

    // ---- Quality sessions.
    void recordQualitySession(const std::string& sessionID, const std::optional<std::string>& applicationBundle,
                              const std::optional<std::string>& browserDomain,
                              const std::optional<std::string>& workflowID, const std::string& status,
                              const std::map<std::string, std::string>& metadata, WallTime startedAt,
                              std::optional<WallTime> completedAt, WallTime now);
    std::optional<VoiceQualitySessionRecord> fetchQualitySession(const std::string& sessionID);

    // ---- Manual terms and archive.
    // The term's id. Throws invalidLearningEvidence for a phrase that is no valid dictionary term.
    std::string upsertManualTerm(std::string_view phrase, const std::vector<VoiceQualityScope>& scopes,
                                 VoiceLexiconPriority priority, WallTime now);
    // Archives the term with that key and all its rules; an unknown phrase writes nothing.
    void archiveTerm(std::string_view phrase, WallTime now);

    // The report of an earlier completed import, or none.
    std::optional<VoiceQualityLegacyMigrationReport> existingMigrationReport();

    // The serial queue the store's awaited operations run on (see KestrovaPlatform/Runtime/SerialQueueAwait.h).
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // Lookup key of terms and rules: trimmed of white space and line breaks, lower-cased.
    static std::string lookupKey(std::string_view text);
    // The scope a context key stands for ("domain:", "bundle:", "app:", "workflow:", else legacyUnknown).
    static VoiceQualityScope scope(std::string_view contextKey);
    // Does a scope list apply to a context.
    static bool scopesMatch(const std::vector<VoiceQualityScope>& scopes,
                            const std::optional<VoiceRewriteContext>& context);
    // Context-weight keys of a scope list ("workflow:", "bundle:"/"app:", "domain:", or the legacy key itself).
    static std::map<std::string, std::int64_t> contextWeights(const std::vector<VoiceQualityScope>& scopes);

private:
    template <typename Result>
    Result withDatabase(const std::function<Result(SQLite::Database&)>& body);

    std::filesystem::path databaseURL_;
    Environment environment_;
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> database_;
    std::unique_ptr<knowledge_db::StatementCache> statements_; // after database_: goes first
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace kestrova

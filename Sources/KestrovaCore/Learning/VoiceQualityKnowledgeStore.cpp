/*
 * Brings one SQLite connection to the current schema and then guards it: the constructor creates
 * the folder, opens the file, runs the two schema steps and sets up the prepared statements, in
 * that order. The operations on stored data hold little logic of their own. They pass through
 * withDatabase, which locks the mutex and runs a function from knowledge_access on the connection.
 * Those functions get the connection or the statement cache as a parameter, so they can build on
 * one another without locking again. The import report and the audit inserts are defined here at
 * the end.
 */
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"

#include <SQLiteCpp/Database.h>

#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace fs = std::filesystem;
using namespace knowledge_db;

namespace {

constexpr auto kPrivateFolder = fs::perms::owner_all;

// The CREATE statements carry no IF NOT EXISTS, so a second run on the same file fails at the
// first table. It relies on being run once, as the first migration.
void createSchemaV1(SQLite::Database& db) {
    db.exec("CREATE TABLE metadata (\n"
            "  key TEXT PRIMARY KEY,\n"
            "  value TEXT NOT NULL\n"
            ")");
    // canonical_key is UNIQUE, so two spellings that reduce to the same key share one row, while
    // canonical_text keeps the spelling as written.
    db.exec("CREATE TABLE lexicon_terms (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  canonical_text TEXT NOT NULL,\n"
            "  canonical_key TEXT NOT NULL UNIQUE,\n"
            "  source TEXT NOT NULL,\n"
            "  state TEXT NOT NULL,\n"
            "  priority TEXT NOT NULL,\n"
            "  evidence_count INTEGER NOT NULL DEFAULT 0,\n"
            "  independent_session_count INTEGER NOT NULL DEFAULT 0,\n"
            "  created_at DOUBLE NOT NULL,\n"
            "  updated_at DOUBLE NOT NULL,\n"
            "  legacy_weight INTEGER,\n"
            "  legacy_note TEXT\n"
            ")");
    // The three-part primary key allows a scope once per term; repeated evidence for it has to go
    // into evidence_weight, not into a second row. SQLite applies the cascade only while foreign
    // key enforcement is on for the connection.
    db.exec("CREATE TABLE term_scopes (\n"
            "  term_id TEXT NOT NULL REFERENCES lexicon_terms(id) ON DELETE CASCADE,\n"
            "  kind TEXT NOT NULL,\n"
            "  value TEXT NOT NULL,\n"
            "  evidence_weight INTEGER NOT NULL DEFAULT 1,\n"
            "  PRIMARY KEY (term_id, kind, value)\n"
            ")");
    // One observed_key may point to several target terms, but each pair of key and target exists
    // once. Competing corrections of the same text can therefore stand side by side as separate
    // rules.
    db.exec("CREATE TABLE correction_rules (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  observed_text TEXT NOT NULL,\n"
            "  observed_key TEXT NOT NULL,\n"
            "  target_term_id TEXT NOT NULL REFERENCES lexicon_terms(id) ON DELETE CASCADE,\n"
            "  source TEXT NOT NULL,\n"
            "  state TEXT NOT NULL,\n"
            "  confidence DOUBLE NOT NULL DEFAULT 0,\n"
            "  evidence_count INTEGER NOT NULL DEFAULT 0,\n"
            "  independent_session_count INTEGER NOT NULL DEFAULT 0,\n"
            "  conflict_count INTEGER NOT NULL DEFAULT 0,\n"
            "  created_at DOUBLE NOT NULL,\n"
            "  updated_at DOUBLE NOT NULL,\n"
            "  legacy_note TEXT,\n"
            "  UNIQUE (observed_key, target_term_id)\n"
            ")");
    db.exec("CREATE TABLE correction_scopes (\n"
            "  correction_id TEXT NOT NULL REFERENCES correction_rules(id) ON DELETE CASCADE,\n"
            "  kind TEXT NOT NULL,\n"
            "  value TEXT NOT NULL,\n"
            "  evidence_weight INTEGER NOT NULL DEFAULT 1,\n"
            "  PRIMARY KEY (correction_id, kind, value)\n"
            ")");
    // Both text columns may be NULL while the two character counts may not, so a row can record
    // the size of an edit without its wording. candidate_id has no foreign key, so evidence rows
    // stay when the rule they name is deleted.
    db.exec("CREATE TABLE learning_evidence (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  session_id TEXT NOT NULL,\n"
            "  candidate_id TEXT,\n"
            "  kind TEXT NOT NULL,\n"
            "  state TEXT NOT NULL,\n"
            "  incorrect_text TEXT,\n"
            "  corrected_text TEXT,\n"
            "  incorrect_characters INTEGER NOT NULL,\n"
            "  corrected_characters INTEGER NOT NULL,\n"
            "  context_key TEXT,\n"
            "  commit_signal TEXT NOT NULL,\n"
            "  stores_plaintext BOOLEAN NOT NULL DEFAULT 0,\n"
            "  created_at DOUBLE NOT NULL,\n"
            "  expires_at DOUBLE NOT NULL\n"
            ")");
    db.exec("CREATE INDEX index_learning_evidence_on_session_id ON learning_evidence(session_id)");
    db.exec("CREATE INDEX index_learning_evidence_on_candidate_id ON learning_evidence(candidate_id)");
    // The source is part of the unique key: one scope can hold a mapping from each source, and
    // these may name different workflows.
    db.exec("CREATE TABLE workflow_mappings (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  scope_kind TEXT NOT NULL,\n"
            "  scope_value TEXT NOT NULL,\n"
            "  workflow_id TEXT NOT NULL,\n"
            "  source TEXT NOT NULL,\n"
            "  state TEXT NOT NULL,\n"
            "  confidence DOUBLE,\n"
            "  created_at DOUBLE NOT NULL,\n"
            "  updated_at DOUBLE NOT NULL,\n"
            "  UNIQUE (scope_kind, scope_value, source)\n"
            ")");
    db.exec("CREATE TABLE quality_sessions (\n"
            "  session_id TEXT PRIMARY KEY,\n"
            "  application_bundle TEXT,\n"
            "  browser_domain TEXT,\n"
            "  workflow_id TEXT,\n"
            "  knowledge_revision INTEGER NOT NULL DEFAULT 0,\n"
            "  status TEXT NOT NULL,\n"
            "  metadata_json TEXT,\n"
            "  started_at DOUBLE NOT NULL,\n"
            "  completed_at DOUBLE\n"
            ")");
    // subject_id is a plain column without a reference, so an event outlasts the row it tells of.
    db.exec("CREATE TABLE audit_events (\n"
            "  id TEXT PRIMARY KEY,\n"
            "  event_type TEXT NOT NULL,\n"
            "  subject_id TEXT,\n"
            "  payload_json TEXT,\n"
            "  created_at DOUBLE NOT NULL\n"
            ")");
    db.exec("CREATE INDEX index_audit_events_on_event_type ON audit_events(event_type)");
    db.exec("CREATE INDEX index_audit_events_on_created_at ON audit_events(created_at)");
}

// Runs on databases that already hold V1 rows, so each step has to work with existing data as well
// as with empty tables.
void migrateToLearningStateMachine(SQLite::Database& db) {
    // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default; rules
    // stored earlier all become 'pending' through it.
    db.exec("ALTER TABLE correction_rules ADD COLUMN review_state TEXT NOT NULL DEFAULT 'pending'");
    // This column and the next have no default, so evidence stored before this step reads NULL in
    // both.
    db.exec("ALTER TABLE learning_evidence ADD COLUMN source_stage TEXT");
    db.exec("ALTER TABLE learning_evidence ADD COLUMN edit_kind TEXT");
    // Of each session's evidence for one rule only the first row survives.
    db.exec("DELETE FROM learning_evidence\nWHERE rowid NOT IN (\n    SELECT MIN(rowid) FROM learning_evidence\n"
            "    GROUP BY session_id, candidate_id\n)");
    // Must follow the DELETE, because a unique index cannot be built over duplicates. With rows 3
    // and 7 for session A and rule R and row 9 for session B and R, row 7 is deleted and 3 and 9
    // satisfy the index. From then on a plain second INSERT for the same pair fails. Rows whose
    // candidate_id is NULL do not collide, since SQLite counts NULLs as distinct in a unique
    // index.
    db.exec("CREATE UNIQUE INDEX learning_evidence_unique_session_candidate ON learning_evidence(session_id, "
            "candidate_id)");
}

} // namespace

// Only builds the path; the folder is made when a store is constructed with it.
fs::path VoiceQualityKnowledgeStore::defaultDatabaseURL(const Environment& environment) {
    return directories::applicationSupport(environment) / "Quality" / "KestrovaQuality.sqlite";
}

fs::path VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(const Environment& environment) {
    return directories::applicationSupport(environment) / "Backups";
}

VoiceQualityKnowledgeStore::VoiceQualityKnowledgeStore(fs::path databaseURL, Environment environment)
    : databaseURL_(std::move(databaseURL)),
      environment_(std::move(environment)),
      queue_(std::make_shared<SerialQueue>("Kestrova.VoiceQualityKnowledgeStore")) {
    // SQLite creates a missing file but not a missing folder, so this comes before open. A bare
    // file name such as "test.sqlite" has no parent path and skips the step.
    if (databaseURL_.has_parent_path()) filesystem::createDirectories(databaseURL_.parent_path(), kPrivateFolder);
    database_ = open(databaseURL_, busyTimeoutMilliseconds);
    // The order of the list matters: V2 alters tables that V1 creates.
    migrate(*database_, migrationsTable,
            {Migration{migrationV1, createSchemaV1}, Migration{migrationV2, migrateToLearningStateMachine}});
    // Comes after the migrations, so that statements are prepared against the finished schema, and
    // is bound to this one connection.
    statements_ = std::make_unique<StatementCache>(*database_);
}

// Defaulted here and not in the header, where Database and StatementCache are only
// forward-declared: unique_ptr needs the complete types to delete them.
VoiceQualityKnowledgeStore::~VoiceQualityKnowledgeStore() = default;

// The mutex is not recursive, so a body must not call a public operation of the same store; it
// works on the connection it is given. Callers name Result explicitly because it cannot be deduced
// from a lambda through std::function. The lock is also released when the body throws.
template <typename Result>
Result VoiceQualityKnowledgeStore::withDatabase(const std::function<Result(SQLite::Database&)>& body) {
    std::lock_guard lock(mutex_);
    return body(*database_);
}

// Only the ends are trimmed: " Data Base\n" becomes "data base", which is a different key from
// "database". Keys are stored in the tables, so a change to this rule would leave existing rows
// under keys that lookups no longer produce.
std::string VoiceQualityKnowledgeStore::lookupKey(std::string_view text) {
    return text::lowercased(text::trimmed(text));
}

std::optional<VoiceQualityLegacyMigrationReport> VoiceQualityKnowledgeStore::existingMigrationReport() {
    return withDatabase<std::optional<VoiceQualityLegacyMigrationReport>>(
        [](SQLite::Database& db) { return knowledge_access::existingMigrationReport(db); });
}

// The lock is held for the whole import, file work included, so other operations of this store
// wait until it returns.
VoiceQualityLegacyMigrationReport VoiceQualityKnowledgeStore::migrateLegacyDictionaryIfNeeded(
    const fs::path& legacyFileURL, const fs::path& backupDirectoryURL, const Clock& clock) {
    return withDatabase<VoiceQualityLegacyMigrationReport>([&](SQLite::Database& db) {
        return knowledge_access::migrateLegacyDictionary(db, legacyFileURL, backupDirectoryURL, clock);
    });
}

// Locks for this one read. A write can come between it and a following fetchCorrections, so the
// two lists need not show the same moment.
std::vector<VoiceLexiconTermRecord> VoiceQualityKnowledgeStore::fetchTerms() {
    return withDatabase<std::vector<VoiceLexiconTermRecord>>(
        [](SQLite::Database& db) { return knowledge_access::fetchTerms(db); });
}

std::vector<VoiceCorrectionRuleRecord> VoiceQualityKnowledgeStore::fetchCorrections() {
    return withDatabase<std::vector<VoiceCorrectionRuleRecord>>(
        [](SQLite::Database& db) { return knowledge_access::fetchCorrections(db); });
}

VoicePersonalDictionary VoiceQualityKnowledgeStore::resolveEffectiveDictionary(
    const std::optional<VoiceRewriteContext>& context, bool includeDefaultTerms) {
    return withDatabase<VoicePersonalDictionary>([&](SQLite::Database& db) {
        // The one operation that needs environment_ after construction.
        return knowledge_access::resolveEffectiveDictionary(db, context, includeDefaultTerms, environment_);
    });
}

VoiceLearningEvidenceOutcome VoiceQualityKnowledgeStore::recordLearningEvidence(
    const VoiceDictionaryCorrectionCandidate& candidate, std::string_view sessionID,
    VoiceLearningCommitSignal commitSignal, const VoiceLearningReview& review, bool allowAutoActivation, WallTime now) {
    // Capturing by reference is sound here because withDatabase runs the body before it returns,
    // while the arguments still live.
    return withDatabase<VoiceLearningEvidenceOutcome>([&](SQLite::Database& db) {
        return knowledge_access::recordLearningEvidence(db, candidate, sessionID, commitSignal, review,
                                                        allowAutoActivation, now);
    });
}

std::vector<std::string> VoiceQualityKnowledgeStore::activateEligiblePendingLearningTerms(WallTime now) {
    return withDatabase<std::vector<std::string>>(
        [&](SQLite::Database& db) { return knowledge_access::activateEligiblePendingLearningTerms(db, now); });
}

void VoiceQualityKnowledgeStore::recordQualitySession(const std::string& sessionID,
                                                      const std::optional<std::string>& applicationBundle,
                                                      const std::optional<std::string>& browserDomain,
                                                      const std::optional<std::string>& workflowID,
                                                      const std::string& status,
                                                      const std::map<std::string, std::string>& metadata,
                                                      WallTime startedAt, std::optional<WallTime> completedAt,
                                                      WallTime now) {
    // Works through the cached statements instead of the connection parameter. They belong to the
    // same connection and keep their bindings between calls, so they need the same lock. The bool
    // merely fills Result and is dropped.
    withDatabase<bool>([&](SQLite::Database&) {
        knowledge_access::recordQualitySession(*statements_, sessionID, applicationBundle, browserDomain, workflowID,
                                               status, metadata, startedAt, completedAt, now);
        return true;
    });
}

std::optional<VoiceQualitySessionRecord> VoiceQualityKnowledgeStore::fetchQualitySession(const std::string& sessionID) {
    return withDatabase<std::optional<VoiceQualitySessionRecord>>(
        [&](SQLite::Database& db) { return knowledge_access::fetchQualitySession(db, sessionID); });
}

std::string VoiceQualityKnowledgeStore::upsertManualTerm(std::string_view phrase,
                                                         const std::vector<VoiceQualityScope>& scopes,
                                                         VoiceLexiconPriority priority, WallTime now) {
    return withDatabase<std::string>(
        [&](SQLite::Database& db) { return knowledge_access::upsertManualTerm(db, phrase, scopes, priority, now); });
}

void VoiceQualityKnowledgeStore::archiveTerm(std::string_view phrase, WallTime now) {
    withDatabase<bool>([&](SQLite::Database& db) {
        knowledge_access::archiveTerm(db, phrase, now);
        return true;
    });
}

namespace knowledge_access {

std::optional<VoiceQualityLegacyMigrationReport> existingMigrationReport(SQLite::Database& db) {
    std::optional<VoiceQualityLegacyMigrationReport> report;
    // One read transaction gives all the metadata reads below the same snapshot, even if another
    // process commits in between. A return inside the lambda ends only the lambda, and report then
    // stays empty.
    inReadTransaction(db, [&] {
        // A missing key yields an empty optional, which also differs from "1", so an import that
        // was never finished gives no report.
        if (metadataValue(db, "legacy_migration_completed") != std::optional<std::string>("1")) return;
        VoiceQualityLegacyMigrationReport read;
        const auto backupPath = metadataValue(db, "legacy_backup_path");
        // Warnings are a side matter: text that does not parse, or is no array, leaves them unset
        // and the report is still returned.
        if (const auto warnings = metadataValue(db, "legacy_migration_warnings")) {
            if (const auto parsed = json::parse(*warnings); parsed && parsed->is_array()) {
                std::vector<std::string> list;
                bool allStrings = true;
                for (const auto& element : *parsed) {
                    // All or nothing: ["a", 3] gives no warnings at all, not a list with just "a".
                    if (!element.is_string()) {
                        allStrings = false;
                        break;
                    }
                    list.push_back(element.get<std::string>());
                }
                if (allStrings) read.warnings = std::move(list);
            }
        }
        // A missing key and text that is no decimal number both count as 0.
        const auto count = [&](std::string_view key) -> std::int64_t {
            const auto value = metadataValue(db, key);
            if (!value) return 0;
            return parseDecimal(*value).value_or(0);
        };
        read.activeManualTermCount = count("legacy_manual_terms");
        read.quarantinedAutomaticTermCount = count("legacy_automatic_terms");
        read.quarantinedCorrectionCount = count("legacy_corrections");
        read.backupURL = backupPath;
        read.backupSHA256 = metadataValue(db, "legacy_backup_sha256");
        report = std::move(read);
    });
    return report;
}

std::string newIdentifier() { return crypto::makeUUID(); }

namespace {
// Shared by both overloads below; the values are bound by position, so their order must match this
// column list in both.
constexpr std::string_view insertAuditEventStatement =
    "INSERT INTO audit_events (id, event_type, subject_id, payload_json, created_at) VALUES (?, ?, ?, ?, ?)";
} // namespace

// Opens no transaction itself. Called inside the caller's transaction, the event is committed or
// rolled back together with the change it describes.
void insertAuditEvent(SQLite::Database& db, std::string_view eventType, const std::optional<std::string>& subjectID,
                      const std::optional<std::string>& payload, WallTime now) {
    execute(db, insertAuditEventStatement,
            {newIdentifier(), std::string(eventType), nullableText(subjectID), nullableText(payload), dates::secondsSince1970(now)});
}

// Writes the same row through the statement cache. The cache is tied to the store's connection, so
// the caller must already hold the store's lock.
void insertAuditEvent(StatementCache& statements, std::string_view eventType,
                      const std::optional<std::string>& subjectID, const std::optional<std::string>& payload,
                      WallTime now) {
    statements.execute(insertAuditEventStatement, {newIdentifier(), std::string(eventType), nullableText(subjectID),
                                                   nullableText(payload), dates::secondsSince1970(now)});
}

} // namespace knowledge_access

} // namespace kestrova

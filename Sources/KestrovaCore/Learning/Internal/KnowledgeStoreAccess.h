// The store's operations as functions over its one open connection; VoiceQualityKnowledgeStore holds the lock and
// calls them. Split by concern: reading and the effective dictionary, evidence, legacy import, manual terms,
// quality sessions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "KestrovaCore/Dictionary/VoiceDictionaryCorrectionCandidate.h"
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova::knowledge_access {

// The ids made here are stored as the keys of terms, rules and evidence rows. The readers pass
// term and rule ids through canonicalUUID and skip a row that fails, so the text returned has to
// be a valid UUID.
std::string newIdentifier();
// The learning functions call this inside their own write transaction, so the event is kept only
// if the change it reports commits. They pass a rule or term id as the subject and may leave the
// payload out.
void insertAuditEvent(SQLite::Database& db, std::string_view eventType, const std::optional<std::string>& subjectID,
                      const std::optional<std::string>& payload, WallTime now);
void insertAuditEvent(knowledge_db::StatementCache& statements, std::string_view eventType,
                      const std::optional<std::string>& subjectID, const std::optional<std::string>& payload,
                      WallTime now);
std::optional<VoiceQualityLegacyMigrationReport> existingMigrationReport(SQLite::Database& db);

// Returns terms in every state, oldest first, with their scopes attached. A caller that wants only
// usable terms must filter by state and scope itself, as resolveEffectiveDictionary does.
std::vector<VoiceLexiconTermRecord> fetchTerms(SQLite::Database& db);
// Rules carry only the id of their target term, so a caller has to join them with the result of
// fetchTerms to learn the replacement text.
std::vector<VoiceCorrectionRuleRecord> fetchCorrections(SQLite::Database& db);
// Keeps active terms that fit the context, then active rules that fit it and point at a kept term.
// Without a context, only unscoped and global entries remain.
VoicePersonalDictionary resolveEffectiveDictionary(SQLite::Database& db,
                                                   const std::optional<VoiceRewriteContext>& context,
                                                   bool includeDefaultTerms, const Environment& environment);

// Throws invalidLearningEvidence before touching the database when the session is blank or the
// learning policy turns the pair down. Otherwise all its changes commit together or not at all.
VoiceLearningEvidenceOutcome recordLearningEvidence(SQLite::Database& db,
                                                    const VoiceDictionaryCorrectionCandidate& candidate,
                                                    std::string_view sessionID, VoiceLearningCommitSignal signal,
                                                    const VoiceLearningReview& review, bool allowAutoActivation,
                                                    WallTime now);
// Catches up on terms that met the activation bar while automatic activation was off. Returns
// their display texts, not their ids.
std::vector<std::string> activateEligiblePendingLearningTerms(SQLite::Database& db, WallTime now);

VoiceQualityLegacyMigrationReport migrateLegacyDictionary(SQLite::Database& db, const std::filesystem::path& legacyFile,
                                                          const std::filesystem::path& backupDirectory,
                                                          const Clock& clock);

std::string upsertManualTerm(SQLite::Database& db, std::string_view phrase, const std::vector<VoiceQualityScope>& scopes,
                             VoiceLexiconPriority priority, WallTime now);
void archiveTerm(SQLite::Database& db, std::string_view phrase, WallTime now);

// Runs with the connection's kept statements: the session's milestones come several times a dictation.
void recordQualitySession(knowledge_db::StatementCache& statements, const std::string& sessionID,
                          const std::optional<std::string>& applicationBundle,
                          const std::optional<std::string>& browserDomain, const std::optional<std::string>& workflowID,
                          const std::string& status, const std::map<std::string, std::string>& metadata,
                          WallTime startedAt, std::optional<WallTime> completedAt, WallTime now);
std::optional<VoiceQualitySessionRecord> fetchQualitySession(SQLite::Database& db, const std::string& sessionID);

} // namespace kestrova::knowledge_access

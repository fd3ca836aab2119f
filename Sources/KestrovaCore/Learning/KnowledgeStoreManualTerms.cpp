// The two direct edits of the lexicon: a manual term (added or taken over) and archiving a term with its rules.
#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::knowledge_access {

using namespace knowledge_db;

// Matches on the lower-cased phrase: " Foo Bar " is stored as "Foo Bar" under the key "foo bar". A
// term already holding that key is taken over whatever its source or state, so a quarantined or
// archived one becomes active. The update keeps created_at, the evidence counts and the legacy
// columns.
std::string upsertManualTerm(SQLite::Database& db, std::string_view phrase, const std::vector<VoiceQualityScope>& scopes,
                             VoiceLexiconPriority priority, WallTime now) {
    const std::string trimmedPhrase = text::trimmed(phrase);
    // Checked before the transaction opens, so a refused phrase changes nothing.
    if (!VoiceDictionaryLearningPolicy::isValidDictionaryTerm(trimmedPhrase)) {
        throw VoiceQualityKnowledgeStoreError(VoiceQualityKnowledgeStoreError::Kind::invalidLearningEvidence);
    }
    const std::string key = text::lowercased(trimmedPhrase);
    const double nowSeconds = dates::secondsSince1970(now);
    const std::string priorityText(rawValue(priority));
    std::string termID;
    inWriteTransaction(db, [&] {
        std::optional<std::string> existing;
        query(db, "SELECT id FROM lexicon_terms WHERE canonical_key = ?", {key}, [&](SQLite::Statement& row) {
            // Keeps the first row whose id reads as a UUID; if there is none, the insert branch
            // runs.
            if (!existing && canonicalUUID(row.getColumn(0).getString())) existing = row.getColumn(0).getString();
        });
        if (existing) {
            termID = *existing;
            execute(db,
                    "UPDATE lexicon_terms SET\n    canonical_text = ?, source = ?, state = ?, priority = ?, "
                    "updated_at = ?\nWHERE id = ?",
                    {trimmedPhrase, std::string("manual"), std::string("active"), priorityText, nowSeconds, termID});
        } else {
            termID = newIdentifier();
            execute(db,
                    "INSERT INTO lexicon_terms (\n    id, canonical_text, canonical_key, source, state, priority,\n"
                    "    evidence_count, independent_session_count, created_at, updated_at\n"
                    ") VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
                    {termID, trimmedPhrase, key, std::string("manual"), std::string("active"), priorityText,
                     nowSeconds, nowSeconds});
        }
        // Adds to the scopes already stored and removes none. OR IGNORE skips a row that would
        // break a uniqueness rule, so the stored evidence weight stays.
        for (const auto& scope : scopes) {
            execute(db, "INSERT OR IGNORE INTO term_scopes (term_id, kind, value, evidence_weight) VALUES (?, ?, ?, ?)",
                    {termID, std::string(rawValue(scope.kind)), scope.value, scope.evidenceWeight});
        }
        insertAuditEvent(db, "manual_term_upserted", termID, std::nullopt, now);
    });
    // The SQL above needs the id exactly as stored, since WHERE compares its text; only the
    // returned copy is put into canonical form.
    return canonicalUUID(termID).value_or(termID);
}

// Rows are marked, not deleted, and the term and its rules change in one transaction, so no rule
// stays live on an archived term. A later upsertManualTerm can revive the term but leaves these
// rules archived.
void archiveTerm(SQLite::Database& db, std::string_view phrase, WallTime now) {
    const std::string key = VoiceQualityKnowledgeStore::lookupKey(phrase);
    const double nowSeconds = dates::secondsSince1970(now);
    inWriteTransaction(db, [&] {
        std::optional<std::string> termID;
        query(db, "SELECT id FROM lexicon_terms WHERE canonical_key = ?", {key}, [&](SQLite::Statement& row) {
            if (!termID) termID = row.getColumn(0).getString();
        });
        // An unknown phrase is not an error: no row changes and no audit event is written.
        if (!termID) return;
        execute(db, "UPDATE lexicon_terms SET state = ?, updated_at = ? WHERE id = ?",
                {std::string("archived"), nowSeconds, *termID});
        execute(db, "UPDATE correction_rules SET state = ?, updated_at = ? WHERE target_term_id = ?",
                {std::string("archived"), nowSeconds, *termID});
        insertAuditEvent(db, "term_archived", *termID, std::nullopt, now);
    });
}

} // namespace kestrova::knowledge_access

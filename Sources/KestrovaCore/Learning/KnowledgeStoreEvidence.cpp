// The learning write path: a committed correction becomes evidence for an automatic term and its rule, and the
// rule and term move through their states; eligible pending terms are activated at launch.
#include <cmath>

#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::knowledge_access {

using namespace knowledge_db;

namespace {

// The SQL in activateEligiblePendingLearningTerms repeats this bound and the session count as
// literals. Change them together, or activation at launch and on new evidence will follow
// different rules.
constexpr double kActivationConfidence = 0.85;
// Counts distinct sessions, not corrections: making the same correction five times in one session
// still counts as one.
constexpr std::int64_t kActivationSessions = 2;
// Thirty days: 30 × 86,400 = 2,592,000. It is added to the time of recording to give the row's
// expires_at.
constexpr double kEvidenceLifetimeSeconds = 2'592'000;

std::string raw(VoiceQualityKnowledgeState state) { return std::string(rawValue(state)); }

// Table and column names cannot be bound as arguments, so they are joined into the SQL and must be
// fixed names from the code, never input. The scope's own values are bound. OR IGNORE skips a row
// that would break a uniqueness constraint, leaving the existing row and its weight as they were.
void insertScope(SQLite::Database& db, const std::string& table, const std::string& ownerColumn,
                 const std::string& ownerID, const VoiceQualityScope& scope) {
    execute(db,
            "INSERT OR IGNORE INTO " + table + " (" + ownerColumn +
                ", kind, value, evidence_weight) VALUES (?, ?, ?, ?)",
            {ownerID, std::string(rawValue(scope.kind)), scope.value, scope.evidenceWeight});
}

// The order of the tests is the rule: an archived or disabled term wins over any evidence, then a
// rejection or conflict blocks, and only then can activation be considered. With approval,
// confidence 0.9, two sessions, no conflict and automatic activation allowed the result is active;
// with one session it is pending. An empty previous state, as for a new term, passes the first two
// tests.
VoiceQualityKnowledgeState decideState(std::optional<VoiceQualityKnowledgeState> termStateBefore,
                                       VoiceLearningReviewState reviewState, double confidence, std::int64_t conflicts,
                                       bool allowAutoActivation, std::int64_t sessions) {
    if (termStateBefore == VoiceQualityKnowledgeState::archived) return VoiceQualityKnowledgeState::archived;
    if (termStateBefore == VoiceQualityKnowledgeState::disabled) return VoiceQualityKnowledgeState::disabled;
    if (reviewState == VoiceLearningReviewState::rejected) return VoiceQualityKnowledgeState::blocked;
    if (conflicts >= 1) return VoiceQualityKnowledgeState::blocked;
    // Rejections and conflicts are tested before this line, so they block even when automatic
    // activation is off.
    if (!allowAutoActivation) return VoiceQualityKnowledgeState::pending;
    // Both bounds are inclusive, so exactly 0.85 and exactly 2 sessions suffice. A confidence that
    // is not a number leaves the rule pending.
    if (reviewState == VoiceLearningReviewState::approved && !std::isnan(confidence) &&
        confidence >= kActivationConfidence && sessions >= kActivationSessions) {
        return VoiceQualityKnowledgeState::active;
    }
    return VoiceQualityKnowledgeState::pending;
}

} // namespace

// Finds or creates the term, then its rule, adds the evidence row, recounts from the evidence
// table and only then decides the state. The steps build on each other: the rule needs the term's
// id, the evidence needs the rule's, and the counts must include the new row.
VoiceLearningEvidenceOutcome recordLearningEvidence(SQLite::Database& db,
                                                    const VoiceDictionaryCorrectionCandidate& candidate,
                                                    std::string_view sessionID, VoiceLearningCommitSignal signal,
                                                    const VoiceLearningReview& review, bool allowAutoActivation,
                                                    WallTime now) {
    // The trimmed text is also what gets stored, so " s1" and "s1" count as one session. Checking
    // before the transaction means that refused input takes no write lock.
    const std::string session = text::trimmed(sessionID);
    if (session.empty() ||
        !VoiceDictionaryLearningPolicy::shouldAskModel(candidate.incorrectText, candidate.correctedText)) {
        throw VoiceQualityKnowledgeStoreError(VoiceQualityKnowledgeStoreError::Kind::invalidLearningEvidence);
    }
    const double nowSeconds = dates::secondsSince1970(now);
    // Terms and rules are found by these keys, while the texts inserted for new rows keep the
    // candidate's own spelling.
    const std::string termKey = VoiceQualityKnowledgeStore::lookupKey(candidate.correctedText);
    const std::string ruleKey = VoiceQualityKnowledgeStore::lookupKey(candidate.incorrectText);
    const VoiceQualityScope evidenceScope = VoiceQualityKnowledgeStore::scope(candidate.contextKey);
    VoiceLearningEvidenceOutcome outcome;

    // The write lock is held from the first lookup on, so no other connection can add a rule or
    // evidence between the counts and the state that rests on them.
    inWriteTransaction(db, [&] {
        std::optional<std::string> termID;
        std::optional<VoiceQualityKnowledgeState> termStateBefore;
        query(db, "SELECT id, state FROM lexicon_terms WHERE canonical_key = ?", {termKey}, [&](SQLite::Statement& row) {
            if (termID) return;
            if (const auto id = canonicalUUID(row.getColumn(0).getString())) {
                // The id is kept as stored, not in canonical form, because the statements below
                // compare it with the stored text. The canonical form is made only for the
                // outcome.
                termID = row.getColumn(0).getString();
                termStateBefore = fromRawValue<VoiceQualityKnowledgeState>(row.getColumn(1).getString());
            }
        });
        // A new term starts pending with zero counts; the update further down fills in the real
        // ones. termStateBefore stays empty, which decideState takes as no earlier state.
        if (!termID) {
            termID = newIdentifier();
            execute(db,
                    "INSERT INTO lexicon_terms (\n    id, canonical_text, canonical_key, source, state, priority,\n"
                    "    evidence_count, independent_session_count, created_at, updated_at\n"
                    ") VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)",
                    {*termID, candidate.correctedText, termKey, std::string("automatic"), std::string("pending"),
                     std::string("normal"), nowSeconds, nowSeconds});
        }
        insertScope(db, "term_scopes", "term_id", *termID, evidenceScope);

        std::optional<std::string> ruleID;
        VoiceLearningReviewState storedReview = VoiceLearningReviewState::pending;
        double storedConfidence = 0;
        // The rule is looked up by heard text and target together. The same heard text with a
        // different correction therefore gets a rule of its own, which the conflict count below
        // then sees.
        query(db, "SELECT id, review_state, confidence FROM correction_rules WHERE observed_key = ? AND target_term_id = ?",
              {ruleKey, *termID}, [&](SQLite::Statement& row) {
                  if (ruleID) return;
                  ruleID = row.getColumn(0).getString();
                  // An unknown stored review state falls back to pending, which cannot activate
                  // the rule without a new approval.
                  storedReview = fromRawValue<VoiceLearningReviewState>(row.getColumn(1).getString())
                                     .value_or(VoiceLearningReviewState::pending);
                  storedConfidence = row.getColumn(2).getDouble();
              });
        if (!ruleID) {
            ruleID = newIdentifier();
            execute(db,
                    "INSERT INTO correction_rules (\n    id, observed_text, observed_key, target_term_id, source, state,\n"
                    "    confidence, evidence_count, independent_session_count, conflict_count,\n"
                    "    review_state, created_at, updated_at\n) VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, ?, ?)",
                    {*ruleID, candidate.incorrectText, ruleKey, *termID, std::string("automatic"),
                     std::string("pending"), std::string("pending"), nowSeconds, nowSeconds});
        }
        insertScope(db, "correction_scopes", "correction_id", *ruleID, evidenceScope);

        // This row keeps the lengths of the two texts in graphemes instead of the texts, and sets
        // stores_plaintext to 0. candidate_id holds the rule's id, which the counts below select
        // by.
        execute(db,
                "INSERT OR IGNORE INTO learning_evidence (\n    id, session_id, candidate_id, kind, state,\n"
                "    incorrect_characters, corrected_characters, context_key,\n"
                "    commit_signal, stores_plaintext, source_stage, edit_kind,\n    created_at, expires_at\n"
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
                {newIdentifier(), session, *ruleID, std::string("correction"), std::string("committed"),
                 static_cast<std::int64_t>(text::graphemeCount(candidate.incorrectText)),
                 static_cast<std::int64_t>(text::graphemeCount(candidate.correctedText)), candidate.contextKey,
                 std::string(rawValue(signal)), std::string(rawValue(candidate.sourceStage)),
                 std::string(rawValue(candidate.editKind)), nowSeconds, nowSeconds + kEvidenceLifetimeSeconds});
        // changes() reports the connection's latest insert, update or delete, so this must stay
        // directly after the evidence insert. It gives 0 when OR IGNORE skipped the row, and the
        // call then goes on with the existing evidence.
        const bool added = integerValue(db, "SELECT changes()").value_or(0) > 0;
        const std::int64_t evidenceCount =
            integerValue(db, "SELECT COUNT(*) FROM learning_evidence WHERE candidate_id = ?", {*ruleID}).value_or(0);
        const std::int64_t sessions =
            integerValue(db, "SELECT COUNT(DISTINCT session_id) FROM learning_evidence WHERE candidate_id = ?",
                         {*ruleID})
                .value_or(0);
        // Counts rules that turn the same heard text into another term. If "cube" already has a
        // rule for "Kube" and now gets one for "QBE", the count is 1. Blocked rivals count too;
        // only archived ones do not.
        const std::int64_t conflicts =
            integerValue(db,
                         "SELECT COUNT(*) FROM correction_rules WHERE observed_key = ? AND target_term_id <> ? AND "
                         "state <> ?",
                         {ruleKey, *termID, std::string("archived")})
                .value_or(0);

        VoiceLearningReviewState reviewState = review.state;
        double confidence = review.confidence;
        // A pending review brings no verdict, so the earlier one stands. A rule approved at 0.9 in
        // its first session keeps that approval when a second session arrives with a pending
        // review, and can then become active.
        if (review.state == VoiceLearningReviewState::pending) {
            reviewState = storedReview;
            confidence = storedConfidence;
        }
        const VoiceQualityKnowledgeState newState =
            decideState(termStateBefore, reviewState, confidence, conflicts, allowAutoActivation, sessions);

        // The counts are written as totals from the recount rather than increased, so an ignored
        // duplicate does not raise them.
        execute(db,
                "UPDATE correction_rules SET\n    state = ?, confidence = ?, evidence_count = ?,\n"
                "    independent_session_count = ?, conflict_count = ?, review_state = ?, updated_at = ?\nWHERE id = ?",
                {raw(newState), confidence, evidenceCount, sessions, conflicts, std::string(rawValue(reviewState)),
                 nowSeconds, *ruleID});
        // The source filter leaves hand-added terms, migrated ones included, with their own state
        // and counts; learning changes only their rules.
        execute(db,
                "UPDATE lexicon_terms SET\n    state = ?, evidence_count = ?, independent_session_count = ?, "
                "updated_at = ?\nWHERE id = ? AND source NOT IN (?, ?)",
                {raw(newState), evidenceCount, sessions, nowSeconds, *termID, std::string("manual"),
                 std::string("migratedManual")});
        // A conflict blocks both sides: decideState has blocked this rule, and this update blocks
        // the others for the same heard text, since nothing here can tell which correction is
        // right. This rule's conflict count was set above, so it is excluded by id.
        if (conflicts >= 1) {
            execute(db,
                    "UPDATE correction_rules SET state = ?, conflict_count = conflict_count + 1, updated_at = ?\n"
                    "WHERE observed_key = ? AND id <> ?",
                    {std::string("blocked"), nowSeconds, ruleKey, *ruleID});
        }
        // Members in this order, no white space.
        const std::string payload = "{\"evidenceCount\":" + std::to_string(evidenceCount) +
                                    ",\"independentSessionCount\":" + std::to_string(sessions) + ",\"state\":\"" +
                                    raw(newState) + "\"}";
        // The payload reads like {"evidenceCount":3,"independentSessionCount":2,"state":"active"}.
        // It needs no escaping, as it holds only numbers and a state name, and the heard and
        // corrected texts stay out of it.
        insertAuditEvent(db, "learning_evidence_recorded", *ruleID, payload, now);

        outcome.termID = canonicalUUID(*termID).value_or(*termID);
        outcome.correctionID = canonicalUUID(*ruleID).value_or(*ruleID);
        outcome.state = newState;
        outcome.evidenceCount = evidenceCount;
        outcome.independentSessionCount = sessions;
        outcome.conflictCount = conflicts;
        outcome.didAddEvidence = added;
        // True only on the step into active, so further evidence for a term that was already
        // active does not report it again.
        outcome.didActivateTerm =
            termStateBefore != VoiceQualityKnowledgeState::active && newState == VoiceQualityKnowledgeState::active;
    });
    return outcome;
}

// Picks up rules that had enough evidence but stayed pending because automatic activation was off.
// For example, an approved rule at 0.9 with two sessions and no conflict becomes active here,
// together with its term.
std::vector<std::string> activateEligiblePendingLearningTerms(SQLite::Database& db, WallTime now) {
    const double nowSeconds = dates::secondsSince1970(now);
    std::vector<std::string> activated;
    inWriteTransaction(db, [&] {
        // The candidates are collected before any update, so the rows the query is still reading
        // do not change under it.
        std::vector<std::pair<std::string, std::string>> candidates;
        // A term with several qualifying rules would appear once for each in the join; DISTINCT
        // gives it one audit event and one returned text. Only the source "automatic" is taken, so
        // manual and migrated terms are not touched.
        query(db,
              "SELECT DISTINCT t.id, t.canonical_text\nFROM lexicon_terms t\n"
              "JOIN correction_rules c ON c.target_term_id = t.id\nWHERE t.source = ?\n  AND t.state = ?\n"
              "  AND c.state = ?\n  AND c.review_state = ?\n  AND c.confidence >= 0.85\n"
              "  AND c.independent_session_count >= 2\n  AND c.conflict_count = 0\nORDER BY t.updated_at ASC",
              {std::string("automatic"), std::string("pending"), std::string("pending"), std::string("approved")},
              [&](SQLite::Statement& row) {
                  candidates.emplace_back(row.getColumn(0).getString(), row.getColumn(1).getString());
              });
        for (const auto& [termID, canonicalText] : candidates) {
            // The conditions are repeated because the term may also have rules that fall short.
            // Those keep their state, while all that qualify are activated at once.
            execute(db,
                    "UPDATE correction_rules\nSET state = ?, updated_at = ?\nWHERE target_term_id = ?\n"
                    "  AND state = ?\n  AND review_state = ?\n  AND confidence >= 0.85\n"
                    "  AND independent_session_count >= 2\n  AND conflict_count = 0",
                    {std::string("active"), nowSeconds, termID, std::string("pending"), std::string("approved")});
            execute(db, "UPDATE lexicon_terms SET state = ?, updated_at = ? WHERE id = ?",
                    {std::string("active"), nowSeconds, termID});
            insertAuditEvent(db, "eligible_learning_term_activated", termID, std::nullopt, now);
            // The text is collected inside the transaction but returned only after it commits, so
            // a failure that rolls back reports no term as activated.
            activated.push_back(canonicalText);
        }
    });
    return activated;
}

} // namespace kestrova::knowledge_access

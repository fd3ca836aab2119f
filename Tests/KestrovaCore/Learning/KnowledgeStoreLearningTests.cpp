// Evidence, activation, manual terms, archive and quality sessions of the knowledge store.
#include <gtest/gtest.h>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Learning/KnowledgeStoreTestSupport.h"

namespace kestrova::testing {
namespace {

using State = VoiceQualityKnowledgeState;
using Review = VoiceLearningReview;
using ReviewState = VoiceLearningReviewState;

// The evidence lifecycle: each step records one candidate and states what the rule and term must look like after.
TEST_F(KnowledgeStoreTest, EvidenceLifecycle) {
    struct Step {
        const char* name;
        std::string incorrect, corrected, session;
        // A default review stands for one still pending; the steps use it to show that such
        // evidence counts without approving anything.
        Review review;
        bool autoActivation;
        State state;
        std::int64_t evidence, sessions, conflicts;
        bool added, activated;
        const char* audit; // payload of the step's audit event
    };
    const Review approved09(ReviewState::approved, 0.9);
    // The steps build on each other and must stay in order. A session counts once, so the repeat
    // of "s1" leaves 1/1. The approved "s2" reaches two sessions and activates the term; a later
    // pending review does not take that back, but a rejection blocks the rule. The last step gives
    // the same observed text another target, which starts a new rule at 1/1 with one conflict,
    // blocked despite its approval.
    const std::vector<Step> steps = {
        {"first", "kestrel", "Kestrel", "s1", {}, true, State::pending, 1, 1, 0, true, false,
         R"({"evidenceCount":1,"independentSessionCount":1,"state":"pending"})"},
        {"same session again", "kestrel", "Kestrel", "s1", {}, true, State::pending, 1, 1, 0, false, false,
         R"({"evidenceCount":1,"independentSessionCount":1,"state":"pending"})"},
        {"second session approved", "kestrel", "Kestrel", "s2", approved09, true, State::active, 2, 2, 0, true, true,
         R"({"evidenceCount":2,"independentSessionCount":2,"state":"active"})"},
        {"pending review keeps approval", "kestrel", "Kestrel", "s3", {}, true, State::active, 3, 3, 0, true, false,
         R"({"evidenceCount":3,"independentSessionCount":3,"state":"active"})"},
        {"rejected review blocks", "kestrel", "Kestrel", "s4", Review(ReviewState::rejected, 0.7), true,
         State::blocked, 4, 4, 0, true, false, R"({"evidenceCount":4,"independentSessionCount":4,"state":"blocked"})"},
        {"conflicting target", "kestrel", "Kestral", "s5", approved09, true, State::blocked, 1, 1, 1, true, false,
         R"({"evidenceCount":1,"independentSessionCount":1,"state":"blocked"})"},
    };
    // Each step runs 10 later than the one before, so the newest audit event is the one that step
    // wrote.
    double now = 1000;
    for (const Step& step : steps) {
        const auto outcome = store().recordLearningEvidence(correction(step.incorrect, step.corrected), step.session,
                                                            VoiceLearningCommitSignal::stableEdit, step.review,
                                                            step.autoActivation, at(now += 10));
        EXPECT_EQ(outcome.state, step.state) << step.name;
        EXPECT_EQ(outcome.evidenceCount, step.evidence) << step.name;
        EXPECT_EQ(outcome.independentSessionCount, step.sessions) << step.name;
        EXPECT_EQ(outcome.conflictCount, step.conflicts) << step.name;
        EXPECT_EQ(outcome.didAddEvidence, step.added) << step.name;
        EXPECT_EQ(outcome.didActivateTerm, step.activated) << step.name;
        // The payload holds counts and a state only, not the words of the correction.
        EXPECT_EQ(text("SELECT payload_json FROM audit_events WHERE event_type = 'learning_evidence_recorded' "
                       "ORDER BY created_at DESC LIMIT 1"),
                  step.audit)
            << step.name;
    }
    // The conflict blocked the first rule too and raised its conflict count.
    const auto rules = store().fetchCorrections();
    ASSERT_EQ(rules.size(), 2u);
    for (const auto& rule : rules) {
        EXPECT_EQ(rule.state, State::blocked) << rule.observedText;
        EXPECT_EQ(rule.conflictCount, 1) << rule.observedText;
    }
    // Six calls write six events: the repeated session is audited as well, although it added no
    // evidence.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'learning_evidence_recorded'"), 6);
    // The evidence rows must not keep the user's words: both text columns stay null and the
    // plaintext flag stays 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM learning_evidence WHERE incorrect_text IS NOT NULL OR corrected_text IS "
                    "NOT NULL OR stores_plaintext <> 0"),
              0);
    // LIMIT 1 needs no order here, because each step records the same kind of correction with the
    // same signal.
    EXPECT_EQ(text("SELECT source_stage || '/' || edit_kind || '/' || commit_signal FROM learning_evidence LIMIT 1"),
              "asr/spelling/stableEdit");
}

// Activation needs two sessions, an approved review with a confidence of at least 0.85, and
// automatic activation switched on. Each case misses at most one of these conditions.
TEST_F(KnowledgeStoreTest, ActivationThresholdsAndLaterActivation) {
    struct Case {
        const char* name;
        double confidence;
        bool autoActivation;
        State expected;
    };
    const std::vector<Case> cases = {
        {"0.85 exactly", 0.85, true, State::active},
        {"0.84", 0.84, true, State::pending},
        {"auto activation off", 0.95, false, State::pending},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets its own pair of words, such as "term1y" and "Term1x", so that the cases
        // neither share evidence nor conflict with each other.
        const std::string corrected = "Term" + std::to_string(++index) + "x";
        const std::string incorrect = "term" + std::to_string(index) + "y";
        // The first session brings no review. The approval comes with the second, so that call
        // alone decides the state.
        store().recordLearningEvidence(correction(incorrect, corrected), "a", VoiceLearningCommitSignal::focusLost, {},
                                       c.autoActivation, at(100 + index));
        const auto outcome = store().recordLearningEvidence(
            correction(incorrect, corrected), "b", VoiceLearningCommitSignal::stableEdit,
            Review(ReviewState::approved, c.confidence), c.autoActivation, at(200 + index));
        EXPECT_EQ(outcome.state, c.expected) << c.name;
    }
    // Only the approved, confident, unconflicted one that waited for activation qualifies now.
    EXPECT_EQ(store().activateEligiblePendingLearningTerms(at(500)), (std::vector<std::string>{"Term3x"}));
    // Term1x was active already and Term2x stays below the limit at 0.84, so Term3x with 0.95 was
    // the only one waiting. Once it is active, a second run finds nothing.
    EXPECT_TRUE(store().activateEligiblePendingLearningTerms(at(600)).empty());
    // One event for one activated term; the empty second run adds none, and this kind of event has
    // no payload.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'eligible_learning_term_activated' AND "
                    "payload_json IS NULL"),
              1);
    for (const auto& term : store().fetchTerms()) {
        if (term.canonicalText == "Term3x") {
            EXPECT_EQ(term.state, State::active);
        }
    }
}

TEST_F(KnowledgeStoreTest, EvidenceRespectsManualArchivedTermsAndRefusesBadInput) {
    store().upsertManualTerm("Kestrel", {}, VoiceLexiconPriority::high, at(10));
    // Trimmed and without regard to case, the corrected text is the manual term, so the evidence
    // attaches to it instead of creating a second term.
    auto outcome = store().recordLearningEvidence(correction("kestrel", "  KESTREL "), "s1",
                                                  VoiceLearningCommitSignal::stableEdit,
                                                  Review(ReviewState::approved, 1), true, at(20));
    auto terms = store().fetchTerms();
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(outcome.termID, terms.front().id);
    EXPECT_EQ(terms.front().state, State::active);
    // A manual term is active by the user's decision; learning evidence must not change its count.
    EXPECT_EQ(terms.front().evidenceCount, 0);

    store().recordLearningEvidence(correction("hawk", "Hawkeye"), "s1", VoiceLearningCommitSignal::stableEdit, {}, true,
                                   at(30));
    store().archiveTerm("hawkeye", at(40));
    // This would be enough to activate a fresh term: a second session, approved with confidence 1.
    // Archiving is the user's decision and outweighs it, so the outcome remains archived.
    outcome = store().recordLearningEvidence(correction("hawk", "Hawkeye"), "s2", VoiceLearningCommitSignal::stableEdit,
                                             Review(ReviewState::approved, 1), true, at(50));
    EXPECT_EQ(outcome.state, State::archived);

    // Sessions are what evidence is counted by, so a blank session id is refused.
    EXPECT_THROW(store().recordLearningEvidence(correction("kestrel", "Kestrel"), "   ",
                                                VoiceLearningCommitSignal::stableEdit, {}, true, at(60)),
                 VoiceQualityKnowledgeStoreError);
    // A correction that changes nothing teaches nothing and is refused as well.
    EXPECT_THROW(store().recordLearningEvidence(correction("same", "same"), "s3",
                                                VoiceLearningCommitSignal::stableEdit, {}, true, at(60)),
                 VoiceQualityKnowledgeStoreError);
}

TEST_F(KnowledgeStoreTest, ManualTermsUpsertAndArchive) {
    // Surrounding spaces are trimmed before the term is stored, so the next call finds the same
    // term and returns the same id.
    const auto first = store().upsertManualTerm("  Kestrel  ", {VoiceQualityScope(VoiceQualityScopeKind::workflow, "a")},
                                                VoiceLexiconPriority::high, at(10));
    const auto second = store().upsertManualTerm("Kestrel", {VoiceQualityScope(VoiceQualityScopeKind::workflow, "b")},
                                                 VoiceLexiconPriority::critical, at(20));
    EXPECT_EQ(first, second);
    auto terms = store().fetchTerms();
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms.front().canonicalText, "Kestrel");
    // The second call replaces the priority but adds its scope to the existing one, giving two
    // scopes.
    EXPECT_EQ(terms.front().priority, VoiceLexiconPriority::critical);
    EXPECT_EQ(terms.front().scopes.size(), 2u);
    EXPECT_EQ(text("SELECT canonical_key FROM lexicon_terms"), "kestrel");
    // Both calls are audited, the update as well as the insert.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'manual_term_upserted'"), 2);

    // A learned term taken over by hand keeps its evidence counts.
    store().recordLearningEvidence(correction("hawk", "hawkeye"), "s1", VoiceLearningCommitSignal::stableEdit, {}, true,
                                   at(30));
    // Taking over by hand changes the source and activates the term, though one session of
    // evidence had left it pending.
    store().upsertManualTerm("Hawkeye", {}, VoiceLexiconPriority::normal, at(40));
    for (const auto& term : store().fetchTerms()) {
        if (term.canonicalText != "Hawkeye") continue;
        EXPECT_EQ(term.source, VoiceQualityKnowledgeSource::manual);
        EXPECT_EQ(term.state, State::active);
        EXPECT_EQ(term.evidenceCount, 1);
    }

    // The lookup trims and ignores case, as the insert does. Archiving again or naming an unknown
    // term must not throw; the three calls leave two events.
    store().archiveTerm("HAWKEYE ", at(50));
    store().archiveTerm("hawkeye", at(60));
    store().archiveTerm("nothing here", at(70));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'term_archived'"), 2);
    // The rule from "hawk" to "hawkeye" is archived along with its term, so it no longer corrects
    // anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM correction_rules WHERE state = 'archived'"), 1);
    // A term containing a vertical bar or a line break is refused with an error instead of being
    // altered to fit.
    EXPECT_THROW(store().upsertManualTerm("a|b", {}, VoiceLexiconPriority::normal, at(80)),
                 VoiceQualityKnowledgeStoreError);
    EXPECT_THROW(store().upsertManualTerm("line\nbreak", {}, VoiceLexiconPriority::normal, at(80)),
                 VoiceQualityKnowledgeStoreError);
}

// Three milestones of one session are merged into one row. A missing value leaves the stored one
// alone, the status is replaced each time, and the metadata is merged key by key.
TEST_F(KnowledgeStoreTest, QualitySessionMilestonesMerge) {
    store().recordQualitySession("s1", std::string("com.Example.App"), std::string("Docs.Example.COM"),
                                 std::string("general"), "start_requested", {{"dictionary_terms", "3"}}, at(100),
                                 std::nullopt, at(100));
    store().recordQualitySession("s1", std::nullopt, std::nullopt, std::nullopt, "inserted",
                                 {{"inserted_characters", "12"}, {"dictionary_terms", "4"}}, at(999), at(130),
                                 at(130));
    // The start time 999 must be ignored, since the first one stands, and the missing completion
    // time must not erase 130.
    store().recordQualitySession("s1", std::nullopt, std::nullopt, std::nullopt, "learning_candidate_recorded", {},
                                 at(999), std::nullopt, at(140));
    const auto record = store().fetchQualitySession("s1");
    ASSERT_TRUE(record);
    // The domain is lower-cased when stored; the bundle identifier keeps its capitals.
    EXPECT_EQ(record->applicationBundle, "com.Example.App");
    EXPECT_EQ(record->browserDomain, "docs.example.com");
    EXPECT_EQ(record->workflowID, "general");
    EXPECT_EQ(record->status, "learning_candidate_recorded");
    // "dictionary_terms" takes the newer value 4, and "inserted_characters" is added beside it.
    EXPECT_EQ(record->metadata, (std::map<std::string, std::string>{{"dictionary_terms", "4"},
                                                                     {"inserted_characters", "12"}}));
    EXPECT_EQ(record->startedAt, at(100));
    EXPECT_EQ(record->completedAt, at(130));
    // No revision has been written to the metadata table yet, which reads as 0.
    EXPECT_EQ(record->knowledgeRevision, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'quality_session_milestone'"), 3);
    EXPECT_FALSE(store().fetchQualitySession("unknown"));

    auto db = raw();
    // The value is a number where the map needs strings. Such metadata reads as empty, so the rest
    // of the session can still be fetched.
    db.exec("UPDATE quality_sessions SET metadata_json = '{\"a\":1}'");
    EXPECT_TRUE(store().fetchQualitySession("s1")->metadata.empty());
    db.exec("INSERT INTO metadata (key, value) VALUES ('knowledge_revision', '1')");
    store().recordQualitySession("s2", std::nullopt, std::nullopt, std::nullopt, "context_ready", {}, at(1),
                                 std::nullopt, at(1));
    // The revision is taken from the metadata table when a session is recorded, so a new session
    // sees the value just inserted.
    EXPECT_EQ(store().fetchQualitySession("s2")->knowledgeRevision, 1);
}

// The store keeps the statements of its milestones between calls: a milestone that failed part-way leaves none of
// them unusable, and the calls after it, of either session, write their own rows and nothing of the failed one.
TEST_F(KnowledgeStoreTest, MilestonesAfterAFailedOneAreWhole) {
    store().recordQualitySession("s1", std::string("com.Example.App"), std::string("Docs.Example.COM"),
                                 std::string("general"), "start_requested", {{"a", "1"}}, at(100), std::nullopt,
                                 at(100));
    // The trigger makes the audit insert fail, and with it the milestone that the insert belongs
    // to. The temporary connection is gone once the statement ends.
    raw().exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(store().recordQualitySession("s1", std::nullopt, std::nullopt, std::nullopt, "refused",
                                              {{"a", "2"}}, at(999), at(120), at(120)),
                 SQLite::Exception);
    raw().exec("DROP TRIGGER refuse_audit");
    // This session omits values that the earlier milestones of "s1" supplied. A reused statement
    // that kept its old bindings would put the bundle or workflow of "s1" in this row.
    store().recordQualitySession("s2", std::nullopt, std::string("Other.Example"), std::nullopt, "context_ready",
                                 {{"b", "1"}}, at(200), std::nullopt, at(200));
    store().recordQualitySession("s1", std::nullopt, std::nullopt, std::nullopt, "inserted", {{"c", "3"}}, at(999),
                                 at(150), at(150));

    const auto first = store().fetchQualitySession("s1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->applicationBundle, "com.Example.App");
    EXPECT_EQ(first->browserDomain, "docs.example.com");
    EXPECT_EQ(first->status, "inserted");
    // "a" is still 1, not the 2 of the refused milestone, and the completion time below is 150,
    // not 120.
    EXPECT_EQ(first->metadata, (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(first->startedAt, at(100));
    EXPECT_EQ(first->completedAt, at(150));
    const auto second = store().fetchQualitySession("s2");
    ASSERT_TRUE(second);
    // Null here, and in the workflow and completion time below, shows that nothing came over from
    // the other session.
    EXPECT_EQ(second->applicationBundle, std::nullopt);
    EXPECT_EQ(second->browserDomain, "other.example");
    EXPECT_EQ(second->workflowID, std::nullopt);
    EXPECT_EQ(second->metadata, (std::map<std::string, std::string>{{"b", "1"}}));
    EXPECT_EQ(second->completedAt, std::nullopt);
    // Four milestones were sent and one was refused, which leaves three events.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'quality_session_milestone'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE payload_json LIKE '%refused%'"), 0);
}

// A statement that fails rolls the whole operation back: nothing of it is kept.
TEST_F(KnowledgeStoreTest, AFailedStatementLeavesNothingBehind) {
    // Opens the store first, because the trigger needs the audit_events table to exist.
    store();
    {
        auto db = raw();
        db.exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(store().recordLearningEvidence(correction("kestrel", "Kestrel"), "s1",
                                                VoiceLearningCommitSignal::stableEdit, {}, true, at(10)),
                 SQLite::Exception);
    EXPECT_THROW(store().upsertManualTerm("Kestrel", {}, VoiceLexiconPriority::normal, at(10)), SQLite::Exception);
    // The audit insert is only one part of each operation, yet its refusal must undo the rows in
    // the other tables too. A zero in each of them shows that both operations run in one
    // transaction.
    for (const std::string table : {"lexicon_terms", "correction_rules", "learning_evidence", "term_scopes"}) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), 0) << table;
    }
}

} // namespace
} // namespace kestrova::testing

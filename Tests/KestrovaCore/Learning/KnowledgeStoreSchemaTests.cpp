/*
 * Checks what the knowledge store leaves on disk: its SQLite schema, permissions, locations,
 * migrations, cascades, import metadata, and its conduct with a second writer or a broken file.
 * The fixture builds the store on the first call of store(), and raw() opens a second connection
 * to the same file that does not create it, so a test that uses raw() or count() calls store()
 * first. Rows are arranged or read through that raw connection, while the store's own view is read
 * through its fetch methods. Tests that alter the schema or start child processes drop store_
 * beforehand and open it again afterwards.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Learning/KnowledgeStoreTestSupport.h"
#include "Support/ForkedChildren.h"
#include "Support/BuildPaths.h"

namespace kestrova::testing {
namespace {

std::string describeSchema(SQLite::Database& db) {
    std::ostringstream out;
    // Tables come in rowid order of sqlite_master, which is the order of creation, so swapping two
    // CREATE TABLE statements changes the text. SQLite's internal tables and the migration log
    // stay out of it.
    SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "AND name <> 'kestrova_migrations' ORDER BY rowid");
    while (tables.executeStep()) {
        const std::string table = tables.getColumn(0).getString();
        out << "table " << table << "\n";
        SQLite::Statement columns(db, "PRAGMA table_info(" + table + ")");
        while (columns.executeStep()) {
            // dflt_value holds the SQL text of a default. A column without one gives NULL and
            // prints nothing, whereas a default of an empty string prints its two quotes, so the
            // two stay distinguishable.
            out << "  " << columns.getColumn("name").getString() << " " << columns.getColumn("type").getString()
                << " notnull=" << columns.getColumn("notnull").getInt()
                << " default=" << (columns.getColumn("dflt_value").isNull() ? "" : columns.getColumn("dflt_value").getString())
                << " pk=" << columns.getColumn("pk").getInt() << "\n";
        }
        SQLite::Statement keys(db, "PRAGMA foreign_key_list(" + table + ")");
        while (keys.executeStep()) {
            out << "  foreign key " << keys.getColumn("from").getString() << " -> "
                << keys.getColumn("table").getString() << "(" << keys.getColumn("to").getString() << ") on delete "
                << keys.getColumn("on_delete").getString() << " on update " << keys.getColumn("on_update").getString()
                << "\n";
        }
        // Index lines are collected and sorted before printing, so the order in which SQLite lists
        // the indexes has no effect on the result.
        std::vector<std::string> indexLines;
        SQLite::Statement indexes(db, "PRAGMA index_list(" + table + ")");
        while (indexes.executeStep()) {
            const std::string name = indexes.getColumn("name").getString();
            const bool unique = indexes.getColumn("unique").getInt() != 0;
            std::string columnsText;
            SQLite::Statement info(db, "PRAGMA index_info(" + name + ")");
            while (info.executeStep()) {
                if (!columnsText.empty()) columnsText += ",";
                columnsText += info.getColumn("name").getString();
            }
            // Origin "c" marks an index made by CREATE INDEX. Those behind UNIQUE and PRIMARY KEY
            // constraints carry names SQLite generates, so they are printed by uniqueness and
            // columns alone, as in "unique index (a,b)".
            const bool made = indexes.getColumn("origin").getString() == "c";
            indexLines.push_back(std::string("  ") + (unique ? "unique index " : "index ") +
                                 (made ? name + " " : "") + "(" + columnsText + ")");
        }
        std::sort(indexLines.begin(), indexLines.end());
        for (const auto& line : indexLines) out << line << "\n";
    }
    return out.str();
}

// Reads the expected text whole. If the file cannot be opened the result is an empty string, so
// the failure shows up as a schema mismatch and not as a file error.
std::string golden() {
    std::ifstream file(kestrova::testing::buildPath(KESTROVA_TEST_SOURCE_DIR) + "/KnowledgeSchema.golden");
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

TEST_F(KnowledgeStoreTest, OpeningCreatesPrivateFolderAndFilesWithTheGoldenSchema) {
    store();
    // Stays open to the end of the test beside the store. SQLite removes the -wal and -shm files
    // when the last connection closes, and their permissions are checked below.
    auto db = raw();
    EXPECT_EQ(describeSchema(db), golden());
    EXPECT_EQ(count("SELECT COUNT(*) FROM kestrova_migrations WHERE identifier IN ('quality_v1', "
                    "'quality_v2_learning_state_machine')"),
              2);
    // WAL mode is recorded in the database file itself, which is why a fresh connection made by
    // text() can see what the store chose.
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(permissionsOf(databasePath().parent_path()), 0700u);
    // A write makes sure that the -wal and -shm files exist before their modes are read.
    // permissionsOf gives 0xFFFF for a missing file, so an absent one fails the comparison too.
    store().upsertManualTerm("Kestrel", {}, VoiceLexiconPriority::normal, at(100));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        const auto file = databasePath().string() + suffix;
        EXPECT_EQ(permissionsOf(file), 0600u) << file;
    }
}

// Both locations are worked out from the environment passed in, so the test needs no open store.
TEST_F(KnowledgeStoreTest, DefaultLocationsLieInTheApplicationSupportFolder) {
    const auto support = environment_.at("XDG_DATA_HOME");
    EXPECT_EQ(VoiceQualityKnowledgeStore::defaultDatabaseURL(environment_),
              std::filesystem::path(support) / "Kestrova" / "Quality" / "KestrovaQuality.sqlite");
    EXPECT_EQ(VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(environment_),
              std::filesystem::path(support) / "Kestrova" / "Backups");
}

TEST_F(KnowledgeStoreTest, ASecondStoreRunsNoMigrationAndSeesCommittedRows) {
    store().upsertManualTerm("Kestrel", {}, VoiceLexiconPriority::high, at(100));
    // The fixture's store is still open here, so two stores share the file. The migration count of
    // 2 below shows that the second one added no entries to the log.
    VoiceQualityKnowledgeStore second(databasePath(), environment_);
    ASSERT_EQ(second.fetchTerms().size(), 1u);
    EXPECT_EQ(second.fetchTerms().front().canonicalText, "Kestrel");
    EXPECT_EQ(count("SELECT COUNT(*) FROM kestrova_migrations"), 2);
}

TEST_F(KnowledgeStoreTest, AVersionOneFileKeepsTheEarliestOfDuplicateEvidence) {
    store();
    // Closes the store before its schema is taken apart, so that reopen() below has to go through
    // the opening steps again.
    store_.reset();
    {
        // Back to what the first migration alone leaves behind, with two pieces of evidence for one rule in one
        // session and a rule from before review states existed.
        auto db = raw();
        // The unique index has to go first, or the second evidence row for the same session and
        // rule could not be inserted.
        db.exec("DROP INDEX learning_evidence_unique_session_candidate");
        db.exec("ALTER TABLE correction_rules DROP COLUMN review_state");
        db.exec("ALTER TABLE learning_evidence DROP COLUMN source_stage");
        db.exec("ALTER TABLE learning_evidence DROP COLUMN edit_kind");
        // With its log entry gone, the second migration counts as not yet run, and opening the
        // store applies it again to these rows.
        db.exec("DELETE FROM kestrova_migrations WHERE identifier = 'quality_v2_learning_state_machine'");
        db.exec("INSERT INTO lexicon_terms (id, canonical_text, canonical_key, source, state, priority, created_at, "
                "updated_at) VALUES ('11111111-1111-4111-8111-111111111111', 'Kestrel', 'kestrel', 'automatic', "
                "'pending', 'normal', 1, 1)");
        db.exec("INSERT INTO correction_rules (id, observed_text, observed_key, target_term_id, source, state, "
                "created_at, updated_at) VALUES ('22222222-2222-4222-8222-222222222222', 'kestrel', 'kestrel x', "
                "'11111111-1111-4111-8111-111111111111', 'automatic', 'pending', 1, 1)");
        // Rows 1 and 2 share session s1 and the same rule, so they are the duplicates. Row 3 has
        // the same rule in session s2, and row 4 is in s1 without a rule; both must survive. Four
        // rows therefore become three. All carry created_at 1, so the time cannot decide between 1
        // and 2: the survivor is the one inserted first, which also has the smaller id.
        for (const std::string id : {"AAAAAAAA-0000-4000-8000-000000000001", "AAAAAAAA-0000-4000-8000-000000000002",
                                     "AAAAAAAA-0000-4000-8000-000000000003", "AAAAAAAA-0000-4000-8000-000000000004"}) {
            const std::string candidate = id.back() == '4' ? "NULL" : "'22222222-2222-4222-8222-222222222222'";
            const std::string session = id.back() == '3' ? "s2" : "s1";
            db.exec("INSERT INTO learning_evidence (id, session_id, candidate_id, kind, state, incorrect_characters, "
                    "corrected_characters, commit_signal, created_at, expires_at) VALUES ('" + id + "', '" + session +
                    "', " + candidate + ", 'correction', 'committed', 1, 1, 'stableEdit', 1, 2)");
        }
    }
    reopen();
    EXPECT_EQ(count("SELECT COUNT(*) FROM learning_evidence"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM learning_evidence WHERE id = 'AAAAAAAA-0000-4000-8000-000000000001'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM learning_evidence WHERE id = 'AAAAAAAA-0000-4000-8000-000000000002'"), 0);
    ASSERT_EQ(store().fetchCorrections().size(), 1u);
    // The rule was stored while the review_state column was missing, so this value is supplied by
    // the migration.
    EXPECT_EQ(store().fetchCorrections().front().reviewState, VoiceLearningReviewState::pending);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kestrova_migrations"), 2);

    auto db = raw();
    // The id is new, but session s1 already holds evidence for this rule, so the restored unique
    // index rejects the row.
    EXPECT_THROW(db.exec("INSERT INTO learning_evidence (id, session_id, candidate_id, kind, state, "
                         "incorrect_characters, corrected_characters, commit_signal, created_at, expires_at) VALUES "
                         "('B', 's1', '22222222-2222-4222-8222-222222222222', 'correction', 'committed', 1, 1, "
                         "'stableEdit', 1, 2)"),
                 SQLite::Exception);
    // Same column list as the rejected insert, which shows that the refusal came from the repeated
    // pair and not from a column left out. Two rows with a NULL candidate in one session do not
    // collide.
    for (const std::string id : {"C", "D"}) {
        EXPECT_NO_THROW(db.exec("INSERT INTO learning_evidence (id, session_id, candidate_id, kind, state, "
                                "incorrect_characters, corrected_characters, commit_signal, created_at, expires_at) "
                                "VALUES ('" + id + "', 's9', NULL, 'correction', 'committed', 1, 1, 'stableEdit', 1, 2)"));
    }
}

TEST_F(KnowledgeStoreTest, DeletingATermCascadesToItsScopesRulesAndRuleScopes) {
    store().recordLearningEvidence(correction("kestrel", "Kestrel"), "s1", VoiceLearningCommitSignal::stableEdit, {},
                                   true, at(10));
    auto db = raw();
    // SQLite keeps foreign key enforcement per connection and normally starts with it off. Without
    // this line the raw delete would leave the dependent rows behind. Deleting here and not
    // through the store shows that the schema itself does the cascading.
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("DELETE FROM lexicon_terms");
    for (const std::string table : {"term_scopes", "correction_rules", "correction_scopes"}) {
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM " + table).getInt(), 0) << table;
    }
}

TEST_F(KnowledgeStoreTest, AnEarlierImportIsReadBackFromStoredMetadata) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> metadata;
        bool hasReport;
        std::int64_t manual, automatic, corrections;
        std::vector<std::string> warnings;
    };
    // A report exists when the completion value is exactly "1"; "true" and "01" do not count.
    // Counts accept a sign, so "+7" gives 7 and "-2" stays negative, while "7a", an empty text, a
    // missing key and a number beyond 64 bits all give 0. Warnings must be a JSON array of
    // strings: "[1]" yields an empty list, not a failure.
    const std::vector<Case> cases = {
        {"missing completion", {}, false, 0, 0, 0, {}},
        {"completion true", {{"legacy_migration_completed", "true"}}, false, 0, 0, 0, {}},
        {"completion 01", {{"legacy_migration_completed", "01"}}, false, 0, 0, 0, {}},
        {"signed counts",
         {{"legacy_migration_completed", "1"},
          {"legacy_manual_terms", "+7"},
          {"legacy_automatic_terms", "-2"},
          {"legacy_corrections", "7a"},
          {"legacy_migration_warnings", "[\"a\",\"b\"]"}},
         true, 7, -2, 0, {"a", "b"}},
        {"empty count and bad warnings",
         {{"legacy_migration_completed", "1"},
          {"legacy_manual_terms", ""},
          {"legacy_automatic_terms", "99999999999999999999"},
          {"legacy_migration_warnings", "[1]"}},
         true, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        // Creates the file in the first round, since raw() cannot. Later rounds reuse the same
        // store, so the report has to be read from the table at each call and not remembered from
        // an earlier case.
        store();
        {
            auto db = raw();
            // Clears the rows of the previous case as well as those written on opening.
            db.exec("DELETE FROM metadata");
            for (const auto& [key, value] : c.metadata) {
                SQLite::Statement insert(db, "INSERT INTO metadata (key, value) VALUES (?, ?)");
                insert.bind(1, key);
                insert.bind(2, value);
                insert.exec();
            }
        }
        const auto report = store().existingMigrationReport();
        ASSERT_EQ(report.has_value(), c.hasReport) << c.name;
        if (!report) continue;
        // The report describes an import that happened earlier, so it says that nothing was
        // migrated now and names no backup.
        EXPECT_FALSE(report->didMigrate) << c.name;
        EXPECT_EQ(report->activeManualTermCount, c.manual) << c.name;
        EXPECT_EQ(report->quarantinedAutomaticTermCount, c.automatic) << c.name;
        EXPECT_EQ(report->quarantinedCorrectionCount, c.corrections) << c.name;
        EXPECT_EQ(report->warnings, c.warnings) << c.name;
        EXPECT_FALSE(report->backupURL) << c.name;
    }
}

// Two processes writing the same file at once: each waits for the other's lock instead of failing.
TEST_F(KnowledgeStoreTest, TwoProcessesWritingTheStoreLoseNothing) {
    store();
    // An SQLite connection must not be carried across a fork, so the parent closes its own first.
    // The schema is already in place by then, and the children compete over rows and not over
    // migrations.
    store_.reset();
    const auto path = databasePath();
    const auto environment = environment_;
    const auto statuses = runInChildren(2, [&](int child) {
        // Each child opens its own store from the copied path and environment.
        VoiceQualityKnowledgeStore own(path, environment);
        for (int index = 0; index < 40; ++index) {
            const std::string phrase = "Term" + std::to_string(child) + "x" + std::to_string(index);
            own.upsertManualTerm(phrase, {}, VoiceLexiconPriority::normal, at(100 + index));
            own.recordQualitySession("session-" + phrase, std::nullopt, std::nullopt, std::nullopt, "inserted", {},
                                     at(100), std::nullopt, at(100 + index));
        }
        return 0;
    });
    EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
    // Two children with 40 rounds each give 80 distinct phrases and 80 sessions. Each round leaves
    // two audit events, hence 160; a lower number would mean a lost write.
    EXPECT_EQ(store().fetchTerms().size(), 80u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM quality_sessions"), 80);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 160);
}

TEST_F(KnowledgeStoreTest, AFileThatIsNoDatabaseFailsToOpen) {
    // The store has not been opened yet, so its folder does not exist, and ofstream would not
    // create it.
    std::filesystem::create_directories(databasePath().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the store tries to open it.
    std::ofstream(databasePath()) << "this is not a database, only some text that is long enough to have a header";
    EXPECT_ANY_THROW(store());
}

} // namespace
} // namespace kestrova::testing

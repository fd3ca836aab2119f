// The effective dictionary of a dictation, and the one-time import of the JSON personal dictionary.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Learning/KnowledgeStoreTestSupport.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;
using Kind = VoiceQualityScopeKind;

// Varies only the three values that scopes are matched against; the session id is fixed and the
// context's own dictionary is empty, so it adds no terms.
VoiceRewriteContext context(std::optional<std::string> app, std::optional<std::string> bundle,
                            std::optional<std::string> domain) {
    return VoiceRewriteContext(std::string("s"), app, bundle, domain, std::nullopt, std::nullopt, std::nullopt, false,
                               VoicePersonalDictionary());
}

// Keeps the dictionary's order, so comparisons against a list check the order of terms as well as
// their presence.
std::vector<std::string> phrases(const VoicePersonalDictionary& dictionary) {
    std::vector<std::string> result;
    for (const auto& term : dictionary.terms()) result.push_back(term.phrase());
    return result;
}

// Stores one term for each kind of scope and state, then resolves the dictionary under different
// contexts. The expected lists follow the order in which the terms were added, not their priority:
// the critical DomainTerm comes after the normal Everywhere.
TEST_F(KnowledgeStoreTest, EffectiveDictionaryByContext) {
    auto& s = store();
    s.upsertManualTerm("Everywhere", {}, VoiceLexiconPriority::normal, at(1));
    // One global scope is enough to make a term effective everywhere, even though its other scope
    // names an application that no case uses.
    s.upsertManualTerm("GlobalToo", {VoiceQualityScope(Kind::application, "com.other"), VoiceQualityScope(Kind::global, "")},
                       VoiceLexiconPriority::high, at(2));
    // The capitals and the trailing space must not prevent a match; the scope comes back below as
    // "domain:example.com".
    s.upsertManualTerm("DomainTerm", {VoiceQualityScope(Kind::webDomain, "Example.COM ", 3)},
                       VoiceLexiconPriority::critical, at(3));
    s.upsertManualTerm("BundleTerm", {VoiceQualityScope(Kind::application, "com.example.editor", 0)},
                       VoiceLexiconPriority::normal, at(4));
    s.upsertManualTerm("NameTerm", {VoiceQualityScope(Kind::application, "Notes", 2)}, VoiceLexiconPriority::normal,
                       at(5));
    // A scope of unknown kind matches none of the contexts below, so this term must be absent from
    // each list.
    s.upsertManualTerm("LegacyTerm", {VoiceQualityScope(Kind::legacyUnknown, "custom")}, VoiceLexiconPriority::normal,
                       at(6));
    s.upsertManualTerm("ArchivedTerm", {}, VoiceLexiconPriority::normal, at(7));
    s.archiveTerm("archivedterm", at(8));
    s.upsertManualTerm("InactiveTerm", {}, VoiceLexiconPriority::normal, at(9));
    {
        // The state is set directly in the database, and the inner block closes this connection
        // before the store reads again.
        auto db = raw();
        db.exec("UPDATE lexicon_terms SET state = 'quarantined' WHERE canonical_key = 'inactiveterm'");
    }

    struct Case {
        const char* name;
        std::optional<VoiceRewriteContext> context;
        std::vector<std::string> expected;
    };
    // A domain scope covers the domain and its subdomains, ignoring case. "Docs.Example.com" ends
    // in ".example.com" and matches; "badexample.com" has the same ending without the dot and must
    // not. An application scope may match by bundle identifier or by application name.
    const std::vector<Case> cases = {
        {"no context", std::nullopt, {"Everywhere", "GlobalToo"}},
        {"domain itself", context(std::nullopt, std::nullopt, "example.com"), {"Everywhere", "GlobalToo", "DomainTerm"}},
        {"subdomain", context(std::nullopt, std::nullopt, "Docs.Example.com"), {"Everywhere", "GlobalToo", "DomainTerm"}},
        {"suffix without dot", context(std::nullopt, std::nullopt, "badexample.com"), {"Everywhere", "GlobalToo"}},
        {"bundle", context(std::string("Editor"), std::string("com.example.editor"), std::nullopt),
         {"Everywhere", "GlobalToo", "BundleTerm"}},
        {"application name", context(std::string("notes"), std::nullopt, std::nullopt),
         {"Everywhere", "GlobalToo", "NameTerm"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phrases(s.resolveEffectiveDictionary(c.context, false)), c.expected) << c.name;
    }

    // Both the application name and the domain match here, so one dictionary holds terms with two
    // kinds of context key.
    const auto dictionary = s.resolveEffectiveDictionary(context(std::string("Notes"), std::nullopt, "example.com"), false);
    for (const auto& term : dictionary.terms()) {
        if (term.phrase() == "DomainTerm") {
            // Critical priority becomes weight 11 and high priority 10, while the scope's own
            // strength of 3 is carried separately in the context weights.
            EXPECT_EQ(term.weight(), 11);
            EXPECT_EQ(term.contextWeights(), (VoiceDictionaryContextWeights{{"domain:example.com", 3}}));
            EXPECT_EQ(term.note(), "手动添加（V2）");
        }
        if (term.phrase() == "NameTerm") {
            EXPECT_EQ(term.contextWeights(), (VoiceDictionaryContextWeights{{"app:notes", 2}}));
        }
        if (term.phrase() == "GlobalToo") {
            EXPECT_EQ(term.weight(), 10);
        }
    }
    // A scope strength of 0 is raised to 1. The same application kind gives a "bundle:" key here
    // and an "app:" key for "Notes" above.
    EXPECT_EQ(VoiceQualityKnowledgeStore::contextWeights({VoiceQualityScope(Kind::application, "com.example.editor", 0)}),
              (std::map<std::string, std::int64_t>{{"bundle:com.example.editor", 1}}));
}

TEST_F(KnowledgeStoreTest, EffectiveDictionaryCarriesActiveRulesAndMergesDefaultTerms) {
    const auto defaults = VoiceDefaultDictionary::loadTerms(environment_);
    ASSERT_FALSE(defaults.empty());
    const std::string defaultPhrase = defaults.front().phrase();
    // Picks a spelling that differs from the default term only in case: an all-capitals phrase is
    // lower-cased, any other is upper-cased. This lets the test see whether merging ignores case.
    const std::string otherCase = kestrova::text::uppercased(defaultPhrase) == defaultPhrase ? kestrova::text::lowercased(defaultPhrase)
                                                                                     : kestrova::text::uppercased(defaultPhrase);
    store().upsertManualTerm(otherCase, {}, VoiceLexiconPriority::normal, at(1));
    // Two separate sessions with an approved review at 0.9 are what makes the learned term and its
    // rule active; evidence from a single session would stay pending.
    for (const std::string session : {"s1", "s2"}) {
        store().recordLearningEvidence(correction("kestral", "Kestrel", "bundle:com.example.editor"), session,
                                       VoiceLearningCommitSignal::stableEdit,
                                       VoiceLearningReview(VoiceLearningReviewState::approved, 0.9), true, at(5));
    }
    const auto editor = context(std::string("Editor"), std::string("com.example.editor"), std::nullopt);
    // The second argument adds the default terms; the later calls pass false and get the stored
    // terms only.
    auto dictionary = store().resolveEffectiveDictionary(editor, true);
    const auto list = phrases(dictionary);
    // The user's spelling comes first and takes the place of the default term, so the phrase
    // occurs once when case is ignored.
    EXPECT_EQ(list.at(0), otherCase);
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [&](const std::string& phrase) { return kestrova::text::equalsIgnoringCase(phrase, defaultPhrase); }),
              1);
    // A correction reaches the dictionary through its learned term, whose scope is the editor's
    // bundle, so the context has to name that bundle.
    ASSERT_EQ(dictionary.corrections().size(), 1u);
    EXPECT_EQ(dictionary.corrections().front().observedText(), "kestral");
    EXPECT_EQ(dictionary.corrections().front().targetTerm(), "Kestrel");
    EXPECT_EQ(dictionary.corrections().front().note(), "V2 已审核纠错");

    // Elsewhere the learned term's scope does not match; archived, neither it nor its rule is anywhere.
    EXPECT_TRUE(store().resolveEffectiveDictionary(context(std::nullopt, std::string("com.other"), std::nullopt), false)
                    .corrections()
                    .empty());
    // Archiving the term must also withdraw the rule that points to it. Without defaults, only the
    // manual term is then left.
    store().archiveTerm("Kestrel", at(9));
    dictionary = store().resolveEffectiveDictionary(editor, false);
    EXPECT_EQ(phrases(dictionary), (std::vector<std::string>{otherCase}));
    EXPECT_TRUE(dictionary.corrections().empty());
}

// Runs the import against a file and a backup directory inside the test's own directory. The clock
// is set by hand, which makes the time in the backup's name predictable.
class LegacyImportTest : public KnowledgeStoreTest {
protected:
    fs::path legacyFile() const { return directory_.path() / "PersonalDictionary.json"; }
    fs::path backups() const { return directory_.path() / "Backups"; }
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the import reads them. Binary mode keeps them exact, which the hash comparison needs.
    void writeLegacy(const std::string& bytes) const { std::ofstream(legacyFile(), std::ios::binary) << bytes; }
    VoiceQualityLegacyMigrationReport migrate() { return store().migrateLegacyDictionaryIfNeeded(legacyFile(), backups(), clock_); }
    std::vector<fs::path> backupFiles() const {
        std::vector<fs::path> files;
        // The directory does not exist until a backup is made, and iterating over a missing
        // directory would throw.
        if (!fs::exists(backups())) return files;
        for (const auto& entry : fs::directory_iterator(backups())) files.push_back(entry.path());
        return files;
    }

    ManualClock clock_{WallTime{} + std::chrono::milliseconds(1'700'000'000'123)}; // 2023-11-14T22:13:20.123Z
};

// Hashes with the system tool instead of the project's code, so the reported hash is checked
// independently. The tool prints the hash as 64 hexadecimal digits followed by the file name,
// hence the cut at 64.
std::string sha256sum(const fs::path& file) {
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result cannot equal a real hash, so a tool that fails to start makes the comparison
    // fail.
    if (!pipe) return {};
    char buffer[128] = {};
    const std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, read).substr(0, 64);
}

TEST_F(LegacyImportTest, ImportsAFixtureOnceWithAUTCBackupWhateverTheTimeZone) {
    const char* previous = std::getenv("TZ");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // A note of manual origin decides what becomes active: Kestrel and Hawk have one, Osprey and
    // the bare string "Falcon" do not. "  kestrel " repeats Kestrel's key after trimming and
    // lower-casing. Of the corrections, "osprey" names an imported term if case is ignored, while
    // "Eagle" names none.
    writeLegacy(R"({
  "terms": [
    {"phrase": "Kestrel", "weight": 10, "note": "手动添加", "contextWeights": {}},
    {"phrase": "  kestrel ", "weight": 9},
    {"phrase": "Hawk", "weight": 7, "note": "Manual entry"},
    {"phrase": "Osprey", "weight": 9, "contextWeights": {"bundle:com.example.editor": 3, "custom": 2}},
    "Falcon"
  ],
  "corrections": [
    {"observedText": "oh spray", "targetTerm": "osprey", "confidence": 0.7, "note": "heard"},
    {"observedText": "eagle eye", "targetTerm": "Eagle", "confidence": 0.5}
  ]
})");
    const auto report = migrate();
    // The time zone is restored before the checks, since a failing ASSERT leaves the test at once
    // and would pass the changed zone on to later tests.
    if (saved) ::setenv("TZ", saved->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();

    EXPECT_TRUE(report.didMigrate);
    // The five entries give 2 active and 2 quarantined terms plus 1 dropped duplicate, which shows
    // up as a warning instead.
    EXPECT_EQ(report.activeManualTermCount, 2);
    EXPECT_EQ(report.quarantinedAutomaticTermCount, 2);
    EXPECT_EQ(report.quarantinedCorrectionCount, 1);
    EXPECT_EQ(report.warnings, (std::vector<std::string>{"duplicate_term:kestrel", "unknown_scope:custom"}));
    const auto files = backupFiles();
    ASSERT_EQ(files.size(), 1u);
    // The name holds UTC time down to milliseconds. Shanghai is eight hours ahead, so local time
    // would have given 20231115-061320.
    EXPECT_EQ(files.front().filename(), "PersonalDictionary.v1.20231114-221320-123.json");
    EXPECT_EQ(report.backupURL, files.front().string());
    // The hash is compared with that of the source file, so it also shows that the backup is meant
    // to hold the original bytes and not a rewritten form.
    EXPECT_EQ(report.backupSHA256, sha256sum(legacyFile()));
    // The personal dictionary is private: only the owner may enter the directory or read the copy.
    EXPECT_EQ(permissionsOf(backups()), 0700u);
    EXPECT_EQ(permissionsOf(files.front()), 0600u);

    const auto terms = store().fetchTerms();
    ASSERT_EQ(terms.size(), 4u);
    std::map<std::string, VoiceLexiconTermRecord> byText;
    for (const auto& term : terms) byText.emplace(term.canonicalText, term);
    EXPECT_EQ(byText.at("Kestrel").source, VoiceQualityKnowledgeSource::migratedManual);
    EXPECT_EQ(byText.at("Kestrel").state, VoiceQualityKnowledgeState::active);
    // The old numeric weight is turned into a priority: 10 becomes critical and 7 becomes normal.
    // Falcon, which has no weight, becomes high.
    EXPECT_EQ(byText.at("Kestrel").priority, VoiceLexiconPriority::critical);
    EXPECT_EQ(byText.at("Hawk").priority, VoiceLexiconPriority::normal);
    EXPECT_EQ(byText.at("Hawk").state, VoiceQualityKnowledgeState::active);
    EXPECT_EQ(byText.at("Osprey").state, VoiceQualityKnowledgeState::quarantined);
    // The count equals the sum of the entry's context weights, 3 + 2.
    EXPECT_EQ(byText.at("Osprey").evidenceCount, 5);
    // The "bundle:" prefix turns into an application scope with the weight as its strength. A key
    // without a known prefix is kept as legacyUnknown and reported as a warning.
    EXPECT_EQ(byText.at("Osprey").scopes,
              (std::vector<VoiceQualityScope>{VoiceQualityScope(Kind::application, "com.example.editor", 3),
                                              VoiceQualityScope(Kind::legacyUnknown, "custom", 2)}));
    EXPECT_EQ(byText.at("Falcon").priority, VoiceLexiconPriority::high);
    // An entry without context weights gets one global scope of strength 1.
    EXPECT_EQ(byText.at("Falcon").scopes, (std::vector<VoiceQualityScope>{VoiceQualityScope(Kind::global, "", 1)}));
    EXPECT_EQ(text("SELECT payload_json FROM audit_events WHERE event_type = 'legacy_dictionary_migrated'"),
              R"({"manualTerms":2,"quarantinedCorrections":1,"quarantinedTerms":2,"warningCount":2})");

    // The import never runs again: a changed file is not read, no second backup is made.
    writeLegacy(R"(["Changed"])");
    // The second call answers from the stored report: apart from didMigrate, the values are those
    // of the first run.
    const auto again = migrate();
    EXPECT_FALSE(again.didMigrate);
    EXPECT_EQ(again.activeManualTermCount, 2);
    EXPECT_EQ(again.backupSHA256, report.backupSHA256);
    EXPECT_EQ(again.backupURL, report.backupURL);
    EXPECT_EQ(again.warnings, report.warnings);
    EXPECT_EQ(backupFiles().size(), 1u);
    EXPECT_EQ(store().fetchTerms().size(), 4u);
    // The revision rose once, for the first import; the skipped one must not raise it.
    EXPECT_EQ(count("SELECT value FROM metadata WHERE key = 'knowledge_revision'"), 1);
}

TEST_F(LegacyImportTest, InputsThatAreNoDictionaryFailWithoutRecordingCompletion) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // An empty object or array is a valid dictionary without entries, whereas empty bytes are not
    // JSON at all. {"terms": 3} parses and has a known key, but its value is not a list.
    const std::vector<Case> cases = {
        {"empty file", "", false},
        {"string", R"("hello")", false},
        {"number", "42", false},
        {"broken JSON", "{\"terms\": [", false},
        {"object of another shape", R"({"terms": 3})", false},
        {"empty object", "{}", true},
        {"empty array", "[]", true},
    };
    for (const Case& c : cases) {
        // The store is closed before its files are deleted; the next call to store() then starts
        // from a new database, so no completion carries over between cases.
        store_.reset();
        fs::remove_all(databasePath().parent_path());
        fs::remove_all(backups());
        writeLegacy(c.bytes);
        if (!c.valid) {
            // Caught by hand instead of with EXPECT_THROW because the kind of the error is checked
            // too.
            try {
                migrate();
                ADD_FAILURE() << c.name << " imported";
            } catch (const VoiceQualityKnowledgeStoreError& error) {
                EXPECT_EQ(error.kind(), VoiceQualityKnowledgeStoreError::Kind::invalidLegacyDictionary) << c.name;
            }
            // With no report stored, a later call may try the import again.
            EXPECT_FALSE(store().existingMigrationReport()) << c.name;
            continue;
        }
        // An import of nothing is still a full one: it makes a backup, writes an audit event and
        // records completion.
        const auto report = migrate();
        EXPECT_TRUE(report.didMigrate) << c.name;
        EXPECT_TRUE(report.backupURL) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'legacy_dictionary_migrated'"), 1) << c.name;
        EXPECT_TRUE(store().existingMigrationReport()) << c.name;
    }
}

// A missing file is a normal first start, not an error. Completion is recorded all the same, which
// is why the file written afterwards is not read.
TEST_F(LegacyImportTest, NoFileCompletesWithoutBackupAndAFileCreatedLaterIsIgnored) {
    const auto report = migrate();
    EXPECT_TRUE(report.didMigrate);
    EXPECT_FALSE(report.backupURL);
    EXPECT_TRUE(backupFiles().empty());
    writeLegacy(R"(["Kestrel"])");
    EXPECT_FALSE(migrate().didMigrate);
    EXPECT_TRUE(store().fetchTerms().empty());
}

// A failing import is retried; each retry reuses the verified backup of the same bytes instead of adding files.
TEST_F(LegacyImportTest, ARetriedImportReusesItsBackup) {
    writeLegacy(R"({"terms": [{"phrase": "Kestrel", "weight": 8}]})");
    store().upsertManualTerm("kestrel", {}, VoiceLexiconPriority::normal, at(1)); // the import's key collides
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The time moves on before each attempt, so a backup made anew would get a different name
        // and show up as a second file.
        clock_.advance(1);
        EXPECT_ANY_THROW(migrate());
    }
    EXPECT_EQ(backupFiles().size(), 1u);
    EXPECT_FALSE(store().existingMigrationReport());
    store().archiveTerm("kestrel", at(2));
    {
        // An archived term still occupies its key, so the row itself has to be deleted before the
        // import can insert "Kestrel".
        auto db = raw();
        db.exec("DELETE FROM lexicon_terms");
    }
    const auto report = migrate();
    EXPECT_TRUE(report.didMigrate);
    EXPECT_EQ(backupFiles().size(), 1u);
    EXPECT_EQ(report.backupURL, backupFiles().front().string());
}

// Breaks one file operation at a time. Each hook lasts only for its block, and a return value of 0
// lets the operation through.
TEST_F(LegacyImportTest, UnreadableFilesAndFailedBackupsAreThrown) {
    writeLegacy(R"(["Kestrel"])");
    {
        // Only reads of the source file fail. The error must reach the caller and not be taken for
        // a missing file, which would complete the import for good.
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation operation, const fs::path& path) {
            return operation == filesystem::FileOperation::read && path == legacyFile() ? EIO : 0;
        });
        EXPECT_THROW(migrate(), std::system_error);
    }
    {
        // Failing the rename keeps the backup from reaching its final name, and the import must
        // not go on without one.
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation operation, const fs::path&) {
            return operation == filesystem::FileOperation::rename ? EMFILE : 0;
        });
        EXPECT_THROW(migrate(), std::system_error);
    }
    {
        // The backup is written but reads back wrong: verification stops the import.
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation operation, const fs::path& path) {
            // Only reads inside the backup directory fail, so the source is still read normally.
            // The failure surfaces as a store error of its own kind, not as a system_error.
            return operation == filesystem::FileOperation::read && path.parent_path() == backups() ? EIO : 0;
        });
        try {
            migrate();
            ADD_FAILURE() << "imported";
        } catch (const VoiceQualityKnowledgeStoreError& error) {
            EXPECT_EQ(error.kind(), VoiceQualityKnowledgeStoreError::Kind::backupVerificationFailed);
        }
    }
    // After three failures there is neither a report nor a term, so the next call without a fault
    // can complete. The single backup file shows that the failed attempts left no extra copies.
    EXPECT_FALSE(store().existingMigrationReport());
    EXPECT_TRUE(store().fetchTerms().empty());
    EXPECT_TRUE(migrate().didMigrate);
    EXPECT_EQ(backupFiles().size(), 1u);
}

} // namespace
} // namespace kestrova::testing

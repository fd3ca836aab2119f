/*
 * These tests drive the settings window's dictionary list and its local quality samples the way
 * the page does: they post JSON messages to a fixture and read the last state pushed back. The
 * dictionary tests cover term clean-up, the scene text, and the two sources of the list, a file or
 * a knowledge store, chosen by a flag in the fixture's defaults. The sample tests follow the
 * summary, export, clear and reveal actions through fakes, and in one case through a real sample
 * store. Setup comes first in each fixture: stores, flags and files are put in place before the
 * controller is made, and queued work is pumped before its result is checked.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaHost/SettingsWindow/SettingsDictionaryTerms.h"
#include "SettingsTestSupport.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

// Keeps the order of the JSON array, so the comparisons built on it check the order of the list as
// well as its content. The const operator[] of nlohmann::json needs the key to exist, so every
// listed term must carry a phrase.
std::vector<std::string> phrases(const Json& terms) {
    std::vector<std::string> list;
    for (const Json& term : terms) list.push_back(term["phrase"]);
    return list;
}

// Called before the fixture makes its controller, so the first refresh already lists from the
// knowledge store. A test that skips this call gets the file-backed list.
void enableKnowledgeStore(SettingsFixture& fixture) {
    fixture.defaults->setBool(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), true);
}

// Trimming applies to every input, but inner spaces go only together with an apostrophe. " Open AI
// " keeps its inner space, while "rock'n roll" loses both the apostrophe and the space and becomes
// "rocknroll". The curly apostrophe counts like the straight one. "l'été" and "'x" come back
// unchanged, so an apostrophe alone does not force the compaction.
TEST(SettingsDictionaryTest, ManualTermsAreTrimmedAndCompactedOnlyWhenTheyHadAnApostrophe) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"  O’Reilly  ", "OReilly"}, {" Open AI ", "Open AI"}, {"  中文术语 ", "中文术语"},
        {"rock'n roll", "rocknroll"}, {"l'été", "l'été"}, {"'x", "'x"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(settingsdictionary::normalizeManualTerm(test.input), test.expected) << test.input;
    }
}

// The greatest weight decides the scene. At 2 against 2 the key that sorts first wins, and
// "bundle:com.apple.mail" sorts before "workflow:social". The bundle and workflow prefixes are
// dropped for display, whereas a domain key is shown whole.
TEST(SettingsDictionaryTest, ScenesNameTheHeaviestContextOrScope) {
    struct Case {
        std::string name;
        VoiceDictionaryContextWeights weights;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"none", {}, "全局"},
        {"equal weights take the smaller key", {{"workflow:social", 2}, {"bundle:com.apple.mail", 2}}, "com.apple.mail"},
        {"heavier wins", {{"workflow:social", 3}, {"bundle:com.apple.mail", 2}}, "social"},
        {"codex", {{"bundle:com.openai.codex", 1}}, "Codex"},
        {"agent workflow", {{"workflow:agent-collaboration", 1}}, "开发协作"},
        {"other key", {{"domain:example.com", 1}}, "domain:example.com"},
    };
    for (const Case& test : cases) EXPECT_EQ(settingsdictionary::contextDisplay(test.weights), test.expected) << test.name;

    using K = VoiceQualityScopeKind;
    EXPECT_EQ(settingsdictionary::qualityScopeDisplay({}), "全局");
    // At equal weight the application is shown rather than the workflow. In the next check the
    // global scope wins by 4 against 1, so an application scope does not win merely by being
    // present.
    EXPECT_EQ(settingsdictionary::qualityScopeDisplay({{K::application, "com.a", 1}, {K::workflow, "social", 1}}), "com.a");
    EXPECT_EQ(settingsdictionary::qualityScopeDisplay({{K::application, "com.a", 1}, {K::global, "", 4}}), "全局");
}

TEST(SettingsDictionaryTest, WithTheKnowledgeStoreOffTheListIsTheFileThenTheDefaultsFilteredByOrigin) {
    SettingsFixture fixture;
    // The third argument of a term is its origin, which decides the filter group: "manual entry"
    // is listed as manual and "learned" as automatic.
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 8, "manual entry"),
                                 VoicePersonalDictionaryTerm("docker", 6, "learned")},
                                {}),
        fixture.dictionaryFile());
    fixture.makeReady();
    // File terms keep their order and come before the defaults. The default "Docker" is missing
    // because the file's "docker" matches it without regard to case.
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"Kestrova", "docker", "GitHub"}));
    const std::vector<std::pair<std::string, std::vector<std::string>>> filters{
        {"manual", {"Kestrova"}}, {"automatic", {"docker"}}, {"default", {"GitHub"}}, {"all", {"Kestrova", "docker", "GitHub"}}};
    for (const auto& [filter, expected] : filters) {
        fixture.post({{"type", "setDictionaryFilter"}, {"filter", filter}});
        EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), expected) << filter;
    }

    // A new term goes first, with the front application's bundle, and the filter switches to manual.
    fixture.frontContext = VoiceRewriteContext(std::nullopt, "Mail", "Com.Apple.Mail", std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt, false, {});
    fixture.post({{"type", "addDictionaryTerm"}, {"phrase", "  O’Reilly "}});
    EXPECT_EQ(fixture.lastState()["dictionaryFilter"], "manual");
    // "Kestrova" is still listed beside the new term because it is manual too, while "docker" and
    // the defaults are hidden by the filter that the add has just switched on.
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"OReilly", "Kestrova"}));
    // Reading the file again shows that the term was saved and not merely pushed to the page. The
    // bundle identifier is lowercased on its way into the key: "Com.Apple.Mail" is stored as
    // "bundle:com.apple.mail" with weight 1.
    const VoicePersonalDictionary stored = VoicePersonalDictionaryStore::load(fixture.dictionaryFile());
    EXPECT_EQ(stored.terms().front().weight(), 8);
    EXPECT_EQ(stored.terms().front().contextWeights(), (VoiceDictionaryContextWeights{{"bundle:com.apple.mail", 1}}));
    // With the flag off, adding a term must leave the knowledge store untouched.
    EXPECT_TRUE(fixture.knowledgeStore->terms.empty());

    // An invalid term writes nothing and keeps the filter, but is answered.
    fixture.post({{"type", "setDictionaryFilter"}, {"filter", "all"}});
    // Reading the push count also resets it, so the next reading covers the invalid add alone. The
    // filter was set to "all" first because a switch to manual, as after a valid add, would
    // otherwise go unnoticed.
    fixture.newPushes();
    fixture.post({{"type", "addDictionaryTerm"}, {"phrase", "   "}});
    EXPECT_EQ(fixture.newPushes(), 1u);
    EXPECT_EQ(fixture.lastState()["dictionaryFilter"], "all");

    fixture.post({{"type", "deleteDictionaryTerm"}, {"phrase", "docker"}});
    // Once the file no longer holds "docker", nothing hides the default "Docker" any more, so it
    // returns in its place after "GitHub".
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"OReilly", "Kestrova", "GitHub", "Docker"}));
    EXPECT_TRUE(fixture.knowledgeStore->archived.empty());
}

TEST(SettingsDictionaryTest, WithTheKnowledgeStoreOnTheListIsItsRecordsThenTheDefaultsItLacks) {
    SettingsFixture fixture;
    enableKnowledgeStore(fixture);
    // A quarantined record is still listed, and it takes the place of the default "GitHub"
    // although the case differs. The archived record further down must not appear at all.
    VoiceLexiconTermRecord github;
    github.canonicalText = "github";
    github.source = VoiceQualityKnowledgeSource::migratedAutomatic;
    github.state = VoiceQualityKnowledgeState::quarantined;
    github.evidenceCount = 4;
    github.independentSessionCount = 2;
    VoiceLexiconTermRecord gone;
    gone.canonicalText = "Old";
    gone.state = VoiceQualityKnowledgeState::archived;
    fixture.knowledgeStore->terms = {github, gone};
    // The controller is made without the usual ready step so that the test can look at the state
    // between the ready message and the first completed fetch.
    fixture.make();
    // Before the first refresh only the default terms show.
    fixture.page().postMessage({{"type", "ready"}});
    // Running the main queue alone handles the ready message but does not yet bring in the store's
    // records. The later pump does that.
    fixture.mainQueue.runUntilIdle();
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"GitHub", "Docker"}));
    fixture.pump();
    EXPECT_EQ(fixture.knowledgeStore->migrations, 1);
    const Json terms = fixture.lastState()["dictionaryTerms"];
    EXPECT_EQ(phrases(terms), (std::vector<std::string>{"github", "Docker"}));
    // Comparing the whole object also proves that no further key is sent. The migrated source is
    // reported as "automatic", and a record without scopes gets the global scene.
    EXPECT_EQ(terms[0], (Json{{"phrase", "github"}, {"weight", 8}, {"scene", "全局"}, {"source", "automatic"},
                              {"state", "quarantined"}, {"evidenceCount", 4}, {"independentSessionCount", 2}}));
    fixture.post({{"type", "setDictionaryFilter"}, {"filter", "default"}});
    // "GitHub" stays hidden under the default filter as well: a default that the store already
    // covers is dropped, not just moved to another group.
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), std::vector<std::string>{"Docker"});

    // A term added in settings: weight 8 in the file, priority high (weight 10) in the store, without a bundle a
    // global scope.
    fixture.post({{"type", "addDictionaryTerm"}, {"phrase", "Kestrova"}});
    const Json manual = fixture.lastState()["dictionaryTerms"];
    EXPECT_EQ(phrases(manual), std::vector<std::string>{"Kestrova"});
    EXPECT_EQ(manual[0]["weight"], 10);
    // The new record is the last one in the fake store. Its single global scope has an empty value
    // and weight 1.
    EXPECT_EQ(fixture.knowledgeStore->terms.back().scopes, (std::vector<VoiceQualityScope>{{VoiceQualityScopeKind::global, "", 1}}));
    EXPECT_EQ(VoicePersonalDictionaryStore::load(fixture.dictionaryFile()).terms().front().weight(), 8);

    // Deleting a phrase the file never held still archives it in the store.
    fixture.post({{"type", "deleteDictionaryTerm"}, {"phrase", "github"}});
    EXPECT_EQ(fixture.knowledgeStore->archived, std::vector<std::string>{"github"});
    fixture.post({{"type", "setDictionaryFilter"}, {"filter", "all"}});
    // Archiving "github" uncovers the default "GitHub", so the phrase is still on the page but now
    // comes from the defaults.
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"Kestrova", "GitHub", "Docker"}));
}

// Refreshes requested while one is pending are merged, and a failed fetch drops the earlier
// records instead of showing them as if they were current. The defaults remain listed in either
// case.
TEST(SettingsDictionaryTest, AFailedRefreshEmptiesTheStoreListAndOneRefreshRunsAtATime) {
    SettingsFixture fixture;
    enableKnowledgeStore(fixture);
    VoiceLexiconTermRecord record;
    record.canonicalText = "Kestrova";
    fixture.knowledgeStore->terms = {record};
    fixture.makeReady();
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"Kestrova", "GitHub", "Docker"}));
    // Making the window ready has already fetched, so the test counts from here. Two refresh
    // requests before one pump must add one fetch, not two.
    const int fetches = fixture.knowledgeStore->fetches;
    fixture.controller->refreshState();
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_EQ(fixture.knowledgeStore->fetches, fetches + 1);
    fixture.knowledgeStore->failFetch = true;
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]), (std::vector<std::string>{"GitHub", "Docker"}));
}

// The list read from a real database on a temporary folder: the user's file is imported once, terms added and
// deleted in settings reach the database the delegate also reads, and the switch decides which source is listed.
TEST(SettingsDictionaryTest, ARealKnowledgeDatabaseServesTheListWithTheSwitchOnAndTheFileWithItOff) {
    SettingsFixture fixture;
    // "手动添加" counts as a manual origin just as "manual entry" does in the file-only test, so the
    // import has to turn both origins into the right source.
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 8, "手动添加"),
                                 VoicePersonalDictionaryTerm("docker", 6, "learned")},
                                {}),
        fixture.dictionaryFile());
    const std::filesystem::path databaseFile = fixture.folder / "Quality" / "KestrovaQuality.sqlite";
    auto database = std::make_shared<VoiceQualityKnowledgeStore>(databaseFile, fixture.environment);
    // The adapter is given a function that returns the database, and the captured shared pointer
    // keeps the database alive for as long as the adapter holds that function.
    fixture.termStore = std::make_shared<KnowledgeStoreSettingsAdapter>([database] { return database; },
                                                                        fixture.environment);
    // The database works on a queue of its own, which the fixture has to know before the window is
    // made ready.
    fixture.storeQueues.push_back(database->queue());
    enableKnowledgeStore(fixture);
    fixture.makeReady();

    const Json imported = fixture.lastState()["dictionaryTerms"];
    // Two imported records and the default "GitHub" make three. This is an ASSERT because the
    // checks on the last element below need a list that is not empty.
    ASSERT_EQ(imported.size(), 3u) << imported.dump();
    std::map<std::string, Json> byPhrase;
    // Indexing by phrase keeps the checks independent of the order in which the two imported
    // records are listed.
    for (const Json& term : imported) byPhrase[term["phrase"]] = term;
    EXPECT_EQ(byPhrase["Kestrova"]["source"], "manual");
    EXPECT_EQ(byPhrase["docker"]["source"], "automatic");
    // The default "Docker" is the imported record's text in another case: listed once, as the record.
    EXPECT_EQ(byPhrase.count("Docker"), 0u);
    EXPECT_EQ(imported.back()["phrase"], "GitHub");
    EXPECT_EQ(imported.back()["source"], "default");

    fixture.post({{"type", "addDictionaryTerm"}, {"phrase", " Open AI "}});
    const Json manual = fixture.lastState()["dictionaryTerms"];
    EXPECT_EQ(fixture.lastState()["dictionaryFilter"], "manual");
    // Listed by creation time: the fixture's clock stands before the import's real one.
    ASSERT_EQ(phrases(manual), (std::vector<std::string>{"Open AI", "Kestrova"}));
    // The same add gives weight 10 in the database and 8 in the file. The last check of this test
    // uses that difference to tell which source is listed.
    EXPECT_EQ(manual[0]["weight"], 10);
    EXPECT_EQ(manual[0]["state"], "active");
    EXPECT_EQ(VoicePersonalDictionaryStore::load(fixture.dictionaryFile()).terms().front().weight(), 8);

    // Deleting archives the record: it leaves the list, and the default term of the same text shows again.
    fixture.post({{"type", "setDictionaryFilter"}, {"filter", "all"}});
    fixture.post({{"type", "deleteDictionaryTerm"}, {"phrase", "docker"}});
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]),
              (std::vector<std::string>{"Open AI", "Kestrova", "GitHub", "Docker"}));
    // A second store object on the same file (the delegate's) sees the archived record and the added term.
    VoiceQualityKnowledgeStore second(databaseFile, fixture.environment);
    std::map<std::string, VoiceQualityKnowledgeState> states;
    for (const auto& record : second.fetchTerms()) states[record.canonicalText] = record.state;
    EXPECT_EQ(states["docker"], VoiceQualityKnowledgeState::archived);
    EXPECT_EQ(states["Open AI"], VoiceQualityKnowledgeState::active);

    // With the switch off the file is listed, whatever the database holds.
    fixture.defaults->setBool(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), false);
    fixture.controller->refreshState();
    fixture.pump();
    EXPECT_EQ(phrases(fixture.lastState()["dictionaryTerms"]),
              (std::vector<std::string>{"Open AI", "Kestrova", "GitHub", "Docker"}));
    // Both sources would give the same phrases here, so the weight is what proves the origin: 8 is
    // the file's value, 10 would be the database's.
    EXPECT_EQ(fixture.lastState()["dictionaryTerms"][0]["weight"], 8);
}

TEST(SettingsSamplesTest, AFailedSummaryKeepsTheCountsButTurnsAvailabilityOffUntilALaterReadSucceeds) {
    SettingsFixture fixture;
    // The two empty optionals stand for missing sample dates. The state leaves out
    // "newestSampleAt" in that case instead of sending a null.
    fixture.sampleStore->current = {5, 2, 4096, std::nullopt, std::nullopt};
    fixture.makeReady();
    EXPECT_EQ(fixture.lastState()["qualitySamples"]["sampleCount"], 5);
    EXPECT_FALSE(fixture.lastState()["qualitySamples"].contains("newestSampleAt"));
    fixture.sampleStore->failSummary = true;
    fixture.controller->refreshQualitySampleSummary();
    fixture.pump();
    // The 5 comes from the earlier successful read. A failed read changes the availability and
    // writes a console line but does not reset the count to zero.
    EXPECT_EQ(fixture.lastState()["qualitySamples"]["sampleCount"], 5);
    EXPECT_EQ(fixture.lastState()["qualitySamples"]["available"], false);
    const auto lines = fixture.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Settings] failed to read quality sample summary: samples unreadable"),
              lines.end());
    fixture.sampleStore->failSummary = false;
    fixture.controller->refreshQualitySampleSummary();
    fixture.pump();
    EXPECT_EQ(fixture.lastState()["qualitySamples"]["available"], true);
}

// The revision counts status changes, not operations, so each export or clear uses two numbers: an
// odd one for "working" and an even one for the outcome. Five operations therefore end at revision
// 10.
TEST(SettingsSamplesTest, ExportAndClearReportEachStatusChangeWithANewRevision) {
    SettingsFixture fixture;
    fixture.makeReady();
    // Fetches the state anew on each call, so every check sees the latest push.
    const auto operation = [&] { return fixture.lastState()["qualitySampleOperation"]; };
    EXPECT_TRUE(operation().is_null());

    fixture.post({{"type", "exportQualitySamples"}});
    // The working status is already pushed while the save panel is still open, before a target
    // file is known.
    EXPECT_EQ(operation(), (Json{{"revision", 1}, {"action", "export"}, {"status", "working"}}));
    ASSERT_EQ(fixture.windows.savePanels().size(), 1u);
    EXPECT_EQ(fixture.windows.savePanels()[0].options.title, "导出本地质量样本");
    EXPECT_EQ(fixture.windows.savePanels()[0].options.allowedExtensions, std::vector<std::string>{"jsonl"});
    EXPECT_TRUE(fixture.windows.savePanels()[0].asSheet);
    const std::string name = fixture.windows.savePanels()[0].options.proposedFileName;
    // A match at position 0 means that the name starts with the prefix. The rest varies, so just
    // the total length is compared: 25 characters of prefix, 15 of stamp and 6 of extension make
    // 46.
    EXPECT_EQ(name.rfind("Kestrova-quality-samples-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("Kestrova-quality-samples-20261214-101500.jsonl").size());
    const int reads = fixture.sampleStore->summaryReads;
    fixture.windows.answerSavePanel(fixture.folder / "out.jsonl");
    fixture.pump();
    EXPECT_EQ(operation(), (Json{{"revision", 2}, {"action", "export"}, {"status", "success"}}));
    EXPECT_EQ(fixture.sampleStore->exported, std::vector<std::filesystem::path>{fixture.folder / "out.jsonl"});
    // A successful export reads the summary again, exactly once.
    EXPECT_EQ(fixture.sampleStore->summaryReads, reads + 1);

    fixture.post({{"type", "exportQualitySamples"}});
    // An empty answer means that the user dismissed the panel. Revision 3 was the working status,
    // so the cancellation is revision 4.
    fixture.windows.answerSavePanel(std::nullopt);
    fixture.pump();
    EXPECT_EQ(operation(), (Json{{"revision", 4}, {"action", "export"}, {"status", "cancelled"}}));

    fixture.sampleStore->failExport = true;
    fixture.post({{"type", "exportQualitySamples"}});
    fixture.windows.answerSavePanel(fixture.folder / "again.jsonl");
    fixture.pump();
    EXPECT_EQ(operation(), (Json{{"revision", 6}, {"action", "export"}, {"status", "error"}}));

    fixture.post({{"type", "clearQualitySamples"}});
    // A clear asks for no file, so the one post runs through to the outcome. Its working status
    // was revision 7.
    EXPECT_EQ(operation(), (Json{{"revision", 8}, {"action", "clear"}, {"status", "success"}}));
    fixture.sampleStore->failClear = true;
    fixture.post({{"type", "clearQualitySamples"}});
    EXPECT_EQ(operation(), (Json{{"revision", 10}, {"action", "clear"}, {"status", "error"}}));
    const auto lines = fixture.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Settings] failed to export quality samples: disk full"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[Settings] failed to clear quality samples: cannot delete"), lines.end());
}

// The keyring refuses to store a new key while the samples are cleared: the samples are gone, so the page must not
// show a failure, but it must not promise either that the copies a crash left behind can no longer be read.
TEST(SettingsSamplesTest, AClearWhoseKeyCannotBeReplacedReportsTheSamplesGoneAndThatCopiesMayStillBeRead) {
    SettingsFixture fixture;
    InMemorySecretStore secrets;
    const std::filesystem::path file = fixture.folder / "Quality" / "samples.v1.encjsonl";
    // Both key callbacks capture the same in-memory secret store by reference, so a write failure
    // switched on later reaches the store that has already been built.
    auto store = std::make_shared<VoiceQualitySampleStore>(
        file, VoiceQualitySampleStore::defaultRetentionInterval, 1000, 20'971'520, 60'000, [] { return true; },
        [&secrets] { return VoiceQualitySampleKeyStore::loadOrCreateKey(secrets); },
        [&secrets] { VoiceQualitySampleKeyStore::replaceKey(secrets); });
    const WallTime now = fixture.clock.now();
    VoiceQualitySampleRecord record;
    record.id = "s1";
    record.createdAt = now - std::chrono::hours(1);
    record.updatedAt = record.createdAt;
    record.asrText = "kestrel";
    record.rewrittenText = "Kestrel.";
    ASSERT_TRUE(store->upsert(record, now));
    fixture.samples = std::make_shared<SampleStoreSettingsAdapter>(store);
    fixture.storeQueues.push_back(store->queue());
    fixture.makeReady();
    ASSERT_EQ(fixture.lastState()["qualitySamples"]["sampleCount"], 1);

    // Writes start failing only now because storing the first sample needed a key to be created
    // and saved.
    secrets.failWrites(secretStatus::ioError);
    fixture.post({{"type", "clearQualitySamples"}});
    EXPECT_FALSE(std::filesystem::exists(file));
    // The status stays "success" since the file is gone, and the extra "keyReplaced" flag carries
    // the reservation to the page.
    EXPECT_EQ(fixture.lastState()["qualitySampleOperation"],
              (Json{{"revision", 2}, {"action", "clear"}, {"status", "success"}, {"keyReplaced", false}}));
    EXPECT_EQ(fixture.lastState()["qualitySamples"]["sampleCount"], 0);
    const auto lines = fixture.console->outputLines();
    // The end of the expected line is taken from the error type itself, so the test follows the
    // wording of that error.
    const std::string warning = "[Settings] cleared quality samples, but their key could not be replaced, so copies "
                                "left behind may still be readable: " +
                                std::string(VoiceQualitySampleStoreError(VoiceQualitySampleStoreError::Kind::keychain,
                                                                         secretStatus::ioError)
                                                .what());
    EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());

    // Once the keyring takes the key again, a clear says nothing more than that it is done.
    secrets.failWrites(std::nullopt);
    fixture.post({{"type", "clearQualitySamples"}});
    // The comparison covers the whole object, so it also proves that "keyReplaced" is absent after
    // a clear that replaced the key.
    EXPECT_EQ(fixture.lastState()["qualitySampleOperation"],
              (Json{{"revision", 4}, {"action", "clear"}, {"status", "success"}}));
}

// With no sample file yet, the folder itself is created and revealed. Once the file exists, the
// file is revealed instead.
TEST(SettingsSamplesTest, RevealingCreatesAMissingFolderPrivatelyAndSelectsAnExistingFile) {
    SettingsFixture fixture;
    fixture.sampleStore->file = fixture.folder / "Quality" / "samples.bin";
    fixture.makeReady();
    fixture.post({{"type", "openQualitySamplesFolder"}});
    ASSERT_EQ(fixture.windows.revealedItems(), std::vector<std::filesystem::path>{fixture.folder / "Quality"});
    struct stat info {};
    ASSERT_EQ(::stat((fixture.folder / "Quality").c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type. 0700 gives the owner full access
    // and gives group and others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // next message is handled.
    std::ofstream(fixture.sampleStore->file) << "x";
    fixture.post({{"type", "openQualitySamplesFolder"}});
    EXPECT_EQ(fixture.windows.revealedItems().back(), fixture.sampleStore->file);
    // Neither reveal request is answered with a state push.
    EXPECT_EQ(fixture.newPushes(), 0u);
}

} // namespace
} // namespace kestrova::testing
